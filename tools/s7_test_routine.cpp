#include "tools/s7_test_routine.h"

#include <chrono>
#include <thread>

#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "tools/plc_connection.h"

namespace tools {

namespace {

using platform::text::Format;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

constexpr wchar_t kInput[] = L"input";
constexpr wchar_t kOutput[] = L"output";
// The profile functions read into a buffer of this many characters, the last one for the NUL.
constexpr std::size_t kMaxValueChars = 1023;
constexpr int kReadPauseMs = 1000;
constexpr int kRacks = 4;
constexpr int kFirstSlot = 3;

void Print(const std::string& text) { platform::console::WriteNarrow(text); }

std::wstring ReadInput(const std::string& path, const wchar_t* key) {
  std::wstring value = platform::ini::GetPrivateProfileString(kInput, key, L"", path);
  if (value.size() > kMaxValueChars) value.resize(kMaxValueChars);
  return value;
}

void WriteOutput(const std::string& path, const wchar_t* key, const std::wstring& value) {
  if (!platform::ini::WritePrivateProfileString(kOutput, key, value, path)) {
    platform::console::WriteErrorNarrow("ERROR: cannot write " + WideToUtf8(key) + " to " + path + "\r\n");
  }
}

class PlcOperations final : public IPlcOperations {
 public:
  explicit PlcOperations(const std::wstring& pointType) : m_connection(pointType) {}
  bool ConnectPlc(const std::wstring& ip, int rack, int slot) override {
    return tools::ConnectPlc(ip, rack, slot, m_connection);
  }
  bool WritePlcPoint(double value, const std::wstring& address) override {
    return tools::WritePlcPoint(m_connection, value, address);
  }
  bool ReadPLCData(const std::wstring& address, double& value) override {
    return tools::ReadPLCData(m_connection, address, value);
  }
  void DisconnectPlc() override { tools::DisconnectPlc(m_connection); }

 private:
  PlcConnection m_connection;
};

}  // namespace

bool AutoConnectPlc(IPlcOperations& plc, const std::wstring& ip, int& rack, int& slot) {
  for (int r = 0; r < kRacks; ++r) {
    for (int s = kFirstSlot; s >= 0; --s) {
      if (plc.ConnectPlc(ip, r, s)) {
        rack = r;
        slot = s;
        return true;
      }
    }
  }
  return false;
}

int RunS7Test(const S7TestEnvironment& environment) {
  const std::string& path = environment.configPath;
  Print("qorS7Test Started. Version: 0.0.5\r\n");
  const std::wstring ip = ReadInput(path, L"ip");
  const std::wstring rack = ReadInput(path, L"rack");
  const std::wstring slot = ReadInput(path, L"slot");
  const std::wstring address = ReadInput(path, L"address");
  const std::wstring writeEnabled = ReadInput(path, L"writeEnabled");
  const std::wstring writeValue = ReadInput(path, L"writeValue");
  const std::wstring readCountText = ReadInput(path, L"readCount");
  // The key carries a trailing blank; the ini rules ignore blanks around names.
  const std::wstring pointType = ReadInput(path, L"pointType ");
  int readCount = platform::text::WideToInt(readCountText);
  if (readCount < 1) readCount = 1;

  WriteOutput(path, L"value", L"");
  WriteOutput(path, L"connect", L"");
  WriteOutput(path, L"writeSuccess", L"");

  std::unique_ptr<IPlcOperations> plc = environment.makePlc(pointType);
  if (!rack.empty() && !slot.empty()) {
    Print("Manual Connect\r\n");
    const bool connected =
        plc->ConnectPlc(ip, platform::text::WideToInt(rack), platform::text::WideToInt(slot));
    WriteOutput(path, L"connect", connected ? L"1" : L"0");
  } else {
    Print("Auto Connect\r\n");
    int foundRack = 0;
    int foundSlot = 0;
    if (AutoConnectPlc(*plc, ip, foundRack, foundSlot)) {
      WriteOutput(path, L"connect", L"1");
      WriteOutput(path, L"rack", std::to_wstring(foundRack));
      WriteOutput(path, L"slot", std::to_wstring(foundSlot));
    } else {
      WriteOutput(path, L"connect", L"0");
      WriteOutput(path, L"rack", L"");
      WriteOutput(path, L"slot", L"");
    }
  }

  bool readsToo = true;
  if (writeEnabled == L"1" && !writeValue.empty() && writeValue != L" ") {
    if (address.empty()) {
      readsToo = false;
    } else {
      Print(Format("Recv Write Command, Write Value :%s \r\n", WideToUtf8(writeValue).c_str()));
      const bool written = plc->WritePlcPoint(platform::text::WideToDouble(writeValue), address);
      Print(written ? "Write Successfully\r\n" : "Write Failed\r\n");
      WriteOutput(path, L"writeSuccess", written ? L"1" : L"0");
    }
  }

  if (readsToo && !address.empty()) {
    std::string values;
    for (int i = 1; i <= readCount; ++i) {
      if (i > 1) values += ',';
      double value = 0;
      if (plc->ReadPLCData(address, value)) {
        Print(Format("%d times: read success: %lf \r\n", i, value));
        values += Format("%lf", value);
        environment.pause(kReadPauseMs);
      } else {
        values += "None";
      }
    }
    WriteOutput(path, L"value", Utf8ToWide(values));
  }

  plc->DisconnectPlc();
  return 0;
}

int S7TestMain() {
  S7TestEnvironment environment;
  environment.configPath = platform::files::ProgramFolder() + "/config.ini";
  environment.makePlc = [](const std::wstring& pointType) { return std::make_unique<PlcOperations>(pointType); };
  environment.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return RunS7Test(environment);
}

}  // namespace tools
