#include "common/point/data_point_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/point/parse_string_param3.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/common/project/project_file_fixture.h"
#include "tests/common/project/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

using testcli::Quote;
using testproject::PointRow;

constexpr char kKey[] = "test-key.4711";

std::string U8(const std::wstring& text) { return platform::text::WideToUtf8(text); }

// Each test runs in its own folder, which also serves as the program folder (log/, qorcore.ini).
class PointTableTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    m_dir = testenv::ScratchDir("point_table_" + name);
    // A folder name holding "4db" would make the project file open without its key.
    ASSERT_EQ(m_dir.string().find("4db"), std::string::npos) << m_dir;
    platform::files::SetProgramFolderForTesting(m_dir.string());
    SetProjectKey(kKey);
  }

  void TearDown() override {
    platform::files::SetProgramFolderForTesting("");
    settings::ReloadInstallSettings();
    CParseStringParam3::DestoryInstance();
  }

  void SetProjectKey(const std::string& key) {
    std::ofstream((m_dir / "qorcore.ini").string(), std::ios::trunc) << "[install]\r\nprojectkey=" << key << "\r\n";
    settings::ReloadInstallSettings();
  }

  // Builds a project file with the sqlcipher tool: list_point holding the rows.
  std::filesystem::path BuildProject(const std::filesystem::path& path, const std::vector<PointRow>& rows,
                                     const std::string& key) {
    std::string script = "BEGIN;\n" + testproject::ListPointSchemaSql() + "\n";
    for (const PointRow& row : rows) script += testproject::InsertPointSql(row) + "\n";
    script += "COMMIT;\n";
    const testcli::CliResult result = testcli::RunSqlcipher(path.string(), key, script);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "") << result.output;
    return path;
  }

  std::string ErrorLogBytes() {
    std::string bytes;
    platform::files::ReadWholeFile((m_dir / "log" / "PointError.log").string(), bytes);
    return bytes;
  }

  std::filesystem::path m_dir;
};

// The rows of a small site with the cases the loader has to get right.
std::vector<PointRow> SiteRows() {
  const std::string gbkPump = "CAST(X'B1C3' AS TEXT)";  // "泵" in code page 936
  const std::vector<std::string> sameAddress = {"192.168.1.10", "1", "40001", "", "", "", ""};
  auto withTail = [&](std::vector<std::string> params, std::vector<std::string> tail) {
    params.insert(params.end(), tail.begin(), tail.end());
    return params;
  };
  std::string astral;  // 33 characters above U+FFFF: 66 UTF-16 units
  for (int i = 0; i < 33; ++i) astral += "\xF0\xA0\x80\x80";
  return {
      {1, "'Pump1'", "modbus", withTail(sameAddress, {"p8a"}),
       {{"ch_description", gbkPump}, {"unit", "'kW'"}, {"R_W", "'1'"}, {"Param11", "'5'"}, {"Param13", "'12.5'"},
        {"Param14", "'-3'"}, {"Param15", "'7'"}, {"Param20", "'e2'"}, {"Param21", "'equip1'"}, {"Param22", "'e3'"}}},
      {2, "'pump1'", "modbus", {"10.0.0.1"}, {}},
      {3, "NULL", "modbus", {"10.0.0.2"}, {}},
      {4, Quote(std::string(64, 'a')), "vpoint", {"1"}, {{"Param11", "'0'"}, {"R_W", "'0'"}}},
      {5, Quote(std::string(65, 'b')), "vpoint", {}, {}},
      {6, "'AHU_Temp'", "bacnet", {"1001", " AV \t", "3"}, {{"Param11", "'2'"}}},
      {7, "'BlankKind'", " modbus", {"10.0.0.3"}, {}},
      {8, "'\xE6\xB3\xB5" "2'", "modbus", withTail(sameAddress, {"p8b"}), {}},  // "泵2"
      {9, "'Pump3'", "modbus", withTail(sameAddress, {"", "x", "y"}), {}},
      {10, "'S7Opc'", "simense1200", {"", "", "1:DB1;2:DB2"}, {}},
      {11, "'S7Tcp'", "simense1200tcp", {"192.168.0.5"}, {}},
      {12, "'Radio'", "wireless", {}, {}},
      {13, "'NoSource'", "", {}, {}},
      {14, "'Valve'", "modbus", {"10.0.0.9"}, {}},
      {15, "'valve'", "modbus", {"10.0.0.9"}, {}},
      {16, "'WebPt'", "web", {}, {}},
      {17, "'Sql1'", "DB-MySQL", {"t1"}, {}},
      {18, "'Equip'", "ModbusEquipment", {}, {}},
      {19, "'S7Empty'", "simense1200", {"", "", ""}, {}},
      {20, "'S7Upper'", "SIMENSE1200", {"", "", "5:X"}, {}},
      {21, Quote(astral), "vpoint", {}, {}},
  };
}

