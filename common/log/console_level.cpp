#include "common/log/console_level.h"

#include <optional>

#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace logsettings {

platform::console::Level ApplyConsoleLevel(const std::vector<std::string>& iniPaths) {
  using platform::console::Level;
  Level level = Level::kInfo;
  for (const std::string& path : iniPaths) {
    const std::optional<std::wstring> value = platform::ini::ReadProfileValue(L"log", L"level", path);
    if (!value || value->empty()) continue;
    if (!platform::console::ParseLevel(*value, &level)) {
      platform::console::Write(Level::kWarning,
                               platform::text::FormatW(L"WARNING: [log] level=%ls in %ls is not one of error, warning, "
                                                       L"info, debug; info is used.\r\n",
                                                       value->c_str(), platform::text::Utf8ToWide(path).c_str()));
    }
    break;
  }
  platform::console::SetLevel(level);
  return level;
}

}  // namespace logsettings
