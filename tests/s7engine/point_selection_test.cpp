/*
 * Checks which rows of a project file a process number loads into a CDataPointManager and what is
 * reported when rows of one controller disagree. Most tests write a scratch database with
 * sqlcipher, give its path to a new table, call Init with a skip list and a process number, and
 * compare the names, lists and last-error text that result. SetFilePath has to come before Init,
 * and the fixture has to redirect the program folder and reload the settings before either,
 * because the key of an encrypted file is taken from the ini there. The last tests cover the
 * per-program error log and how process numbers are parsed.
 */
#include "s7engine/point/data_point_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/point/parse_string_param3.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/support/project_file_fixture.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

using testproject::PointRow;

// Goes both into the ini as projectkey and to sqlcipher as the file key; the two must stay equal
// or the table cannot open what Build wrote.
constexpr char kKey[] = "s7-key.0815";

// A point row of an S7 controller: param1 address, param3 controller, param7 process number.
PointRow S7Row(int id, const std::string& name, const std::string& source, const std::string& plc,
               const std::string& process) {
  // The address is the id times 4, so rows never share one: id 1 gives DB1,REAL4, the text the
  // lookup test expects.
  return {id, testcli::Quote(name), source, {"DB1,REAL" + std::to_string(id * 4), "", plc, "", "", "", process}, {}};
}

class PointSelectionTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    m_dir = testenv::ScratchDir("s7_points_" + name);
    platform::files::SetProgramFolderForTesting(m_dir.string());
    // The ini must be on disk before the reload below, which is what brings the key into the
    // settings.
    std::ofstream((m_dir / "qorcore.ini").string(), std::ios::trunc) << "[install]\r\nprojectkey=" << kKey << "\r\n";
    settings::ReloadInstallSettings();
  }
  void TearDown() override {
    // The folder is reset before the reload, so that the settings no longer come from this test's
    // scratch ini.
    platform::files::SetProgramFolderForTesting("");
    settings::ReloadInstallSettings();
    CParseStringParam3::DestoryInstance();
  }

  // Creates the schema and inserts the rows in one transaction, in the order given, then returns
  // the path in the wide form SetFilePath takes. A function with a return value cannot use ASSERT,
  // so after a failed sqlcipher run the test still goes on with the path.
  std::wstring Build(const std::string& file, const std::vector<PointRow>& rows, const std::string& key) {
    std::string script = "BEGIN;\n" + testproject::ListPointSchemaSql() + "\n";
    for (const PointRow& row : rows) script += testproject::InsertPointSql(row) + "\n";
    script += "COMMIT;\n";
    const auto path = m_dir / file;
    const testcli::CliResult result = testcli::RunSqlcipher(path.string(), key, script);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return platform::text::Utf8ToWide(path.string());
  }

  // Names of the points a process loads, in load order.
  static std::vector<std::wstring> Names(const s7engine::CDataPointManager& table) {
    std::vector<std::wstring> names;
    for (const DataPointEntry& point : table.GetPointList()) names.push_back(point.name);
    return names;
  }

  std::filesystem::path m_dir;
};

// One site: two controllers with conflicting rows, numbers written in odd ways, every source form.
std::vector<PointRow> SiteRows() {
  return {
      S7Row(1, "A", "simense300TCP", "10.0.0.5", "1"),
      S7Row(2, "B", "simense300TCP", "10.0.0.5", "2"),
      S7Row(3, "C1", "simense1200TCP", "10.0.0.6", "1"),
      S7Row(4, "C2", "simense1200TCP", "10.0.0.6", "2"),
      S7Row(5, "C3", "simense1200TCP", "10.0.0.6", "3"),
      S7Row(6, "Empty", "simense300TCP", "10.0.0.7", ""),
      S7Row(7, "Letters", "simense300TCP", "10.0.0.8", "abc"),
      S7Row(8, "Twelve", "simense300TCP", "10.0.0.9", "12x"),
      S7Row(9, "Capitals", "SIMENSE300TCP", "10.0.0.10", "4"),
      S7Row(10, "Plain300", "simense300", "10.0.0.11", "4"),
      S7Row(11, "Tcp300", "simense300TCP", "10.0.0.12", "4"),
      S7Row(12, "Modbus", "modbus", "10.0.0.5", "9"),
      S7Row(13, "Blank", "simense300TCP", "10.0.0.5 ", "2"),
      S7Row(14, "Skipped", "simense300TCP", "10.0.0.12", "7"),
      S7Row(15, std::string(80, 'L'), "simense300TCP", "10.0.0.12", "4"),
  };
}