TEST_F(PointTableTest, LoadsKeyedProjectFileBuiltByTheTool) {
  const auto path = BuildProject(m_dir / "qordb.s3db", SiteRows(), kKey);
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(path.string()));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(table.Init({L"Valve"}));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  std::string astral;
  for (int i = 0; i < 33; ++i) astral += "\xF0\xA0\x80\x80";
  EXPECT_EQ(out, "ERROR: point(pump1) name conflict to point(Pump1).\r\n"
                 "ERROR: point(" + std::string(65, 'b') + ") too long(>64).\r\n"
                 "WARN: point(\xE6\xB3\xB5" "2) same attribute as point(Pump1).\r\n"
                 "WARN: point(Pump3) same attribute as point(Pump1).\r\n"
                 "ERROR: point(" + astral + ") too long(>64).\r\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.find(kKey), std::string::npos);

  // Accepted points in load order; every row counts for the ids, also the NULL name and the skipped.
  std::vector<std::string> names;
  std::vector<int> ids;
  for (const DataPointEntry& p : table.GetPointList()) {
    names.push_back(U8(p.name));
    ids.push_back(p.id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Pump1", std::string(64, 'a'), "AHU_Temp", "BlankKind", "\xE6\xB3\xB5" "2",
                                             "Pump3", "S7Opc", "S7Tcp", "Radio", "NoSource", "valve", "WebPt", "Sql1",
                                             "Equip", "S7Empty", "S7Upper"}));
  EXPECT_EQ(ids, (std::vector<int>{1, 4, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(table.GetAllPointCount(), 16);

  // Virtual and collector points reach the name map only when the table is sorted.
  EXPECT_EQ(table.GetEntry(std::wstring(64, L'a')).name, L"");
  EXPECT_EQ(table.GetEntry(L"Equip").name, L"");
  EXPECT_EQ(table.GetEntry(L"Pump1").id, 1);

  EXPECT_EQ(table.GetModbusPointCount(), 4);  // Pump1, 泵2, Pump3, valve
  EXPECT_EQ(table.GetOPCPointCount(), 4);     // " modbus", simense1200 (any case)
  EXPECT_EQ(table.GetBacnetPointCount(), 1);
  EXPECT_EQ(table.GetSiemensPointCount(), 1);
  EXPECT_EQ(table.GetMemoryPointCount(), 1);
  EXPECT_EQ(table.GetWebPointCount(), 1);
  EXPECT_EQ(table.GetMySQLPointCount(), 1);
  EXPECT_EQ(table.GetCO3PPointCount() + table.GetFCbusPointCount() + table.GetProtocal104PointCount() +
                table.GetSqlServerPointCount() + table.GetSqlitePointCount(),
            0);
  std::vector<DataPointEntry> list;
  table.GetModbusEquipmentPointList(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, L"Equip");
  table.GetOpcPointList(list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, L"BlankKind");
  EXPECT_EQ(list[0].GetPointSourceType(), POINTTYPE_OPC);

  EXPECT_EQ(table.GetEntry(std::wstring(64, L'a')).id, 4);
  EXPECT_EQ(table.GetEntry(L"Equip").id, 18);
  EXPECT_EQ(table.GetEntry(L"Radio").id, 12);     // in no per-kind list, still found
  EXPECT_EQ(table.GetEntry(L"NoSource").id, 13);  // empty source type
  EXPECT_EQ(table.GetEntry(L"valve").id, 15);     // skipping "Valve" leaves "valve" alone
  EXPECT_EQ(table.GetEntry(L"Valve").name, L"");
  EXPECT_EQ(table.GetEntry(L"pump1").name, L"");
  EXPECT_EQ(table.GetEntry(L"Missing").name, L"");

  // The row's columns by position.
  const DataPointEntry pump = table.GetEntry(L"Pump1");
  EXPECT_EQ(pump.sourceType, L"modbus");
  EXPECT_EQ(pump.param1, L"192.168.1.10");
  EXPECT_EQ(pump.param3, L"40001");
  EXPECT_EQ(pump.param8, L"p8a");
  EXPECT_EQ(pump.param9, L"0");  // NULL cell keeps the default
  EXPECT_EQ(pump.description, L"\u6CF5");
  EXPECT_EQ(pump.unit, L"kW");
  EXPECT_EQ(pump.readWrite, 1);
  EXPECT_EQ(pump.storeCycle, 5);
  EXPECT_EQ(pump.limit1, 12.5);
  EXPECT_EQ(pump.limit2, -9999.0);
  EXPECT_EQ(pump.limit3, -3.0);
  EXPECT_EQ(pump.extValue, 7);
  EXPECT_EQ(pump.extText1, L"equip1");
  EXPECT_EQ(pump.extText2, L"e2");
  EXPECT_EQ(pump.extText3, L"e3");
  EXPECT_EQ(table.GetEntry(std::wstring(64, L'a')).readWrite, 0);
  EXPECT_EQ(table.GetEntry(L"Pump3").param10, L"y");

  // BACnet param2 is trimmed everywhere once sorted.
  EXPECT_EQ(table.GetPointList()[2].param2, L"AV");
  table.GetBacnetPointList(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].param2, L"AV");
  EXPECT_EQ(list[0].GetBacnetObjectType(), 2);
  EXPECT_EQ(table.GetEntry(L"AHU_Temp").param2, L"AV");

  EXPECT_EQ(table.GetMinCycle(), 2);
  EXPECT_EQ(table.GetPointSavePeriod("Pump1"), 5);
  EXPECT_EQ(table.GetPointSavePeriod("\xB1\xC3" "2"), 0);  // "泵2" in code page 936: no store cycle
  EXPECT_EQ(table.GetPointSavePeriod("Missing"), 0);

  // Numbered texts of simense1200 points, whatever the case of the source type.
  EXPECT_EQ(CParseStringParam3::Instance().GetText(L"S7Opc", 2), L"DB2");
  EXPECT_EQ(CParseStringParam3::Instance().GetText(L"S7Upper", 5), L"X");

  // One line per duplicate, in code page 936 with CR LF, naming the first point of the address.
  const std::string key = "modbus192.168.1.10140001";
  EXPECT_EQ(ErrorLogBytes(), "\xB1\xC3" "2(" + key + ")====CONFLICT WITH===Pump1(" + key + ")\r\n" +
                                 "Pump3(" + key + ")====CONFLICT WITH===Pump1(" + key + ")\r\n");
}

TEST_F(PointTableTest, WrongKeyGivesEmptyTableAndNamesTheCause) {
  const auto path = BuildProject(m_dir / "site.s3db", {{1, "'Pump1'", "modbus", {"10.0.0.1"}, {}}}, kKey);
  const std::string otherKey = "not-the-key-99";
  SetProjectKey(otherKey);
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(path.string()));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(table.Init({}));
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

  EXPECT_EQ(table.GetAllPointCount(), 0);
  EXPECT_EQ(table.GetModbusPointCount(), 0);
  EXPECT_NE(out.find("file is encrypted or is not a database"), std::string::npos) << out;
  EXPECT_NE(out.find(path.string()), std::string::npos) << out;
  EXPECT_EQ(out.find(otherKey), std::string::npos);
  EXPECT_EQ(out.find(kKey), std::string::npos);
}

