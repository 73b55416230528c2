// Loading the point table of a project file of 100,000 points: CDataPointManager::Init plus the
// first sort, against a floor written here with the SQLite (SQLCipher) C API alone that does the
// same useful work: opens the file with the key, reads every row of the same select, keeps each
// point's texts (name, source type, param1-param10, the extension texts, description, unit) and
// numbers (read/write, limits, extension value, store cycle) in one compact record, indexes the
// lower-case names, the addresses (source type and param1-param7, to find duplicates) and the
// points of each source type, and sorts the points by name. The floor allocates nothing per row:
// the texts go into one arena and the indexes are open-addressing tables of record numbers, all
// sized once from the row count. The texts of the file are ASCII, which
// the code page the program decodes keeps as they are.
// Two figures, each with its minimum and median:
//  - the repeated load, in turns with the floor in one process. Target: ratio at most 1.2.
//  - the first load in a fresh process, which also pays for fresh memory from the system: the
//    benchmark starts itself again (--first-load) for each repetition. Target: under 0.6 s.
// The SQLCipher header declares the key functions only for a build with the codec.
#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_figures.h"
#include "common/point/data_point_manager.h"
#include "common/point/parse_string_param3.h"
#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

extern char** environ;

namespace {

constexpr int kPointCount = 100000;
constexpr char kKey[] = "bench-key.2024";
constexpr double kRepeatedTarget = 1.2;
constexpr double kFirstLoadLimitSeconds = 0.6;
constexpr int kRepetitions = 7;
constexpr int kFreshProcesses = 5;
constexpr char kFirstLoadOption[] = "--first-load";

std::filesystem::path g_folder;
std::string g_projectPath;

// list_point in the column layout of the project files (name in 1, Param1-Param10 in 14-23,
// SourceType in 24, store cycle in 29, extension texts in 34-36).
std::string SchemaSql() {
  std::string sql =
      "CREATE TABLE list_point (id INTEGER, name TEXT, type INTEGER, SubType TEXT, high DOUBLE, highhigh DOUBLE, "
      "low DOUBLE, unit TEXT, ch_description TEXT, lowlow DOUBLE, R_W TEXT, Param28 TEXT, Param29 TEXT, "
      "Param30 TEXT";
  for (int n = 1; n <= 10; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  sql += ", SourceType TEXT, Param12 TEXT, Param13 TEXT, Param14 TEXT, Param15 TEXT, Param11 TEXT";
  for (int n = 16; n <= 27; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  return sql + ");";
}

// A site of kPointCount points of five kinds, every point at its own address.
bool BuildProjectFile() {
  std::error_code ec;
  std::filesystem::remove(g_projectPath, ec);
  CSqliteAcess db(g_projectPath, kKey);
  if (!db.GetOpenState()) return false;
  const std::string fill =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(kPointCount) +
      ") INSERT INTO list_point (id, name, SourceType, Param1, Param2, Param3, Param4, Param5, Param7, Param11, "
      "ch_description, unit, R_W, Param13, Param14, Param15, Param20, Param21, Param22) "
      "SELECT x, 'AHU' || (x / 100) || '_Point_' || x, "
      "CASE x % 5 WHEN 0 THEN 'modbus' WHEN 1 THEN 'bacnet' WHEN 2 THEN 'vpoint' WHEN 3 THEN 'simense1200tcp' "
      "ELSE 'OPC' END, "
      "'192.168.' || (x / 250 % 250) || '.' || (x % 250), ' AI ', 40001 + x, '10', '1', '1', "
      "CASE x % 3 WHEN 0 THEN '2' WHEN 1 THEN '5' ELSE '0' END, "
      "'supply air temperature of unit ' || x, 'degC', '1', '0', '100', '3', 'floor ' || (x % 20), "
      "'AHU' || (x / 100), 'zone' FROM n;";
  return db.SqlExe(SchemaSql()) == 0 && db.BeginTransaction() == 0 && db.SqlExe(fill) == 0 &&
         db.CommitTransaction() == 0;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One load with its first sort; the number of points loaded.
int LoadOnce() {
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(g_projectPath));
  table.Init({});
  table.GetModbusPointCount();  // the first getter sorts the table
  return table.GetAllPointCount();
}

// ---- the floor

// The columns kept of a row, in the layout above.
constexpr int kTextColumns[] = {1, 24, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 35, 34, 36, 8, 7};
constexpr size_t kTexts = std::size(kTextColumns);
constexpr size_t kNameText = 0;
constexpr size_t kAddressTexts = 9;  // source type and param1-param7 follow the name
constexpr int kReadWriteColumn = 10;
constexpr int kLimit1Column = 26;
constexpr int kLimit3Column = 27;
constexpr int kExtValueColumn = 28;
constexpr int kStoreCycleColumn = 29;

// A record keeps where its texts start in the table's one text arena (the lower-case name last).
struct FloorRecord {
  std::array<uint32_t, kTexts + 2> begins{};  // the kept texts, the lower-case name, and the end
  int readWrite = 0;
  double limit1 = -9999.0;
  double limit3 = -9999.0;
  int extValue = 0;
  int storeCycle = 0;
};

// An open-addressing index of record numbers by a text of theirs: a slot holds the number and the
// text's hash, the text itself stays in the arena. Room is made before the rows are read, so an
// insert allocates nothing (the table doubles only when more rows come than were counted).
class FloorIndex {
 public:
  void Reserve(size_t count) {
    size_t slots = 16;
    while (slots < count * 2) slots <<= 1;
    m_slots.assign(slots, Slot{});
    m_used = 0;
  }
  // Inserts number under key unless an equal key is there already; false then. textOf gives the
  // key of a number already in the index.
  template <class TextOf>
  bool Insert(std::string_view key, uint32_t number, const TextOf& textOf) {
    if ((m_used + 1) * 2 > m_slots.size()) Grow();
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(key));
    const size_t mask = m_slots.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = m_slots[at];
      if (slot.number == kEmpty) {
        slot = Slot{number, hash};
        ++m_used;
        return true;
      }
      if (slot.hash == hash && textOf(slot.number) == key) return false;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t number = kEmpty;
    uint32_t hash = 0;
  };
  void Grow() {
    std::vector<Slot> old(m_slots.size() * 2);
    old.swap(m_slots);
    const size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == kEmpty) continue;
      size_t at = slot.hash & mask;
      while (m_slots[at].number != kEmpty) at = (at + 1) & mask;
      m_slots[at] = slot;
    }
  }
  std::vector<Slot> m_slots;
  size_t m_used = 0;
};

