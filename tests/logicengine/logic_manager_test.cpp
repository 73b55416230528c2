// The strategy store on project files made by the sqlcipher tool, with the sample strategies stored as
// blobs: row selection, library extraction, imports and updates read back by the tool, reloads, the
// schedule worker's definitions, the error log and the thread assembly.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logicengine/logic/logic_manager.h"
#include "logicengine/schedule/schedule_calendar.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_project_fixture.h"
#include "tests/support/sqlcipher_cli.h"

namespace qorlogic {
namespace {

namespace fs = std::filesystem;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

fs::path BuiltPlugin(const std::string& name) { return fs::path(QOR_TEST_PLUGIN_DIR) / (name + ".so"); }

std::string FileBytes(const fs::path& path) { return testcli::FileBytes(path.string()); }
using testcli::Hex;

constexpr char kSchema[] =
    "CREATE TABLE list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT, periodicity REAL, "
    "dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 TEXT, unitproperty03 TEXT, "
    "unitproperty04 TEXT, unitproperty05 TEXT);\n"
    "CREATE TABLE list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, INorOut INTEGER, "
    "DllName TEXT, permit TEXT);\n"
    "CREATE TABLE local_config (name TEXT, content TEXT);\n";

// One list_dllstore row; thread and content are SQL expressions.
struct StoreRow {
  std::string name;
  std::string thread = "'T1'";
  std::string variant = "sample_double";  // "" stores NULL content
  std::string period = "1";
  std::string fileName = "sample";
};

class LogicManagerTest : public logictest::LogicProjectTest {
 protected:
  void SetUp() override {
    LogicProjectTest::SetUp();
    platform::console::SetEnabled(false);
    CPluginPolicy::SetDefault(CPluginPolicy::ForProgramFolder(m_dir.string(), {}));
  }
  void TearDown() override {
    CPluginPolicy::SetDefault(CPluginPolicy::ForProgramFolder(platform::files::ProgramFolder(), {}));
    platform::console::SetEnabled(true);
    LogicProjectTest::TearDown();
  }