TEST_F(PointTableTest, FileWithoutPointTableGivesEmptyTable) {
  const auto path = m_dir / "nopoints.s3db";
  ASSERT_EQ(testcli::RunSqlcipher(path.string(), kKey, "CREATE TABLE other (a);").exitCode, 0);
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(path.string()));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(table.Init({}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(table.GetAllPointCount(), 0);
  EXPECT_NE(out.find("no such table: list_point"), std::string::npos) << out;
}

TEST_F(PointTableTest, PlainFileUnderMarkedFolderOpensWithoutKey) {
  std::filesystem::create_directories(m_dir / "site4db");
  const auto plain = BuildProject(m_dir / "site4db" / "project.s3db", {{1, "'Pump1'", "modbus", {"1"}, {}}}, "");
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(plain.string()));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(table.Init({}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(table.GetModbusPointCount(), 1);
}

TEST_F(PointTableTest, ReloadSortsTheTableAgain) {
  const auto path = BuildProject(m_dir / "site.s3db",
                                 {{1, "'Pump1'", "modbus", {"1"}, {}}, {2, "'V1'", "vpoint", {}, {}}}, kKey);
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(path.string()));
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(table.Init({}));
    // The second load sees the same points: no duplicate warnings from the first load's state.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(table.GetModbusPointCount(), 1);
    EXPECT_EQ(table.GetMemoryPointCount(), 1);
    EXPECT_EQ(table.GetEntry(L"V1").name, L"V1");
  }
  EXPECT_EQ(ErrorLogBytes(), "");
}

