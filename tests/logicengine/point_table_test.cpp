// The logic engine's point table on project files made by the sqlcipher tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <map>
#include <thread>

#include "common/project/sqlite_access.h"

#include "common/point/parse_string_param3.h"
#include "logicengine/dataaccess/data_point_manager.h"
#include "logicengine/dataaccess/sqlite_access.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/logicengine/logic_project_fixture.h"

namespace {

using logictest::Row;
using qorlogic::CDataPointManager;
using qorlogic::DataPointEntry;

// Two uppercase digits per byte, the form SQLite's hex() returns, so the result can be compared
// with query output. The unsigned char loop variable keeps bytes above 7F from being
// sign-extended: B1 gives "B1", not "FFFFFFB1".
std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += platform::text::Format("%02X", c);
  return hex;
}

// Each test writes its own rows into a project file, loads them through a CDataPointManager and
// checks the lists, the maps, the console text and the error file. Console output is switched on
// in SetUp because several tests compare what a load prints.
class LogicPointTableTest : public logictest::LogicProjectTest {
 protected:
  void SetUp() override {
    LogicProjectTest::SetUp();
    platform::console::SetEnabled(true);
  }
  // Loads the project file into table, returning what the load printed.
  std::string Load(CDataPointManager& table) {
    table.SetFilePath(m_project.string());
    testing::internal::CaptureStdout();
    // EXPECT rather than ASSERT: a failed load still reaches the line that ends the capture, and
    // this function returns a value, which ASSERT does not allow.
    EXPECT_TRUE(table.Init());
    return testing::internal::GetCapturedStdout();
  }
  std::string ErrorFile() { return ReadFile(m_dir / "log" / "PointError.log"); }
};

TEST_F(LogicPointTableTest, RowsLoadInIdOrderWithTheirColumns) {
  // The ids are out of order and have gaps (20, 7, 30, 40), so the test can tell sorting from
  // insertion order. The name column holds UTF-8 bytes and the description CP936 bytes; both must
  // come out as the right wide text.
  BuildProject({
      Row(20, "'second'", "modbus", {"10.0.0.1", "1", "40002"}, {{"R_W", "'0'"}, {"Param11", "'5'"}}),
      Row(7, "CAST(X'E6B8A9E5BAA6' AS TEXT)", "bacnet", {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"},
          {{"ch_description", "CAST(X'B1C3' AS TEXT)"},
           {"unit", "'degC'"},
           {"R_W", "'2'"},
           {"Param13", "'12.5'"},
           {"Param14", "''"},
           {"Param15", "'33'"}}),
      Row(30, "'third'", "web", {}, {{"R_W", "NULL"}}),
      Row(40, "'fourth'", "web", {"x"}, {{"R_W", "''"}}),
  });
  CDataPointManager table;
  Load(table);
  const std::vector<DataPointEntry> all = table.GetPointList();
  ASSERT_EQ(all.size(), 4u);
  const DataPointEntry& first = all[0];
  // The entry's id is its position after sorting, counted from 1, and not the stored id: row 7
  // becomes 1 and row 20 becomes 2.
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.name, L"温度");
  EXPECT_EQ(first.description, L"泵");
  EXPECT_EQ(first.unit, L"degC");
  // Stored '2' reads as 1. With the rows below, '0' and NULL give 0 while an empty text gives 1,
  // so NULL and empty must not be treated alike.
  EXPECT_EQ(first.readWrite, 1);
  EXPECT_EQ(first.GetParam(1), L"p1");
  EXPECT_EQ(first.GetParam(10), L"p10");
  // Ten address parameters exist; an index past them gives empty text, although Param11 is a
  // column of its own.
  EXPECT_EQ(first.GetParam(11), L"");
  EXPECT_EQ(first.sourceType, L"bacnet");
  EXPECT_EQ(first.limit1, 12.5);
  EXPECT_EQ(first.limit3, -9999.0) << "an empty text leaves the default";
  EXPECT_EQ(first.extValue, 33);
  EXPECT_EQ(all[1].id, 2);
  EXPECT_EQ(all[1].name, L"second");
  EXPECT_EQ(all[1].readWrite, 0);
  EXPECT_EQ(all[1].storeCycle, 5);
  EXPECT_EQ(all[1].param9, L"0") << "a NULL column leaves the default";
  EXPECT_EQ(all[2].readWrite, 0) << "NULL";
  EXPECT_EQ(all[3].readWrite, 1) << "empty text";
  // The 5 comes from Param11 of the row 'second', the one row here that sets it.
  EXPECT_EQ(table.GetMinCycle(), 5);
}