  static std::string RowSql(const StoreRow& row) {
    const std::string content =
        row.variant.empty() ? "NULL" : "X'" + Hex(FileBytes(BuiltPlugin(row.variant))) + "'";
    return "INSERT INTO list_dllstore VALUES (7, '" + row.name + "', '2024-01-02 03:04:05', 'someone', " +
           row.period + ", " + content + ", 0, '0.9', 'stored description', '" + row.fileName + "', " + row.thread +
           ", '');\n";
  }
  void Build(const std::vector<StoreRow>& rows, const std::string& extra = "") {
    std::string script = kSchema;
    for (const StoreRow& row : rows) script += RowSql(row);
    logictest::BuildFile(m_project, logictest::kProjectKey, script + extra);
  }
  std::unique_ptr<CLogicManager> Store(std::vector<std::wstring> prefixes = {},
                                       std::vector<std::wstring> excluded = {}) {
    return std::make_unique<CLogicManager>(Utf8ToWide(m_project.string()), nullptr, std::move(prefixes),
                                           std::move(excluded));
  }
  static std::vector<std::wstring> Names(CLogicManager& store) {
    std::vector<std::wstring> names;
    for (CDLLObject* host : store.GetDlls()) names.push_back(host->GetDllName());
    return names;
  }
  std::string ErrorLog() {
    SystemTime now = platform::time::LocalNow();
    return FileBytes(m_dir / "log" /
                     platform::text::Format("%s_err_%d_%02d_%02d.log", platform::files::ProgramFileName().c_str(),
                                            now.wYear, now.wMonth, now.wDay));
  }
  fs::path ImportDir() { return m_dir / "importdll"; }
};

TEST_F(LogicManagerTest, RowsAreSelectedByThreadPrefixesAndWrittenOutUnderTheirNames) {
  Build({{"A1", "'A1'"}, {"BA1", "'BA1'"}, {"N", "NULL"}, {"E", "''"}, {"X[Thread:1]", "'A1'"}});
  struct Case {
    std::vector<std::wstring> prefixes, excluded, names;
  };
  const std::vector<Case> cases = {
      {{}, {}, {L"A1", L"BA1", L"E", L"N"}},
      {{L"A"}, {}, {L"A1"}},
      {{}, {L"A"}, {L"E", L"N"}},
      {{L""}, {}, {L"A1", L"BA1", L"E"}},  // a NULL thread name is left to the main process
  };
  for (const Case& c : cases) {
    fs::remove_all(ImportDir());
    auto store = Store(c.prefixes, c.excluded);
    ASSERT_TRUE(store->ReadDLLfromDB(store->GetProjectPath()));
    EXPECT_EQ(Names(*store), c.names);
    for (CDLLObject* host : store->GetDlls()) {
      const fs::path file = ImportDir() / WideToUtf8(host->GetDllName());
      EXPECT_EQ(host->GetDllPath(), Utf8ToWide(file.string()));
      EXPECT_EQ(FileBytes(file), FileBytes(BuiltPlugin("sample_double")));
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
      EXPECT_EQ(host->GetFileName(), L"sample.dll");
      EXPECT_EQ(host->GetImportTime(), L"2024-01-02 03:04:05");
      EXPECT_EQ(host->m_status, 0);
    }
    CDLLObject* empty = store->FindDllByName(L"E");
    if (empty) {
      EXPECT_EQ(empty->GetThreadName(), L"default");
    }
    EXPECT_TRUE(store->UnloadAll());
  }
  // Nothing but the libraries lands in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(ImportDir()), fs::directory_iterator()), 3);
  EXPECT_NE(ErrorLog().find("    ReadDLLfromDB logic found: X[Thread:1]\r\n"), std::string::npos);
}

TEST_F(LogicManagerTest, LoadStopsAtARowWithoutContent) {
  Build({{"a", "'T1'"}, {"b", "'T1'", ""}, {"c", "'T1'"}});
  auto store = Store();
  ASSERT_TRUE(store->ReadDLLfromDB(store->GetProjectPath()));
  ASSERT_EQ(store->GetDlls().size(), 3u);
  EXPECT_EQ(store->FindDllByName(L"b")->GetDllPath(), L"");
  EXPECT_FALSE(store->LoadDllDetails());
  EXPECT_NE(store->FindDllByName(L"a")->GetLogic(), nullptr);
  EXPECT_EQ(store->FindDllByName(L"c")->GetLogic(), nullptr);
  // The load takes the strategy's own texts.
  EXPECT_EQ(store->FindDllByName(L"a")->m_version, L"1.0.2");
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("    Loading b.\r\n"), std::string::npos);
  EXPECT_NE(log.find("    ERROR In Loading b, Load Failed!!!\r\n"), std::string::npos);
  store->UnloadAll();
}

TEST_F(LogicManagerTest, ExtractionReplacesTheFileAndRefusesNamesOutsideTheFolder) {
  Build({});
  auto store = Store();
  CDLLObject host(nullptr);
  ASSERT_TRUE(store->SaveMemToFile("abc", &host, 3, L"x"));
  const fs::path x = ImportDir() / "x";
  struct stat before {};
  ::stat(x.c_str(), &before);
  ASSERT_TRUE(store->SaveMemToFile("defg", &host, 4, L"x"));
  EXPECT_EQ(FileBytes(x), "defg");
  struct stat after {};
  ::stat(x.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // a loaded library keeps its old file
  EXPECT_EQ(host.GetDllPath(), Utf8ToWide(x.string()));

  // A target that cannot be replaced: the DeleteFile line, and the host keeps its path.
  fs::create_directories(ImportDir() / "busy" / "inside");
  EXPECT_FALSE(store->SaveMemToFile("z", &host, 1, L"busy"));
  EXPECT_EQ(host.GetDllPath(), Utf8ToWide(x.string()));
  EXPECT_NE(ErrorLog().find("ERROR: SaveMemToFile DeleteFile(" + (ImportDir() / "busy").string() + ") failed.\r\n"),
            std::string::npos);

  for (const std::wstring& name : {std::wstring(L"../x"), std::wstring(L""), std::wstring(L"."),
                                   std::wstring(L".."), std::wstring(L"a\\b"), std::wstring(L"a\0b", 3)}) {
    EXPECT_FALSE(store->SaveMemToFile("evil", &host, 4, name));
  }
  EXPECT_FALSE(fs::exists(m_dir / "x"));
  EXPECT_NE(ErrorLog().find("ERROR: SaveMemToFile refused the file name(../x).\r\n"), std::string::npos);
  // Only the two good files and the folder remain: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ImportDir()), fs::directory_iterator()), 2);
}

TEST_F(LogicManagerTest, ImportsAndPeriodUpdatesAreReadBackByTheTool) {
  Build({{"old", "'T1'"}}, "CREATE TRIGGER refuse BEFORE INSERT ON list_dllstore WHEN NEW.author = 'refuse' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;\n");
  auto store = Store();
  CDLLObject host(nullptr);
  host.SetDllName(L"it's");
  host.SetAuthor(L"me");
  host.SetImportTime(L"2024-05-06 07:08:09");
  host.SetThreadName(L"T1");
  host.SetFileName(L"lib.dll");
  host.m_version = L"1.0";
  host.m_description = L"描述";
  host.m_period = 1234567;
  ASSERT_TRUE(store->ImportDllFile(&host, Utf8ToWide(BuiltPlugin("sample_triple").string())));
  const std::string size = std::to_string(FileBytes(BuiltPlugin("sample_triple")).size());
  EXPECT_EQ(QueryProject("SELECT id, DllName, importtime, author, periodicity, runstatus, unitproperty01, "
                         "hex(unitproperty02), unitproperty03, unitproperty04, unitproperty05, length(dllcontent) "
                         "FROM list_dllstore WHERE DllName = 'it''s';"),
            "1|it's|2024-05-06 07:08:09|me|1234570.0|1|1.0|" + Hex(platform::text::WideToCp936(L"描述")) +
                "|lib|T1||" + size + "\n");

  // A second import replaces the row; a period update writes runstatus 0.
  host.m_period = 0.5;
  ASSERT_TRUE(store->ImportDll(&host, "xy", 2));
  EXPECT_TRUE(store->UpdateDllSetting(L"it's", 0.5));
  EXPECT_EQ(QueryProject("SELECT count(*), periodicity, runstatus, hex(dllcontent) FROM list_dllstore "
                         "WHERE DllName = 'it''s';"),
            "1|0.5|0|7879\n");

  // A refused insert keeps the old row and reports failure.
  host.SetAuthor(L"refuse");
  EXPECT_FALSE(store->ImportDll(&host, "zz", 2));
  EXPECT_EQ(QueryProject("SELECT hex(dllcontent) FROM list_dllstore WHERE DllName = 'it''s';"), "7879\n");
  EXPECT_FALSE(store->ImportDllFile(&host, L"/no/such/library.so"));

  auto missing = std::make_unique<CLogicManager>(Utf8ToWide((m_dir / "missing.s3db").string()), nullptr,
                                                 std::vector<std::wstring>{}, std::vector<std::wstring>{});
  host.SetAuthor(L"me");
  EXPECT_FALSE(missing->ImportDll(&host, "xy", 2));
  EXPECT_FALSE(missing->ReadDLLfromDB(missing->GetProjectPath()));
  EXPECT_NE(ErrorLog().find("    Sqlite GetOpenState return FALSE.\r\n"), std::string::npos);
}

TEST_F(LogicManagerTest, ParameterRowsComeInTableOrderAndUpdatesChangeOneRow) {
  Build({}, "INSERT INTO list_paramterConfig VALUES ('in1', 'P1', 'point', 'r', 0, 'S', 'x');\n"
            "INSERT INTO list_paramterConfig VALUES ('in0', '5', NULL, NULL, 0, 'S', NULL);\n"
            "INSERT INTO list_paramterConfig VALUES ('out', 'P2', 'point', 'r', 1, 'S', 'perm');\n"
            "INSERT INTO list_paramterConfig VALUES ('in1', 'Q', 'point', 'r', 0, 'other', '');\n");
  auto store = Store();
  CLogicManager::ParameterRows rows;
  ASSERT_TRUE(store->GetInputParameterfromDB(rows, L"S"));
  EXPECT_EQ(rows, (CLogicManager::ParameterRows{{L"in1", L"P1", L"point", L"r"}, {L"in0", L"5", L"", L""}}));
  ASSERT_TRUE(store->GetOutputParameterfromDB(rows, L"S"));
  EXPECT_EQ(rows, (CLogicManager::ParameterRows{{L"out", L"P2", L"point", L"r", L"perm"}}));

  EXPECT_TRUE(store->UpdateParameter(0, L"S", L"in1", L"it's", L"const"));
  EXPECT_EQ(QueryProject("SELECT DllName, pname, ptype FROM list_paramterConfig WHERE vname = 'in1';"),
            "S|it's|const\nother|Q|point\n");
  // Without a parameter table the rows stay as they were.
  logictest::BuildFile(m_project, logictest::kProjectKey, "CREATE TABLE t (a);");
  EXPECT_FALSE(store->GetOutputParameterfromDB(rows, L"S"));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_FALSE(store->UpdateParameter(0, L"S", L"in1", L"v", L"const"));
}

TEST_F(LogicManagerTest, ReloadAndReplacementReachEveryStrategyOfTheLibrary) {
  Build({{"S1", "'T1'"}, {"S2", "'T2'"}, {"O", "'T1'", "sample_double", "1", "other"}});
  auto store = Store();
  ASSERT_TRUE(store->ReadDLLfromDB(store->GetProjectPath()));
  ASSERT_TRUE(store->LoadDllDetails());
  auto version = [&](const wchar_t* name) {
    CDLLObject* host = store->FindDllByName(name);
    return host->GetLogic() ? host->GetLogic()->GetVersion() : std::wstring(L"none");
  };
  std::vector<CDLLObject*> found;
  EXPECT_TRUE(store->FindDllsByFileName(L"sample.dll", found));
  EXPECT_EQ(found.size(), 2u);

  EXPECT_TRUE(store->ReloadLogic(L"nothing.dll"));
  EXPECT_TRUE(store->ReloadLogic(L"sample.dll"));
  EXPECT_EQ(version(L"S1"), L"1.0.2");

  const std::wstring triple = Utf8ToWide(BuiltPlugin("sample_triple").string());
  ASSERT_TRUE(store->UpdateLogicDll(L"sample.dll", triple, true));
  EXPECT_EQ(version(L"S1"), L"1.0.3");
  EXPECT_EQ(version(L"S2"), L"1.0.3");
  EXPECT_EQ(version(L"O"), L"1.0.2");
  EXPECT_EQ(QueryProject("SELECT DllName, unitproperty03, length(dllcontent) FROM list_dllstore ORDER BY DllName;"),
            "O|other|" + std::to_string(FileBytes(BuiltPlugin("sample_double")).size()) + "\nS1|sample|" +
                std::to_string(FileBytes(BuiltPlugin("sample_triple")).size()) + "\nS2|sample|" +
                std::to_string(FileBytes(BuiltPlugin("sample_triple")).size()) + "\n");

  // Save flag clear: the stored library is loaded again, the file is not used.
  ASSERT_TRUE(store->UpdateLogicDll(L"sample.dll", Utf8ToWide(BuiltPlugin("sample_double").string()), false));
  EXPECT_EQ(version(L"S1"), L"1.0.3");
  // An unreadable new library: the old one is loaded again, and the replacement reports failure.
  EXPECT_FALSE(store->UpdateLogicDll(L"sample.dll", L"/no/such.so", true));
  EXPECT_EQ(version(L"S1"), L"1.0.3");
  EXPECT_TRUE(store->UnloadAll());
  EXPECT_TRUE(store->GetDlls().empty());
}

TEST_F(LogicManagerTest, ScheduleWorkerStartsWithTheSystemTimeDefinitions) {
  struct Case {
    std::string content;
    std::map<std::wstring, std::wstring> defines;
  };
  const std::vector<Case> cases = {
      {"'{\"sys1\": {\"point\": \"p1\"}, \"sys2\": 5, \"sys3\": {\"point\": 3}}'",
       {{L"sys1", L"p1"}, {L"sys2", L""}, {L"sys3", L""}}},
      {"''", {}},
      {"'not json'", {}},
      {"'[1, 2]'", {}},
  };
  for (const Case& c : cases) {
    Build({}, "INSERT INTO local_config VALUES ('system_time_define', " + c.content + ");\n");
    auto store = Store();
    store->StartSystemSchedule();
    ScheduleCalendar* worker = store->GetScheduleCalendar();
    ASSERT_NE(worker, nullptr);
    store->StartSystemSchedule();  // once only
    EXPECT_EQ(store->GetScheduleCalendar(), worker);
    EXPECT_EQ(worker->GetSystemTimeDefines(), c.defines) << c.content;
    EXPECT_TRUE(worker->IsRunning());
    EXPECT_TRUE(store->UnloadAll());
    EXPECT_EQ(store->GetScheduleCalendar(), nullptr);
  }
}

TEST_F(LogicManagerTest, AssemblyGroupsByThreadNameAndBindsEveryRow) {
  Build({{"A1", "'T2'"}, {"B1", "'T1'"}, {"C1", "'T2'"}},
        "INSERT INTO list_paramterConfig VALUES ('in', '7', 'strconst', '', 0, 'A1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('l1', 'B1:out:x', 'logiclink', '', 0, 'A1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('l2', 'nocolon', 'logiclink', '', 0, 'A1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('l3', 'Elsewhere:out', 'logiclink', '', 0, 'A1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('p', 'P', NULL, '', 0, 'A1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('out', 'Q', 'const', '', 1, 'A1', 'permitpoint');\n");
  auto store = Store();
  ASSERT_TRUE(store->ReadDLLfromDB(store->GetProjectPath()));
  ASSERT_TRUE(store->LoadDllDetails());
  ASSERT_TRUE(store->InitRelationships());
  auto& threads = store->GetThreads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0]->GetName(), L"T2");
  EXPECT_EQ(threads[0]->m_threadNumber, 1);
  EXPECT_EQ(threads[1]->m_threadNumber, 2);
  EXPECT_EQ(threads[0]->m_threadCount, 2);
  EXPECT_EQ(threads[1]->m_threadCount, 2);
  EXPECT_EQ(threads[0]->GetPipelines().size(), 2u);
  EXPECT_EQ(threads[0]->GetPipelines()[1]->GetDlls()[0]->GetDllName(), L"C1");
  EXPECT_EQ(threads[1]->GetPipelines().size(), 1u);
  EXPECT_EQ(store->FindThreadByName(L"T1"), threads[1]);
  EXPECT_EQ(store->FindThreadByName(L"t1"), nullptr);