struct FloorTable {
  std::string arena;  // every kept text of every record, one after the other
  std::vector<FloorRecord> records;
  FloorIndex lowerNames;
  FloorIndex addresses;
  // The points of each source type (a handful of kinds, looked up in order).
  std::vector<std::pair<std::string, std::vector<uint32_t>>> kinds;
  std::vector<uint32_t> byName;
  size_t duplicates = 0;

  std::string_view Text(const FloorRecord& record, size_t k) const {
    return std::string_view(arena).substr(record.begins[k], record.begins[k + 1] - record.begins[k]);
  }
  std::string_view LowerName(uint32_t number) const { return Text(records[number], kTexts); }
  // Source type and param1-param7: neighbours in the arena.
  std::string_view Address(uint32_t number) const {
    const FloorRecord& record = records[number];
    return std::string_view(arena).substr(record.begins[1], record.begins[kAddressTexts] - record.begins[1]);
  }
};

std::string_view Cell(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))) : std::string_view();
}

template <class Number>
Number NumberOf(std::string_view cell, Number fallback) {
  Number number = fallback;
  if (!cell.empty()) std::from_chars(cell.data(), cell.data() + cell.size(), number);
  return number;
}

// Room made once for the expected rows (the arena at a typical row's width); past that, the
// containers grow by doubling, never once per row.
constexpr size_t kArenaBytesPerRow = 192;
constexpr size_t kKindsReserved = 16;