TEST_F(LogicPointTableTest, DuplicateAttributesWarnExceptForEquipmentPointsAndAReloadAddsNothing) {
  const std::vector<std::string> address = {"10.0.0.9", "1", "40001"};
  // All six rows share one address, yet one warning is expected, for the modbus pair. The
  // equipment and vpoint rows raise none, neither among themselves nor against the pumps.
  BuildProject({
      Row(1, "'pump_a'", "modbus", address),
      Row(2, "'pump_b'", "modbus", address),
      Row(3, "'eq_a'", "ModbusEquipment", address),
      Row(4, "'eq_b'", "ModbusEquipment", address),
      Row(5, "'v1'", "vpoint", address),
      Row(6, "'v2'", "vpoint", address),
  });
  // An error file of an earlier run goes when the table is made.
  std::filesystem::create_directories(m_dir / "log");
  platform::files::WriteWholeFile((m_dir / "log" / "PointError.log").string(), "old\n");
  CDataPointManager table;
  EXPECT_EQ(ErrorFile(), "");
  const std::string printed = Load(table);
  EXPECT_EQ(printed, "WARNING: Same point(pump_b) attribute already exists.\r\n");
  // The later point comes first, with the point it collides with in brackets.
  EXPECT_EQ(ErrorFile(), "pump_b(pump_a)\n");
  EXPECT_EQ(table.GetAllPointCount(), 6);

  const std::string again = Load(table);
  EXPECT_EQ(again, printed) << "a reload warns as the first load did, no more";
  EXPECT_EQ(table.GetAllPointCount(), 6);
}

TEST_F(LogicPointTableTest, KindsNameMapAndSimulationMode) {
  BuildProject({
      Row(1, "'m'", "modbus", {"1"}),
      Row(2, "'capital'", "Modbus", {"2"}),
      Row(3, "'v'", "vpoint", {"3"}),
      Row(4, "'s7'", "simense300TCP", {"4"}),
      Row(5, "'zero'", "web", {"5"}, {{"Param11", "'0'"}}),
      Row(6, "'twelve'", "web", {"6"}, {{"Param11", "'12'"}}),
  });
  CDataPointManager table;
  Load(table);
  // This check has to stay ahead of the count getters. The test never calls ParsePointlist itself,
  // so one of the calls below does the parse, after which the same lookup of "v" succeeds.
  EXPECT_FALSE(table.GetPointExist(L"v")) << "virtual points join the name map at the parse";
  EXPECT_TRUE(table.GetPointExist(L"m"));
  EXPECT_EQ(table.GetMinCycle(), 10) << "0 and cycles above 10 never lower it";
  EXPECT_EQ(table.GetModbusPointCount(), 1);
  // The source type is compared with its case: "Modbus" is not "modbus" and lands in the OPC list.
  EXPECT_EQ(table.GetOPCPointCount(), 1);
  EXPECT_EQ(table.GetOpcPointList()[0].name, L"capital");
  EXPECT_EQ(table.GetSiemensPointCount(), 1);
  EXPECT_EQ(table.GetWebPointCount(), 2);
  EXPECT_EQ(table.GetMemoryPointCount(), 1);
  EXPECT_TRUE(table.GetPointExist(L"v"));
  EXPECT_EQ(table.GetEntry(L"absent").name, L"");

  table.SetAllPointTypeAsVirtual();
  EXPECT_EQ(table.GetMemoryPointCount(), 6);
  EXPECT_EQ(table.GetModbusPointCount(), 0) << "no point sits in two lists";
  std::map<std::wstring, DataPointEntry> map;
  table.GetPointMap(map);
  ASSERT_EQ(map.size(), 6u);
  for (const auto& [name, entry] : map) EXPECT_EQ(entry.sourceType, L"vpoint");

  table.SetOPClientIndex(L"m", 4);
  EXPECT_EQ(table.GetEntry(L"m").opcClientIndex, 4);
  // The lookup takes the name as narrow CP936 text. An unknown name gives 0, the same answer a
  // stored period of 0 would give.
  EXPECT_EQ(table.GetPointSavePeriod(platform::text::WideToCp936(L"twelve")), 12);
  EXPECT_EQ(table.GetPointSavePeriod("absent"), 0);
}

TEST_F(LogicPointTableTest, ClearOperationsEmptyTheirListsOnly) {
  BuildProject({Row(1, "'o'", "OPC"), Row(2, "'m'", "modbus"), Row(3, "'v'", "vpoint")});
  CDataPointManager table;
  Load(table);
  // Sorts the points into their lists by kind, so that the clear below has a filled modbus and OPC
  // list to tell apart.
  table.ParsePointlist();
  table.ClearAllPointListExceptOPC();
  EXPECT_EQ(table.GetAllPointCount(), 0);
  EXPECT_EQ(table.GetOPCPointCount(), 1);
  EXPECT_EQ(table.GetModbusPointCount(), 0);
  EXPECT_TRUE(table.GetPointExist(L"m")) << "the maps stay";
  table.ClearOPCList();
  EXPECT_EQ(table.GetOPCPointCount(), 0);
  Load(table);
  table.ClearAllPoint();
  EXPECT_EQ(table.GetAllPointCount(), 0);
  // Clear is the call that also empties the name map; "m" was still found after the list clears
  // above.
  table.Clear();
  EXPECT_FALSE(table.GetPointExist(L"m"));
}