// Rows stored out of the order of their ids load as the sorted rows do: same points, ids, lines
// and error log, each line once, also when the order breaks only after lines were due.
TEST_F(PointTableTest, RowsStoredOutOfIdOrderLoadAsSorted) {
  struct Load {
    std::string out;
    std::string errorLog;
    std::vector<std::string> points;  // name and id, in load order
  };
  const auto load = [this](const std::vector<PointRow>& rows, const std::string& file) {
    const auto path = BuildProject(m_dir / file, rows, kKey);
    CDataPointManager table;
    table.SetFilePath(platform::text::Utf8ToWide(path.string()));
    testing::internal::CaptureStdout();
    table.Init({});
    Load result{testing::internal::GetCapturedStdout(), ErrorLogBytes(), {}};
    for (const DataPointEntry& p : table.GetPointList()) result.points.push_back(U8(p.name) + "#" + std::to_string(p.id));
    return result;
  };
  const std::vector<PointRow> sorted = SiteRows();
  const Load expected = load(sorted, "sorted.s3db");
  ASSERT_FALSE(expected.out.empty());
  ASSERT_FALSE(expected.errorLog.empty());

  std::vector<PointRow> lastFirst = sorted;
  std::rotate(lastFirst.rbegin(), lastFirst.rbegin() + 1, lastFirst.rend());
  std::vector<PointRow> oneLate = sorted;  // the order breaks only at the last row
  std::rotate(oneLate.begin() + 4, oneLate.begin() + 5, oneLate.end());
  std::vector<PointRow> reversed(sorted.rbegin(), sorted.rend());
  const std::pair<const char*, std::vector<PointRow>> cases[] = {
      {"lastFirst", lastFirst}, {"oneLate", oneLate}, {"reversed", reversed}};
  for (const auto& [name, rows] : cases) {
    SCOPED_TRACE(name);
    const Load got = load(rows, std::string(name) + ".s3db");
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.errorLog, expected.errorLog);
    EXPECT_EQ(got.points, expected.points);
  }

  // Ids that are no distinct integers sort as SQLite sorts them: NULL first, text last.
  const auto path = BuildProject(m_dir / "odd_ids.s3db",
                                 {{1, "'A'", "modbus", {"1"}, {}}, {2, "'B'", "modbus", {"2"}, {}},
                                  {3, "'NullId'", "modbus", {"3"}, {}}, {4, "'TextId'", "modbus", {"4"}, {}},
                                  {0, "'Zero'", "modbus", {"5"}, {}}},
                                 kKey);
  const testcli::CliResult update = testcli::RunSqlcipher(
      path.string(), kKey, "UPDATE list_point SET id = NULL WHERE name = 'NullId'; UPDATE list_point SET id = 'x' WHERE name = 'TextId';");
  ASSERT_EQ(update.exitCode, 0) << update.output;
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(path.string()));
  table.Init({});
  std::vector<std::string> names;
  for (const DataPointEntry& p : table.GetPointList()) names.push_back(U8(p.name) + "#" + std::to_string(p.id));
  EXPECT_EQ(names, (std::vector<std::string>{"NullId#1", "Zero#2", "A#3", "B#4", "TextId#5"}));
}