int FloorLoad(FloorTable& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(g_projectPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  sqlite3_key(db, kKey, static_cast<int>(std::strlen(kKey)));
  sqlite3_stmt* statement = nullptr;
  size_t expected = 0;
  if (sqlite3_prepare_v2(db, "select max(rowid) from list_point ;", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    expected = static_cast<size_t>(std::max<int64_t>(0, sqlite3_column_int64(statement, 0)));
  }
  sqlite3_finalize(statement);
  table.records.reserve(expected);
  table.arena.reserve(expected * kArenaBytesPerRow);
  table.lowerNames.Reserve(expected);
  table.addresses.Reserve(expected);
  table.kinds.reserve(kKindsReserved);
  const auto lowerName = [&table](uint32_t number) { return table.LowerName(number); };
  const auto address = [&table](uint32_t number) { return table.Address(number); };
  sqlite3_prepare_v2(db, "select * from list_point order by id ;", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string_view name = Cell(statement, kTextColumns[kNameText]);
    if (name.empty()) continue;
    const size_t rowStart = table.arena.size();
    FloorRecord& record = table.records.emplace_back();
    for (size_t k = 0; k < kTexts; ++k) {
      record.begins[k] = static_cast<uint32_t>(table.arena.size());
      table.arena.append(Cell(statement, kTextColumns[k]));
    }
    record.begins[kTexts] = static_cast<uint32_t>(table.arena.size());
    for (const char c : name) table.arena.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    record.begins[kTexts + 1] = static_cast<uint32_t>(table.arena.size());
    const std::string_view readWrite = Cell(statement, kReadWriteColumn);
    record.readWrite = !readWrite.empty() && readWrite != "0" ? 1 : 0;
    record.limit1 = NumberOf(Cell(statement, kLimit1Column), -9999.0);
    record.limit3 = NumberOf(Cell(statement, kLimit3Column), -9999.0);
    record.extValue = NumberOf(Cell(statement, kExtValueColumn), 0);
    record.storeCycle = NumberOf(Cell(statement, kStoreCycleColumn), 0);

    const auto number = static_cast<uint32_t>(table.records.size() - 1);
    if (!table.lowerNames.Insert(table.LowerName(number), number, lowerName)) {
      // A name twice: the first stays.
      table.records.pop_back();
      table.arena.resize(rowStart);
      continue;
    }
    if (!table.addresses.Insert(table.Address(number), number, address)) ++table.duplicates;
    const std::string_view kind = table.Text(record, 1);
    auto found = std::find_if(table.kinds.begin(), table.kinds.end(), [kind](const auto& k) { return k.first == kind; });
    if (found == table.kinds.end()) {
      found = table.kinds.emplace(table.kinds.end(), std::string(kind), std::vector<uint32_t>());
      found->second.reserve(expected);
    }
    found->second.push_back(number);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  table.byName.resize(table.records.size());
  std::iota(table.byName.begin(), table.byName.end(), 0u);
  std::sort(table.byName.begin(), table.byName.end(), [&table](uint32_t a, uint32_t b) {
    return table.Text(table.records[a], kNameText) < table.Text(table.records[b], kNameText);
  });
  return static_cast<int>(table.records.size());
}

// ---- the first load, each in a process of its own

// Starts this program again with --first-load and reads the seconds it prints; 0 on a failure.
double FirstLoadInFreshProcess(const char* self) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 0.0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::string option = std::string(kFirstLoadOption) + "=" + g_projectPath;
  char* argv[] = {const_cast<char*>(self), option.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char buffer[256];
  ssize_t got = 0;
  while (spawned == 0 && (got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(got));
  ::close(pipeFds[0]);
  if (spawned != 0) return 0.0;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0.0;
  return std::atof(output.c_str());
}

void SetUpSettings() {
  // The log folder of the point table goes beside the file, not beside the benchmark.
  platform::files::SetProgramFolderForTesting(g_folder.string());
  settings::InstallSettings install;
  install.projectKey = kKey;
  settings::SetInstallSettingsForTesting(install);
}

}  // namespace

int main(int argc, char** argv) {
  // The child of a first-load repetition: one load, its seconds on standard output.
  if (argc == 2 && std::strncmp(argv[1], kFirstLoadOption, std::strlen(kFirstLoadOption)) == 0) {
    g_projectPath = argv[1] + std::strlen(kFirstLoadOption) + 1;
    g_folder = std::filesystem::path(g_projectPath).parent_path();
    SetUpSettings();
    const auto start = std::chrono::steady_clock::now();
    const int points = LoadOnce();
    const double seconds = SecondsSince(start);
    if (points != kPointCount) return 1;
    std::printf("%.6f\n", seconds);
    return 0;
  }

  g_folder = std::filesystem::temp_directory_path() / "qor_point_load_bench";
  g_projectPath = (g_folder / "project.s3db").string();
  if (g_projectPath.find("4db") != std::string::npos) {
    std::fprintf(stderr, "temporary folder %s would make the file unencrypted; set TMPDIR\n", g_folder.c_str());
    return 1;
  }
  std::filesystem::create_directories(g_folder);
  SetUpSettings();
  if (!BuildProjectFile()) {
    std::fprintf(stderr, "could not build %s\n", g_projectPath.c_str());
    return 1;
  }

  std::vector<double> first;
  for (int i = 0; i < kFreshProcesses; ++i) {
    const double seconds = FirstLoadInFreshProcess("/proc/self/exe");
    if (seconds <= 0.0) {
      std::fprintf(stderr, "the first load in a fresh process failed\n");
      return 1;
    }
    first.push_back(seconds);
  }

  // Repeated loads in turns with the floor, the order alternating; the tables are freed untimed.
  std::vector<double> ours;
  std::vector<double> floor;
  bool ok = true;
  for (int i = 0; i < kRepetitions + 1 && ok; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (side == 0) == (i % 2 == 0);
      if (oursNow) {
        auto table = std::make_unique<CDataPointManager>();
        const auto start = std::chrono::steady_clock::now();
        table->SetFilePath(platform::text::Utf8ToWide(g_projectPath));
        table->Init({});
        table->GetModbusPointCount();
        const double seconds = SecondsSince(start);
        ok = ok && table->GetAllPointCount() == kPointCount;
        if (i > 0) ours.push_back(seconds * 1000.0);  // the first pair warms the caches
      } else {
        auto table = std::make_unique<FloorTable>();
        const auto start = std::chrono::steady_clock::now();
        const int points = FloorLoad(*table);
        const double seconds = SecondsSince(start);
        ok = ok && points == kPointCount && table->duplicates == 0;
        if (i > 0) floor.push_back(seconds * 1000.0);
      }
    }
  }
  if (!ok) {
    std::fprintf(stderr, "a load did not read every point\n");
    return 1;
  }
  const bool repeatedMet = benchreport::PrintRatio(
      "Loading " + std::to_string(kPointCount) + " points, repeated, against the floor",
      benchreport::Compare(ours, floor), kRepeatedTarget);
  const bool firstMet =
      benchreport::PrintLimit("First load in a fresh process, " + std::to_string(kPointCount) + " points",
                              benchreport::SpreadOf(first), kFirstLoadLimitSeconds, "s");
  CParseStringParam3::DestoryInstance();
  return repeatedMet && firstMet ? 0 : 1;
}