TEST_F(LogicPointTableTest, Simense1200Param3IsParsedAndTwoRowsOfOneNameKeepTheLaterInTheMap) {
  BuildProject({
      Row(1, "'plc_a'", "SIMENSE1200", {"", "", "1:DB1;2:DB2.DBX0"}),
      Row(2, "'plc_b'", "simense300", {"", "", "1:DB9"}),
      Row(3, "'dup'", "web", {"first"}),
      Row(4, "'dup'", "web", {"second"}),
  });
  CDataPointManager table;
  Load(table);
  // Param3 is a list of index:text pairs split at semicolons, so index 2 of "1:DB1;2:DB2.DBX0" is
  // "DB2.DBX0". The upper-case type name is accepted here.
  EXPECT_EQ(CParseStringParam3::Instance().GetText(L"plc_a", 2), L"DB2.DBX0");
  EXPECT_EQ(CParseStringParam3::Instance().GetText(L"plc_b", 1), L"") << "only simense1200 points";
  // Both 'dup' rows stay in the list; only the lookup by name is reduced to the later one.
  EXPECT_EQ(table.GetAllPointCount(), 4);
  EXPECT_EQ(table.GetEntry(L"dup").param1, L"second");
}

TEST_F(LogicPointTableTest, AMissingProjectFileGivesAnEmptyTable) {
  CDataPointManager table;
  table.SetFilePath((m_dir / "absent.s3db").string());
  testing::internal::CaptureStdout();
  // An absent file counts as a successful load of no points, unlike a file that exists but cannot
  // be read as a point table, where Init returns false.
  EXPECT_TRUE(table.Init());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: DB File Not Exist!!!\n");
  EXPECT_EQ(table.GetAllPointCount(), 0);
}

TEST_F(LogicPointTableTest, AVirtualPointIsAddedOneAboveTheLargestId) {
  BuildProject({Row(3, "'a'", "vpoint"), Row(10, "'b'", "modbus")});
  CDataPointManager table;
  Load(table);
  // The apostrophe in the description checks that the text is quoted for SQL.
  ASSERT_TRUE(table.InsertVirtualPointToSqlite(L"新点", L"说明 it's"));
  EXPECT_EQ(table.GetAllPointCount(), 2) << "the table in memory is not changed";
  // Largest id 10 gives 11. The name is stored as UTF-8 but the description as CP936 bytes, hence
  // the comparison through hex.
  EXPECT_EQ(QueryProject("SELECT id, name, SourceType, R_W, hex(ch_description), Param11, type FROM list_point "
                         "WHERE id > 10;"),
            "11|新点|vpoint|0|" + Hex(platform::text::WideToCp936(L"说明 it's")) + "|2|0\n");
  Load(table);
  EXPECT_EQ(table.GetAllPointCount(), 3);
  EXPECT_EQ(table.GetPointList().back().name, L"新点");
}

TEST_F(LogicPointTableTest, AProjectFileLockedByAnotherProgramIsWaitedForAndAFailedReadIsAFailure) {
  BuildProject({Row(1, "'a'", "vpoint"), Row(2, "'b'", "modbus")});
  CDataPointManager table;
  Load(table);
  ASSERT_EQ(table.GetAllPointCount(), 2);
  // The time-out is a static setting, not one of this table, so it outlives the test unless set
  // back below. 300 ms keeps the expected failure short.
  qorlogic::CSqliteAcess::SetBusyTimeoutMsForTesting(300);
  table.SetFilePath(m_project.string());
  {
    // The configuration tool holds the file for the whole of its save.
    ::CSqliteAcess other(m_project.string(), logictest::kProjectKey);
    // An exclusive transaction shuts out readers as well as writers, so the load cannot even read
    // the old rows.
    ASSERT_EQ(other.SqlExe("BEGIN EXCLUSIVE;"), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(table.Init());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: Read point table failed (database is locked)"),
              std::string::npos);
    EXPECT_EQ(table.GetAllPointCount(), 2) << "the table loaded before stays";

    // A lock given up within the busy time-out is waited for.
    qorlogic::CSqliteAcess::SetBusyTimeoutMsForTesting(5000);
    // The lock goes after about 200 ms, well inside the 5000 ms time-out, while Init is waiting on
    // this thread.
    std::thread release([&other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      other.SqlExe("COMMIT;");
    });
    const bool loaded = table.Init();
    // The thread uses the connection by reference, so it must end before the block closes and
    // destroys it.
    release.join();
    EXPECT_TRUE(loaded);
  }
  qorlogic::CSqliteAcess::SetBusyTimeoutMsForTesting(10000);
  EXPECT_EQ(table.GetAllPointCount(), 2);

  // A project file without a point table is no point table.
  logictest::BuildFile(m_project, logictest::kProjectKey, "CREATE TABLE other (x INTEGER);");
  // The capture only keeps the load's messages out of the test output; their text is not checked.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(table.Init());
  testing::internal::GetCapturedStdout();
}

}  // namespace