// Every field of a record, as text, for comparing whole records.
std::string Fields(const DataPointEntry& p) {
  std::string text = std::to_string(p.id) + "|" + std::to_string(p.readWrite) + "|" + std::to_string(p.extValue) +
                     "|" + std::to_string(p.storeCycle) + "|" + std::to_string(p.limit1) + "|" +
                     std::to_string(p.limit3) + "|" + std::to_string(p.failCount) + "|" +
                     std::to_string(p.valueType) + "|" + std::to_string(p.GetPointSourceType());
  for (const std::wstring* field : {&p.name, &p.description, &p.unit, &p.sourceType, &p.param1, &p.param2, &p.param3,
                                    &p.param4, &p.param5, &p.param6, &p.param7, &p.param8, &p.param9, &p.param10,
                                    &p.valueText, &p.extText1, &p.extText2, &p.extText3}) {
    text += "|" + U8(*field);
  }
  return text;
}

// Rows of plain ASCII are made into records straight from their cells; a row filter sends every
// row through the wide texts instead. Both ways give the same table and the same messages.
TEST_F(PointTableTest, PlainRowsGiveTheRecordsOfTheWideWay) {
  std::vector<PointRow> rows = SiteRows();
  rows.push_back({22, "'NullTexts'", "modbus", {}, {{"Param9", "NULL"}, {"unit", "NULL"}, {"R_W", "'0'"}}});
  rows.push_back({23, "'Zero9'", "vpoint", {"", "VT_I4"}, {{"Param9", "'7'"}, {"Param12", "'-1'"}}});
  const auto path = BuildProject(m_dir / "qordb.s3db", rows, kKey);
  struct Load {
    std::string out;
    std::vector<std::string> records;
    std::string log;
    int minCycle = 0;
  };
  const auto load = [&](const CDataPointManager::RowFilter& filter) {
    std::filesystem::remove(m_dir / "log" / "PointError.log");
    CParseStringParam3::DestoryInstance();
    CDataPointManager table;
    table.SetFilePath(platform::text::Utf8ToWide(path.string()));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(table.Init({}, filter));
    Load result;
    result.out = testing::internal::GetCapturedStdout();
    for (const DataPointEntry& p : table.GetPointList()) result.records.push_back(Fields(p));
    table.ParsePointlist();
    for (const DataPointEntry& p : table.GetPointList()) result.records.push_back(Fields(table.GetEntry(p.name)));
    result.log = ErrorLogBytes();
    result.minCycle = table.GetMinCycle();
    EXPECT_EQ(CParseStringParam3::Instance().GetText(L"S7Opc", 2), L"DB2");
    return result;
  };
  const Load direct = load({});
  const Load wide = load([](const DataPointEntry&) { return true; });
  EXPECT_EQ(direct.records.size(), 2 * 18u);
  EXPECT_EQ(direct.records, wide.records);
  EXPECT_EQ(direct.out, wide.out);
  EXPECT_EQ(direct.log, wide.log);
  EXPECT_EQ(direct.minCycle, wide.minCycle);
}

// ---- the table without a file

DataPointEntry Point(const std::wstring& name, const std::wstring& sourceType,
                     const std::vector<std::wstring>& params = {}, int storeCycle = 0) {
  DataPointEntry p;
  p.name = name;
  p.sourceType = sourceType;
  for (size_t i = 0; i < params.size(); ++i) p.SetParam(params[i], static_cast<int>(i));
  p.storeCycle = static_cast<POINT_STORE_CYCLE>(storeCycle);
  return p;
}