TEST_F(PointSelectionTest, ControllersFollowTheirFirstRowAndConflictsAreReported) {
  const std::wstring path = Build("site.s3db", SiteRows(), kKey);
  const std::wstring conflicts =
      L"    ERROR: PLC(10.0.0.5) ProcessNumber 2 and 1 Conflict!!\r\n"
      L"    ERROR: PLC(10.0.0.6) ProcessNumber 3 and 1 Conflict!!\r\n";
  struct Case {
    int process;
    std::vector<std::wstring> names;
  };
  // An empty number and "abc" both count as process 0, and "12x" as 12. Process 7 gets nothing,
  // because the only row with a 7 is on the skip list.
  const std::vector<Case> cases = {
      {1, {L"A", L"B", L"C1", L"C2", L"C3"}},
      {2, {L"Blank"}},
      {0, {L"Empty", L"Letters"}},
      {12, {L"Twelve"}},
      {4, {L"Capitals", L"Plain300", L"Tcp300", std::wstring(80, L'L')}},
      {7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    s7engine::CDataPointManager table;
    table.SetFilePath(path);
    // Init succeeds even for process 7, which loads no points.
    EXPECT_TRUE(table.Init({L"Skipped"}, c.process));
    EXPECT_EQ(Names(table), c.names);
    // Every copy computes the same conflicts; the skipped row with its own number adds none.
    EXPECT_EQ(table.GetLastError(), conflicts);
    // Ids count every row of the query, kept or not.
    for (const DataPointEntry& point : table.GetPointList()) {
      if (point.name == L"Twelve") {
        EXPECT_EQ(point.id, 8);
      }
    }
  }
}

TEST_F(PointSelectionTest, OnlyTcpSourcesReachTheS7List) {
  s7engine::CDataPointManager table;
  table.SetFilePath(Build("site.s3db", SiteRows(), kKey));
  // The skip list is empty this time, so the row named "Skipped" takes part.
  table.Init({}, 4);
  std::vector<DataPointEntry> s7, opc;
  table.GetSiemensPointList(s7);
  table.GetOpcPointList(opc);
  // Not skipped here, "Skipped" follows its controller (bound to 4) whatever its own 7 says.
  ASSERT_EQ(s7.size(), 3u);
  EXPECT_EQ(s7[0].name, L"Tcp300");
  EXPECT_EQ(s7[1].name, L"Skipped");
  EXPECT_EQ(s7[2].name, std::wstring(80, L'L'));
  // Source names are compared with case: "SIMENSE300TCP" goes to the OPC list just as "simense300"
  // does.
  ASSERT_EQ(opc.size(), 2u);
  EXPECT_EQ(opc[0].name, L"Capitals");
  EXPECT_EQ(opc[1].name, L"Plain300");
}

TEST_F(PointSelectionTest, PlainProjectFileWithoutConflictsAndLookups) {
  s7engine::CDataPointManager table;
  table.SetFilePath(Build("qordb.4db", {S7Row(1, "P1", "simense300TCP", "10.0.0.5", "3")}, ""));
  table.Init({}, 3);
  EXPECT_EQ(table.GetLastError(), L"");

  DataPointEntry point;
  point.name = L"untouched";
  EXPECT_FALSE(table.GetEntry(L"p1", point));  // exact case only
  // A failed lookup leaves the caller's entry as it was.
  EXPECT_EQ(point.name, L"untouched");
  ASSERT_TRUE(table.GetEntry(L"P1", point));
  EXPECT_EQ(point.param3, L"10.0.0.5");
  EXPECT_EQ(point.param1, L"DB1,REAL4");

  // A copy carries the points and the last-error text.
  const s7engine::CDataPointManager copy(table);
  EXPECT_EQ(copy.GetAllPointCount(), 1);
}

TEST_F(PointSelectionTest, UnreadableFileGivesEmptyTable) {
  s7engine::CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide((m_dir / "missing.s3db").string()));
  testing::internal::CaptureStdout();
  // True does not mean that points were loaded; a missing file shows only in the count of 0, not
  // in the last-error text.
  EXPECT_TRUE(table.Init({}, 0));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(table.GetAllPointCount(), 0);
  EXPECT_EQ(table.GetLastError(), L"");
}

// The numbered copies share one folder: a copy's start clears its own error log only, never the
// one another copy (or another program of the folder) is writing.
TEST_F(PointSelectionTest, EachCopyKeepsItsOwnPointErrorLog) {
  const std::filesystem::path log = m_dir / "log";
  // The folder and all three logs must exist before the table is constructed, or there would be
  // nothing to clear or to spare.
  std::filesystem::create_directories(log);
  const std::string own = "PointError_" + platform::files::ProgramFileName() + ".log";
  for (const std::string name : {"PointError.log", "PointError_qorSiemenseTCPCore2.log", own.c_str()}) {
    std::ofstream((log / name).string()) << "earlier\r\n";
  }
  s7engine::CDataPointManager table;
  EXPECT_EQ(platform::text::WideToUtf8(table.GetErrorLogPath()), (log / own).string());
  EXPECT_FALSE(std::filesystem::exists(log / own));
  EXPECT_TRUE(std::filesystem::exists(log / "PointError.log"));
  EXPECT_TRUE(std::filesystem::exists(log / "PointError_qorSiemenseTCPCore2.log"));
}

// Leading blanks and a sign are accepted, parsing stops at the first character that is no digit,
// and text without a leading number gives 0.
TEST(ProcessNumberTest, LeadingInteger) {
  EXPECT_EQ(s7engine::ProcessNumberOf(L"12x"), 12);
  EXPECT_EQ(s7engine::ProcessNumberOf(L"  -3"), -3);
  EXPECT_EQ(s7engine::ProcessNumberOf(L"abc"), 0);
  EXPECT_EQ(s7engine::ProcessNumberOf(L"+5"), 5);
}

}  // namespace