  CDLLObject* a1 = store->FindDllByName(L"A1");
  const auto& in = a1->GetInputParameters();
  ASSERT_EQ(in.size(), 5u);
  auto* constant = dynamic_cast<CLogicParameterConst*>(in[0]);
  ASSERT_NE(constant, nullptr);
  EXPECT_EQ(constant->GetValueText(), L"7");
  auto* link = dynamic_cast<CLogicParameterLink*>(in[1]);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetSource(), store->FindDllByName(L"B1"));
  EXPECT_EQ(link->GetSourceOutput(), L"out:x");
  for (size_t i : {2u, 3u}) {
    auto* dangling = dynamic_cast<CLogicParameterLink*>(in[i]);
    ASSERT_NE(dangling, nullptr);
    EXPECT_EQ(dangling->GetSource(), nullptr);
  }
  auto* point = dynamic_cast<CLogicParameterPoint*>(in[4]);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->GetType(), L"");
  auto* output = dynamic_cast<CLogicParameterPoint*>(a1->GetOutputParameters().at(0));
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->GetValueText(), L"Q");
  EXPECT_EQ(output->GetPermit(), L"permitpoint");
  // Acting with the dangling links does not fail.
  EXPECT_TRUE(a1->ActOnce(1));

  // A second build replaces the bindings.
  ASSERT_TRUE(store->LoadDllThreadRelationship(threads[0]));
  EXPECT_EQ(a1->GetInputParameters().size(), 5u);

  EXPECT_TRUE(store->SetLogicPeriod(a1, 0.5));
  EXPECT_DOUBLE_EQ(threads[0]->GetPipelines()[0]->GetPeriod(), 0.5);
  EXPECT_DOUBLE_EQ(threads[0]->GetPipelines()[1]->GetPeriod(), 1.0);
  CDLLObject stranger(nullptr);
  stranger.SetThreadName(L"T9");
  EXPECT_FALSE(store->SetLogicPeriod(&stranger, 2));

  // An unreadable parameter table fails the assembly.
  for (CLogicDllThread* thread : threads) thread->StopThread();
  store->UnloadAll();
  auto again = Store();
  ASSERT_TRUE(again->ReadDLLfromDB(again->GetProjectPath()));
  ASSERT_TRUE(again->LoadDllDetails());
  logictest::BuildFile(m_project, logictest::kProjectKey, "CREATE TABLE t (a);");
  EXPECT_FALSE(again->InitRelationships());
  EXPECT_NE(ErrorLog().find("    InitRelationships::LoadDllThreadRelationship Failed, quit"), std::string::npos);
  EXPECT_NE(ErrorLog().find("    ERROR in LoadDllThreadRelationship:GetInputParameterfromDB return failed.\r\n"),
            std::string::npos);
  again->UnloadAll();
}

}  // namespace
}  // namespace qorlogic