TEST_F(PointTableTest, ConstructionRemovesAnEarlierErrorLog) {
  std::filesystem::create_directories(m_dir / "log");
  std::ofstream((m_dir / "log" / "PointError.log").string()) << "old\r\n";
  CDataPointManager table;
  EXPECT_FALSE(std::filesystem::exists(m_dir / "log" / "PointError.log"));
  EXPECT_EQ(platform::text::WideToUtf8(table.GetErrorLogPath()), (m_dir / "log" / "PointError.log").string());
}

TEST_F(PointTableTest, AttributeKeyJoinsParametersWithoutSeparator) {
  CDataPointManager table;
  testing::internal::CaptureStdout();
  table.AddEntry(Point(L"A", L"modbus", {L"ab", L"c"}));
  table.AddEntry(Point(L"B", L"modbus", {L"a", L"bc"}));
  // Equal virtual points are never compared.
  table.AddEntry(Point(L"V1", L"vpoint", {L"1"}));
  table.AddEntry(Point(L"V2", L"vpoint", {L"1"}));
  // Parameters in Chinese compare in code page 936.
  table.AddEntry(Point(L"C", L"modbus", {L"x", L"\u6CF5"}));
  table.AddEntry(Point(L"D", L"modbus", {L"x", L"\u6CF5"}));
  table.AddEntry(Point(L"E", L"modbus", {L"x", L"\u6CF5", L"1"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARN: point(B) same attribute as point(A).\r\nWARN: point(D) same attribute as point(C).\r\n");
  EXPECT_EQ(ErrorLogBytes(), "B(modbusabc)====CONFLICT WITH===A(modbusabc)\r\n"
                             "D(modbusx\xB1\xC3)====CONFLICT WITH===C(modbusx\xB1\xC3)\r\n");
  EXPECT_EQ(table.GetAllPointCount(), 7);
}

TEST_F(PointTableTest, StoreCyclesSetTheMinimum) {
  CDataPointManager table;
  EXPECT_EQ(table.GetMinCycle(), 10);
  table.AddEntry(Point(L"A", L"modbus", {L"1"}, 0));
  EXPECT_EQ(table.GetMinCycle(), 10);
  table.AddEntry(Point(L"B", L"modbus", {L"2"}, 5));
  table.AddEntry(Point(L"C", L"vpoint", {}, 2));
  testing::internal::CaptureStdout();
  table.AddEntry(Point(L"c", L"modbus", {L"3"}, 1));  // rejected by name: does not count
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: point(c) name conflict to point(C).\r\n");
  EXPECT_EQ(table.GetMinCycle(), 2);
}

TEST_F(PointTableTest, SortedTableIgnoresLaterEntriesInItsLists) {
  CDataPointManager table;
  table.AddEntry(Point(L"M1", L"modbus", {L"1"}));
  EXPECT_EQ(table.GetModbusPointCount(), 1);
  table.AddEntry(Point(L"M2", L"modbus", {L"2"}));
  EXPECT_EQ(table.GetModbusPointCount(), 1);
  EXPECT_EQ(table.GetAllPointCount(), 2);
  EXPECT_EQ(table.GetEntry(L"M2").name, L"M2");
}

TEST_F(PointTableTest, VirtualPointsComeAndGoAtRunTime) {
  CDataPointManager table;
  table.AddEntry(Point(L"M1", L"modbus", {L"1"}));
  EXPECT_EQ(table.GetModbusPointCount(), 1);

  table.AddVPoint(L"Run");
  table.AddVPoint(L"Run");  // no check: a second record, the map's is replaced
  EXPECT_EQ(table.GetAllPointCount(), 3);
  const DataPointEntry added = table.GetEntry(L"Run");
  EXPECT_EQ(added.sourceType, L"vpoint");
  EXPECT_EQ(added.storeCycle, 2);
  EXPECT_EQ(table.GetMemoryPointCount(), 0);  // sorted before: no list takes it

  table.RemoveVPoint(L"Run");
  EXPECT_EQ(table.GetAllPointCount(), 1);
  EXPECT_EQ(table.GetEntry(L"Run").name, L"");

  // Any kind is removed from the list of all points and the map; per-kind lists keep their copy.
  table.RemoveVPoint(L"M1");
  EXPECT_EQ(table.GetAllPointCount(), 0);
  EXPECT_EQ(table.GetEntry(L"M1").name, L"");
  EXPECT_EQ(table.GetModbusPointCount(), 1);
}

TEST_F(PointTableTest, SimulationTurnsEveryPointVirtual) {
  CDataPointManager table;
  table.AddEntry(Point(L"M1", L"modbus", {L"1"}));
  table.AddEntry(Point(L"B1", L"bacnet", {L"1", L"AI"}));
  table.AddEntry(Point(L"O1", L"OPC", {L"x"}));
  table.SetAllPointTypeAsVirtual();
  EXPECT_EQ(table.GetMemoryPointCount(), 3);
  EXPECT_EQ(table.GetModbusPointCount() + table.GetBacnetPointCount() + table.GetOPCPointCount(), 0);
  EXPECT_EQ(table.GetEntry(L"B1").sourceType, L"vpoint");
}

TEST_F(PointTableTest, KindCountsComeFromTheSortedLists) {
  CDataPointManager table;
  table.AddEntry(Point(L"E1", L"ModbusEquipment", {L"1"}));
  table.AddEntry(Point(L"E2", L"ModbusEquipment", {L"2"}));
  table.AddEntry(Point(L"K1", L"KNX", {L"1"}));
  table.AddEntry(Point(L"R1", L"wireless", {L"1"}));
  EXPECT_EQ(table.GetPointCountOfKind(POINTTYPE_MODBUSEQUIPMENT), 2);
  EXPECT_EQ(table.GetPointCountOfKind(POINTTYPE_KNX), 1);
  EXPECT_EQ(table.GetPointCountOfKind(POINTTYPE_OBIX), 0);
  EXPECT_EQ(table.GetPointCountOfKind(POINTTYPE_WIRELESS), 0);  // a kind no list takes
  // Sorted by the count: the equipment points reached the name map.
  EXPECT_EQ(table.GetEntry(L"E2").name, L"E2");
}

TEST_F(PointTableTest, LookupsAndClearing) {
  CDataPointManager table;
  table.AddEntry(Point(L"\u6CF5", L"modbus", {L"1"}, 6));
  table.AddEntry(Point(L"O1", L"OPC", {L"x"}));
  table.AddEntry(Point(L"W1", L"web", {}));
  EXPECT_EQ(table.GetPointSavePeriod("\xB1\xC3"), 6);  // the name in code page 936

  table.SetOPClientIndex(L"O1", 3);
  table.SetOPClientIndex(L"Missing", 3);
  EXPECT_EQ(table.GetEntry(L"O1").opcClientIndex, 3);
  std::vector<DataPointEntry> list;
  table.GetOpcPointList(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].opcClientIndex, 0);

  table.ClearAllPointListExceptOPC();
  EXPECT_EQ(table.GetAllPointCount(), 0);
  EXPECT_EQ(table.GetModbusPointCount() + table.GetWebPointCount(), 0);
  EXPECT_EQ(table.GetOPCPointCount(), 1);
  EXPECT_EQ(table.GetEntry(L"W1").name, L"W1");  // the map stays for lookups
  table.ClearOPCList();
  EXPECT_EQ(table.GetOPCPointCount(), 0);

  table.Clear();
  EXPECT_EQ(table.GetEntry(L"W1").name, L"");
  table.AddEntry(Point(L"w1", L"web", {}));  // the lower-case names are gone too
  EXPECT_EQ(table.GetWebPointCount(), 1);
}

TEST_F(PointTableTest, LookupsRunWhileVirtualPointsChange) {
  CDataPointManager table;
  for (int i = 0; i < 200; ++i) table.AddEntry(Point(L"P" + std::to_wstring(i), L"modbus", {std::to_wstring(i)}));
  table.ParsePointlist();
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop) {
      if (table.GetEntry(L"P100").name != L"P100") ++misses;
      table.GetEntry(L"Flip");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    table.AddVPoint(L"Flip");
    table.RemoveVPoint(L"Flip");
  }
  stop = true;
  reader.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(table.GetAllPointCount(), 200);
}

}  // namespace
