#include "platform/ini/ini_file.h"
#include "platform/serial/serial_port.h"
#include "platform/text/text.h"

namespace platform::serial {

std::string ComDevicePath(int comNumber, const std::string& iniPath) {
  if (comNumber < 1) return {};
  const std::wstring key = L"COM" + std::to_wstring(comNumber);
  const std::optional<std::wstring> configured = platform::ini::ReadProfileValue(L"serial", key, iniPath);
  if (configured && !configured->empty()) return platform::text::WideToUtf8(*configured);
  return "/dev/ttyS" + std::to_string(comNumber - 1);
}

}  // namespace platform::serial
