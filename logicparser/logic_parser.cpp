/*
 * Command-line tool that loads one strategy library and writes what it learns from it as a JSON
 * file. With a library path it asks for the input description and lists the parameters; with a
 * project it feeds the named strategy its stored inputs, initialises it and lists the points it
 * names. Both ways build a Json::Value and end in SaveJsonFile, which writes code page 936 with
 * CRLF line ends. The work runs on the main thread while a watchdog thread ends the process if a
 * strategy call takes too long.
 */
#include "logicparser/logic_parser.h"

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/connection_settings.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/engine/zaft_gateway_core_wrapper.h"
#include "logicengine/logic/logic_manager.h"
#include "logicengine/plugin/dll_object.h"
#include "logicengine/plugin/plugin_policy.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic::parser {

namespace {

using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

// Returned whether or not the run succeeded, and also used when the watchdog ends the process; the
// console text tells the cases apart.
constexpr int kExitDone = 1;
constexpr int kExitMissingArguments = -1;
constexpr size_t kFieldsPerRecord = 4;
// How long one call into a strategy may take before the program gives up.
constexpr int kStrategyCallLimitMs = 10000;

void Print(const std::wstring& text) { platform::console::Write(text); }

// A strategy call that does not come back within the limit ends the program: the tool has nothing
// else to do, and its callers wait for it.
class CStrategyCallWatchdog {
 public:
  explicit CStrategyCallWatchdog(int limitMs) : m_limitMs(limitMs), m_thread([this] { Watch(); }) {}
  ~CStrategyCallWatchdog() {
    {
      // Setting the flag under the lock keeps the wake-up from falling between the watcher's test
      // of the flag and its sleep, where it would be missed.
      std::lock_guard<std::mutex> lock(m_lock);
      m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  CStrategyCallWatchdog(const CStrategyCallWatchdog&) = delete;
  CStrategyCallWatchdog& operator=(const CStrategyCallWatchdog&) = delete;

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(m_lock);
    // wait_for gives false after each 100 ms without m_done, and the oldest call is then checked.
    // With a limit of 10000 ms a hanging call is therefore ended roughly 10.0 to 10.1 s after its
    // start.
    while (!m_wake.wait_for(lock, kWatchStep, [this] { return m_done; })) {
      const std::optional<StrategyCallInfo> call = OldestStrategyCall();
      if (!call || platform::time::TickMs() - call->startMs < m_limitMs) continue;
      Print(L"Error: " + Utf8ToWide(call->description) + L" did not stop\n");
      // _Exit does not flush the C streams, so the message could be lost without this.
      std::fflush(nullptr);
      // The call still runs on the main thread: no destructor may run beside it.
      std::_Exit(kExitDone);
    }
  }

  static constexpr std::chrono::milliseconds kWatchStep{100};
  const int m_limitMs;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_done = false;
  // Has to stay the last member: members are built in the order of declaration, and the thread
  // uses the lock, the condition and the flag as soon as it starts.
  std::thread m_thread;
};

// Keeps empty parts: "a//b" gives "a", "" and "b", and "a/" gives "a" and "". An empty text gives
// no parts.
std::vector<std::wstring> SplitAt(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
    if (at == std::wstring::npos) break;
    start = at + 1;
  }
  return parts;
}

// Field i of a record, empty when the record is shorter.
std::string Field(const std::vector<std::wstring>& record, size_t i) {
  return i < record.size() ? WideToUtf8(record[i]) : std::string();
}

std::string Item(const std::vector<std::wstring>& list, size_t i) {
  return i < list.size() ? WideToUtf8(list[i]) : std::string();
}

// Reads exactly four hex digits, or gives -1 when the text ends too soon or another character
// turns up. "4e2d" runs through 4, 78 and 1250 to 20013, which is 0x4E2D.
int HexValue(const std::string& text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The writer escapes every character beyond ASCII as \uXXXX; the files hold the characters
// themselves. Escapes of control characters and of the quote and backslash stay.
std::string UnescapeNonAscii(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    if (json[i + 1] != 'u') {
      out += json[i];
      out += json[++i];
      continue;
    }
    int unit = HexValue(json, i + 2);
    // Covers ASCII codes and the -1 of a malformed escape. Only the backslash is copied here; the
    // rest follows as ordinary characters.
    if (unit < 0x80) {
      out += json[i];
      continue;
    }
    size_t used = 6;
    char32_t code = static_cast<char32_t>(unit);
    // Characters beyond 0xFFFF arrive as two escapes, a high and a low surrogate. Four digits were
    // just read, so i + 6 is at most the size and compare can't throw.
    if (unit >= 0xD800 && unit < 0xDC00 && json.compare(i + 6, 2, "\\u") == 0) {
      int low = HexValue(json, i + 8);
      if (low >= 0xDC00 && low < 0xE000) {
        // For D83D and DE00: 0x3D shifted by 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 is
        // 0x1F600.
        code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        used = 12;
      }
    }
    out += WideToUtf8(std::wstring(1, static_cast<wchar_t>(code)));
    // One less than the escape's length, because the loop adds the last step itself.
    i += used - 1;
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::wstring>> SplitParamDescription(const std::wstring& description) {
  std::vector<std::vector<std::wstring>> records;
  // A '$' after the first character selects the form with explicit record separators, where a
  // record may have any number of fields. Without one, the records are told apart by counting
  // fields.
  if (description.find(L'$', 1) != std::wstring::npos) {
    for (const std::wstring& part : SplitAt(description, L'$')) records.push_back(SplitAt(part, L'/'));
    return records;
  }
  std::vector<std::wstring> record;
  std::wstring field;
  for (wchar_t c : description) {
    if (c != L'/') {
      field += c;
      continue;
    }
    record.push_back(field);
    field.clear();
    // A record counts once its fourth slash is reached. "a/1/int/x/b/2/" gives the one record a,
    // 1, int, x; the unfinished second one is left out.
    if (record.size() == kFieldsPerRecord) {
      records.push_back(record);
      record.clear();
    }
  }
  return records;
}

std::string FormatJsonFile(const Json::Value& document) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  const std::string utf8 = UnescapeNonAscii(writer.write(document));
#pragma GCC diagnostic pop
  const std::string cp936 = platform::text::WideToCp936(Utf8ToWide(utf8));
  std::string out;
  out.reserve(cp936.size() + cp936.size() / 8);
  for (char c : cp936) {
    // Working byte by byte is sound in code page 936, since the second byte of a double-byte
    // character is never a line feed.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool SaveJsonFile(const Json::Value& document, const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  const std::string text = FormatJsonFile(document);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the test below also catches a write that fails only then.
  file.close();
  return static_cast<bool>(file);
}

std::string DatabasePassword() {
  ProjectDBConfig config;
  ApplyCoreIni(config, settings::CoreIniPath());
  return config.password;
}

bool RunDescribe(const std::wstring& libraryPath, const std::string& jsonPath) {
  CDLLObject host(nullptr);
  // A library named on the command line loads as given.
  host.SetLoadPolicy(CPluginPolicy::AsGiven());
  if (!host.Load(libraryPath) || !host.GetLogic()) return false;
  std::wstring inputs;
  try {
    CStrategyCall call(host);
    inputs = host.GetLogic()->GetInputDescription();
    // The result is not used, but an exception thrown here fails the description just like one
    // from the inputs.
    host.GetLogic()->GetOutputDescription();
  } catch (...) {
    Print(L"Error: The strategy failed to describe its parameters\n");
    return false;
  }
  // The texts are copied into local strings before FreeDll releases the library.
  const std::wstring author = host.GetAuthor();
  const std::wstring version = host.m_version;
  const std::wstring description = host.GetDescription();
  host.FreeDll();

  Json::Value data(Json::objectValue);
  data["author"] = WideToUtf8(author);
  data["description"] = WideToUtf8(description);
  data["version"] = WideToUtf8(version);
  Json::Value list(Json::arrayValue);
  for (const auto& record : SplitParamDescription(inputs)) {
    Json::Value item(Json::objectValue);
    item["defaultValue"] = Field(record, 1);
    item["name"] = Field(record, 0);
    item["remark"] = Field(record, 3);
    item["type"] = Field(record, 2);
    item["typeModifiable"] = Field(record, 4);
    list.append(item);
  }
  data["paramList"] = list;
  Json::Value root(Json::objectValue);
  root["data"] = data;
  if (!SaveJsonFile(root, jsonPath)) {
    Print(L"Error: Save json file failed\n");
    return false;
  }
  Print(platform::text::FormatW(L"OK: %ls: strategy by \"%ls\", version \"%ls\", %d input parameter(s); written to %ls\n",
                                libraryPath.c_str(), author.c_str(), version.c_str(),
                                static_cast<int>(list.size()), Utf8ToWide(jsonPath).c_str()));
  return true;
}

bool RunProject(const std::wstring& projectPath, const std::wstring& strategyName, const std::string& jsonPath,
                const std::wstring& host) {
  CLogicManager store(projectPath, nullptr, {}, {});
  store.SetConsoleOnly(true);

  auto access = std::make_unique<CZAFTDataAccess>(nullptr);
  access->SetParserEdition(true);
  access->Settings().host = platform::text::WideToCp936(host);
  access->Settings().password = DatabasePassword();
  Print(L"Connect to DB: " + host + L"\n");
  // A failed connection does not end the run: it goes on with a null data access, and
  // ReadDLLfromDB then decides whether the project can be used.
  if (access->ConnectDatabases(true, true)) {
    access->UpdateInputCache();
  } else {
    access.reset();  // stops its worker first
    Print(L"Error: Connect database failed\n");
  }
  store.SetDataAccess(access.get());

  // Every return from here on goes through this. The parameters hold a bare pointer to the data
  // access, which is destroyed before the store, so the strategies must be unloaded while it still
  // exists.
  auto finish = [&](bool result) {
    store.UnloadAll();
    return result;
  };
  if (!store.ReadDLLfromDB(projectPath)) {
    Print(L"Error: ReadDLLfromDB failed\n");
    return finish(false);
  }
  CDLLObject* strategy = nullptr;
  for (CDLLObject* entry : store.GetDlls()) {
    if (entry->GetDllName() != strategyName) continue;
    if (!entry->Load(entry->GetDllPath())) {
      Print(L"Error: Load Dll Failed\n");
      return finish(false);
    }
    strategy = entry;
  }
  if (!strategy) {
    Print(L"Error: Can not find the dll by name\n");
    return finish(false);
  }

  strategy->ClearParameters();
  CLogicManager::ParameterRows rows;
  store.GetInputParameterfromDB(rows, strategy->GetDllName());
  for (const auto& row : rows) {
    const std::wstring name = row.size() > 0 ? row[0] : L"";
    const std::wstring value = row.size() > 1 ? row[1] : L"";
    const std::wstring type = row.size() > 2 ? row[2] : L"";
    // Constants carry their value in the row, while every other type, a missing one included, is
    // treated as the name of a point.
    if (type == L"const" || type == L"strconst") {
      strategy->AddInputParameter(new CLogicParameterConst(name, kParameterInput, type, access.get(), value));
    } else {
      strategy->AddInputParameter(new CLogicParameterPoint(name, kParameterInput, type, access.get(), value, L""));
    }
  }
  std::vector<std::wstring> names;
  std::vector<std::wstring> descriptions;
  std::vector<std::wstring> units;
  {
    std::lock_guard<std::recursive_timed_mutex> lock(strategy->GetLock());
    CLogicBase* logic = strategy->GetLogic();
    const auto& inputs = strategy->GetInputParameters();
    try {
      // Inputs are numbered by the order of the stored rows. The CStrategyCall is made after
      // ExchangeValue and so spans only the strategy's own code.
      for (size_t i = 0; i < inputs.size() && logic; ++i) {
        std::wstring text;
        inputs[i]->ExchangeValue(text);
        CStrategyCall call(*strategy);
        logic->SetInputValue(static_cast<int>(i), text);
      }
    } catch (...) {
      Print(L"Error: RunDLL failed\n");
      return finish(false);
    }
  }
  Print(L"Start to run dll\n");
  // Entries are compared by name, so the object made above, which holds the inputs, stays in use.
  if (!store.InitLogicDllByName(strategy->GetDllPath())) {
    Print(L"Error: RunDLL failed\n");
    return finish(false);
  }
  {
    std::lock_guard<std::recursive_timed_mutex> lock(strategy->GetLock());
    if (CLogicBase* logic = strategy->GetLogic()) {
      CStrategyCall call(*strategy);
      try {
        logic->GetPointList(names, descriptions, units);
      } catch (...) {
        Print(L"Error: RunDLL failed\n");
        return finish(false);
      }
    }
  }
  Json::Value list(Json::arrayValue);
  // The names set the number of entries; a shorter description or unit list gives empty texts. A
  // strategy without points still gets a file with an empty list.
  for (size_t i = 0; i < names.size(); ++i) {
    Json::Value item(Json::objectValue);
    item["pointDesccription"] = Item(descriptions, i);
    item["pointName"] = Item(names, i);
    item["pointUnit"] = Item(units, i);
    list.append(item);
  }
  Json::Value data(Json::objectValue);
  data["pointList"] = list;
  Json::Value root(Json::objectValue);
  root["data"] = data;
  Print(L"Start to save json file\n");
  if (!SaveJsonFile(root, jsonPath)) {
    Print(L"Error: Save json file failed\n");
    return finish(false);
  }
  Print(platform::text::FormatW(L"OK: strategy %ls of %ls names %d point(s); written to %ls\n", strategyName.c_str(),
                                projectPath.c_str(), static_cast<int>(list.size()), Utf8ToWide(jsonPath).c_str()));
  return finish(true);
}

int ParserMain(int argc, char** argv) {
  if (argc > 0) platform::files::SetProgramPathFromArgv0(argv[0]);
  std::setlocale(LC_ALL, "");
  const int count = argc - 1;
  if (count < 2) {
    platform::console::WriteNarrow("ERROR in lost param in command.\n");
    return kExitMissingArguments;
  }
  if (argv[1][0] == '\0') return kExitDone;
  const int callLimitMs =
      platform::ini::GetPrivateProfileInt(L"testperiods", L"strategycallms", kStrategyCallLimitMs, LogicIniPath());
  // Lives until the function returns, so it covers either run. A configured limit of zero or less
  // falls back to the default.
  CStrategyCallWatchdog watchdog(callLimitMs > 0 ? callLimitMs : kStrategyCallLimitMs);
  // The number of arguments picks the mode: three or four mean a project, with the database host
  // as the optional fourth. Any other count from two up describes the library named first.
  if (count == 3 || count == 4) {
    const std::wstring host = count == 4 ? Utf8ToWide(argv[4]) : L"localhost";
    RunProject(Utf8ToWide(argv[1]), Utf8ToWide(argv[2]), argv[3], host);
  } else {
    RunDescribe(Utf8ToWide(argv[1]), argv[2]);
  }
  return kExitDone;
}

}  // namespace qorlogic::parser
