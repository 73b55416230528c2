#include "common/project/sqlite_access.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "common/point/data_point_manager.h"
#include "common/point/parse_string_param3.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/common/project/project_file_fixture.h"
#include "tests/common/project/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

constexpr char kKey[] = "access-key.0815";
constexpr int kRow = 100;
constexpr int kDone = 101;
constexpr int kSqliteError = 1;

// The display and library tables as the configuration tools create them.
constexpr char kDisplaySchema[] =
    "CREATE TABLE list_page (id INTEGER, bgcolor1 INTEGER, bgcolor2 INTEGER, bgimg INTEGER, pagetype TEXT, "
    "name TEXT, showOrder INTEGER, width INTEGER, hight INTEGER, groupid INTEGER, xposition INTEGER, "
    "yposition INTEGER);\n"
    "CREATE TABLE project_config (ProjectID INTEGER, ProjectName TEXT, ScreenWidth INTEGER, ScreenHeight "
    "INTEGER, Version INTEGER, XupTime TEXT, HostIP TEXT, RealTimeDBName TEXT, UserName TEXT, port INTEGER);\n"
    "CREATE TABLE list_pagegroup (id INTEGER, name TEXT);\n"
    "CREATE TABLE page_contain_elements (elementid INTEGER, elementName TEXT, elementtype INTEGER, x INTEGER, "
    "y INTEGER, width INTEGER, hight INTEGER, DataComId TEXT, layer INTEGER, pageid INTEGER, rotateAngle "
    "INTEGER, link INTEGER, showString TEXT, elementSubType INTEGER, pictureid INTEGER);\n"
    "CREATE TABLE event (pageid INTEGER, id INTEGER, event_content TEXT, bind_content TEXT);\n"
    "CREATE TABLE list_line (pageid INTEGER, id INTEGER, innerColor INTEGER, outerColor INTEGER, PointList "
    "TEXT, pipeWidth INTEGER, layer INTEGER);\n"
    "CREATE TABLE list_text (id INTEGER, pageid INTEGER, initialvalue TEXT, xpos INTEGER, ypos INTEGER, width "
    "INTEGER, height INTEGER, size INTEGER, color INTEGER, font TEXT, dataComId TEXT, showMode INTEGER, "
    "transparence DOUBLE, borderType INTEGER, border_color INTEGER, layer INTEGER, align INTEGER);\n"
    "CREATE TABLE list_graphic (pageid INTEGER, id INTEGER, type INTEGER, pointlist TEXT, fillcolor INTEGER, "
    "linecolor INTEGER, linewidth INTEGER, linestyle INTEGER, forwardpageid INTEGER, transparence DOUBLE, "
    "textbordet INTEGER, layer INTEGER);\n"
    "CREATE TABLE list_dashboard (pageid INTEGER, id INTEGER, pointname TEXT);\n"
    "CREATE TABLE lib_image (ID INTEGER, name TEXT, specy TEXT, imagebinary BLOB, filetype TEXT, remark TEXT, "
    "issystemimage INTEGER);\n"
    "CREATE TABLE lib_image_animation (ID INTEGER, name TEXT, specy TEXT, imagebinary BLOB, filetype TEXT, "
    "remark TEXT, issystemimage INTEGER);\n"
    "CREATE TABLE lib_animation (id INTEGER, name TEXT, animationlist TEXT);\n";

class SqliteAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    m_dir = testenv::ScratchDir("sqlite_access_" + name);
    ASSERT_EQ(m_dir.string().find("4db"), std::string::npos) << m_dir;
    platform::files::SetProgramFolderForTesting(m_dir.string());
  }
  void TearDown() override {
    platform::files::SetProgramFolderForTesting("");
    settings::ReloadInstallSettings();
    CParseStringParam3::DestoryInstance();
  }

  std::string Cli(const std::filesystem::path& db, const std::string& key, const std::string& script) {
    const testcli::CliResult result = testcli::RunSqlcipher(db.string(), key, script);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  std::filesystem::path m_dir;
};

TEST_F(SqliteAccessTest, ToolReadsBackWhatTheWritersWrote) {
  const auto path = m_dir / "display.s3db";
  Cli(path, kKey, std::string(kDisplaySchema) + testproject::ListPointSchemaSql());
  const std::string quoted = "it's \xB1\xC3";  // a quote and code page 936 bytes, stored as given
  const unsigned char image[] = {0x00, 0xFF, 0x27, 0x10};
  {
    CSqliteAcess db(path.string(), kKey);
    ASSERT_TRUE(db.GetOpenState());
    EXPECT_EQ(db.InsertRecordToPage("main", 10, 20, 30, 1, quoted, 2, 99, 800, 600, 4, 5, 6), 0);
    EXPECT_EQ(db.InsertRecordToProjectConfig(3, "Site", 1920, 1080, 24, "2024-01-02 03:04:05"), 0);
    EXPECT_EQ(db.UpdateProjectConfig(4, quoted, 1280, 720, 25, "2024-02-03"), 0);
    EXPECT_EQ(db.InsertRecordToContainElements(11, "pump", 2, 3, 4, 5, 6, "P1", 7, 1, 90, 8, "show", 12, 13), 0);
    EXPECT_EQ(db.InsertRecordToEvent(1, 2, "a;b", quoted), 0);
    EXPECT_EQ(db.InsertRecordToLine(1, 3, 255, 128, "P1,P2", 2, 9), 0);
    EXPECT_EQ(db.InsertRecordToText(4, 1, "init", 1, 2, 3, 4, 12, 65280, "Arial", "P3", 1, 0.456, 2, 7, 8, 1), 0);
    EXPECT_EQ(db.InsertRecordToGraphics(5, 1, 2, 3, 4, 5, 6, "P4", 2, 0.333, 1, 3), 0);
    std::array<std::string, CSqliteAcess::kOpcPointTextCount> params;
    for (size_t i = 0; i < params.size(); ++i) params[i] = "t" + std::to_string(i + 1);
    params[10] = "2";  // Param11: the store cycle column
    EXPECT_EQ(db.InsertRecordToOPCPoint(7, 0, "New'Point", "vpoint", 0, quoted, "", 1.5, 2.25, -3.5, 4.75, params,
                                        16, 17, 18),
              0);
    std::array<std::string, CSqliteAcess::kLogicPointTextCount> logic;
    for (size_t i = 0; i < logic.size(); ++i) logic[i] = "l" + std::to_string(i);
    EXPECT_EQ(db.InsertRecordToLogicPoint(1, logic), 0);
    std::array<std::string, CSqliteAcess::kAlarmPointTextCount> alarm;
    for (size_t i = 0; i < alarm.size(); ++i) alarm[i] = "a" + std::to_string(i);
    EXPECT_EQ(db.InsertRecordToAlarmPoint(2, alarm), 0);
    EXPECT_EQ(db.InsertRecordToPageGroup(1, quoted), 0);
    EXPECT_EQ(db.InsertRecordToListDashBoard(1, 2, "P5"), 0);
    EXPECT_EQ(db.InsertRecordToLibAnimation(1, "spin", "1,2,3"), 0);
    EXPECT_EQ(db.InsertRecordIntoLibImage(1, "pump.png", "pump", image, "png", quoted, 1, sizeof(image)), 0);
    EXPECT_EQ(db.InsertRecordIntoLibImageAnimation(2, "fan.gif", "fan", image, "gif", "", 0, 2), 0);
  }

  const std::string out =
      Cli(path, kKey,
          "SELECT * FROM list_page;\n"
          "SELECT * FROM project_config;\n"
          "SELECT * FROM page_contain_elements;\n"
          "SELECT * FROM event;\n"
          "SELECT * FROM list_line;\n"
          "SELECT * FROM list_text;\n"
          "SELECT * FROM list_graphic;\n"
          "SELECT id, type, name, SourceType, R_W, ch_description, unit, high, highhigh, low, lowlow, Param1, "
          "Param11, Param12, Param14, Param15, Param16, Param17, Param18 FROM list_point WHERE id = 7;\n"
          "SELECT type, name, SubType, Param1, Param30, ch_description FROM list_point WHERE type = 1;\n"
          "SELECT type, name, SubType, Param20, ch_description, Param21 FROM list_point WHERE type = 2;\n"
          "SELECT * FROM list_pagegroup;\n"
          "SELECT * FROM list_dashboard;\n"
          "SELECT * FROM lib_animation;\n"
          "SELECT ID, name, specy, hex(imagebinary), filetype, remark, issystemimage FROM lib_image;\n"
          "SELECT ID, hex(imagebinary) FROM lib_image_animation;\n");
  EXPECT_EQ(out,
            "1|10|20|30|main|" + quoted + "|2|800|600|4|5|6\n"
            "4|" + quoted + "|1280|720|25|2024-02-03|localhost|zaftdata|root|3306\n"
            "11|pump|2|3|4|5|6|P1|7|1|90|8|show|13|12\n"
            "1|2|a;b|" + quoted + "\n"
            "1|3|255|128|P1,P2|2|9\n"
            "4|1|init|1|2|3|4|12|65280|Arial|P3|1|0.46|2|7|8|1\n"
            "1|5|2|P4|6|3|5|4|2|0.33|1|3\n"
            "7|0|New'Point|vpoint|0|" + quoted + "||1.5|2.25|-3.5|4.75|t1|2|NULL|NULL|t15|16|17|18\n"
            "1|l0|l1|l2|l31|l32\n"
            "2|a0|a1|a21|a22|NULL\n"
            "1|" + quoted + "\n"
            "1|2|P5\n"
            "1|spin|1,2,3\n"
            "1|pump.png|pump|00FF2710|png|" + quoted + "|1\n"
            "2|00FF\n");

  // The point the writer added loads like any other, with its store cycle.
  settings::InstallSettings install;
  install.projectKey = kKey;
  settings::SetInstallSettingsForTesting(install);
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(path.string()));
  table.Init({});
  EXPECT_EQ(table.GetMemoryPointCount(), 1);
  const DataPointEntry added = table.GetEntry(L"New'Point");
  EXPECT_EQ(added.sourceType, L"vpoint");
  EXPECT_EQ(added.storeCycle, 2);
  EXPECT_EQ(added.param1, L"t1");
}

TEST_F(SqliteAccessTest, WritersReportFailures) {
  const auto path = m_dir / "empty.s3db";
  CSqliteAcess db(path.string(), kKey);
  ASSERT_TRUE(db.GetOpenState());
  EXPECT_EQ(db.InsertRecordToPageGroup(1, "x"), kSqliteError);  // no such table
  const unsigned char image[] = {1, 2};
  // An image statement that cannot be prepared writes nothing and yields 0.
  EXPECT_EQ(db.InsertRecordIntoLibImage(1, "a", "b", image, "png", "", 0, 2), 0);
  EXPECT_EQ(db.GetDataSet(), nullptr);
}

TEST_F(SqliteAccessTest, CreateTableMakesThePlantTablesAndReportsExistingOnes) {
  const auto path = m_dir / "plant.s3db";
  {
    CSqliteAcess db(path.string(), kKey);
    testing::internal::CaptureStdout();
    EXPECT_EQ(db.CreateTable("unused"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_EQ(Cli(path, kKey,
                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence';\n"
                "PRAGMA table_info(tanklib);\n"
                "PRAGMA table_info(chiller_plant_room_load_define);\n"),
            "25\n"
            "0|tankid|INTEGER|0|NULL|1\n"
            "1|type|INTEGER|0|NULL|0\n"
            "2|brand|char(30,0)|0|NULL|0\n"
            "3|volumn|DOUBLE|0|NULL|0\n"
            "4|capacity|DOUBLE|0|NULL|0\n"
            "5|modelname|char(128,0)|0|NULL|0\n"
            "0|Time_|char(50, 0)|0|NULL|1\n"
            "1|CoolingLoad|DOUBLE|0|NULL|0\n"
            "2|HeatingLoad|DOUBLE|0|NULL|0\n"
            "3|Total_Flow|DOUBLE|0|NULL|0\n"
            "4|Total_T_Supply|DOUBLE|0|NULL|0\n"
            "5|Total_T_Return|DOUBLE|0|NULL|0\n"
            "6|OF_CPR_ID|INTEGER|0|NULL|0\n"
            "7|Tdry|DOUBLE|0|NULL|0\n"
            "8|Twet|DOUBLE|0|NULL|0\n"
            "9|electricprice|DOUBLE|0|NULL|0\n"
            "10|defaut1|DOUBLE|0|NULL|0\n"
            "11|coolingload1|DOUBLE|0|NULL|0\n"
            "12|coolingload2|DOUBLE|0|NULL|0\n"
            "13|coolingload3|DOUBLE|0|NULL|0\n"
            "14|coolingload4|DOUBLE|0|NULL|0\n");
  // Column counts of every table, in creation order, as a checksum of the definitions.
  const char* tables[] = {"project", "chillerplantroom", "room_contain_chiller", "room_contain_coolingtower",
                          "room_contain_pump", "room_contain_terminal", "room_contain_corner", "room_contain_pipe",
                          "room_contain_valve", "chiller_model", "pump_model", "coolingtower_model",
                          "waternet_model", "watersoil_model", "chillerlib", "pumplib", "coolingtowerlib", "hxlib",
                          "pipelib", "cornerlib", "terminallib", "valvelib", "tanklib", "watersoillib",
                          "chiller_plant_room_load_define"};
  std::string script;
  for (const char* table : tables) script += std::string("SELECT '#';\nPRAGMA table_info(") + table + ");\n";
  const std::string info = Cli(path, kKey, script);
  std::string counts;
  int count = -1;
  for (size_t at = 0; at < info.size();) {
    const size_t end = info.find('\n', at);
    if (info.compare(at, end - at, "#") == 0) {
      if (count >= 0) counts += std::to_string(count) + ",";
      count = 0;
    } else {
      ++count;
    }
    at = end + 1;
  }
  counts += std::to_string(count);
  EXPECT_EQ(counts, "9,48,16,14,14,8,5,11,10,6,6,6,5,6,19,8,11,9,3,3,2,3,6,24,15");
  EXPECT_EQ(Cli(path, kKey, "SELECT sql FROM sqlite_master WHERE name = 'pipelib';"),
            "CREATE TABLE [pipelib]([PipeID] INTEGER PRIMARY KEY,[Diameter] DOUBLE,[Material] INTEGER)\n");

  CSqliteAcess again(path.string(), kKey);
  testing::internal::CaptureStdout();
  EXPECT_EQ(again.CreateTable(""), kSqliteError);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t at = out.find("Create table failed with error code: 1, wrong reasons:table "); at != std::string::npos;
       at = out.find("Create table failed with error code: 1, wrong reasons:table ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 25u) << out;
  EXPECT_NE(out.find("wrong reasons:table [project] already exists\n"), std::string::npos) << out;
}

TEST_F(SqliteAccessTest, DeleteAllUsefulTablesEmptiesWhatExists) {
  const auto path = m_dir / "partial.s3db";
  std::string script;
  for (const char* table : {"list_pagegroup", "list_page", "page_contain_elements", "event", "list_line",
                            "list_text", "list_graphic", "list_point"}) {
    script += std::string("CREATE TABLE ") + table + " (a);\nINSERT INTO " + table + " VALUES (1);\n";
  }
  Cli(path, kKey, script);
  {
    CSqliteAcess db(path.string(), kKey);
    EXPECT_EQ(db.DeleteAllUsefulTables(), kSqliteError);  // list_dashboard is missing
  }
  EXPECT_EQ(Cli(path, kKey,
                "SELECT (SELECT count(*) FROM list_pagegroup) + (SELECT count(*) FROM list_page) + "
                "(SELECT count(*) FROM page_contain_elements) + (SELECT count(*) FROM event) + "
                "(SELECT count(*) FROM list_line) + (SELECT count(*) FROM list_text) + "
                "(SELECT count(*) FROM list_graphic) + (SELECT count(*) FROM list_point);"),
            "0\n");
}

TEST_F(SqliteAccessTest, KeyIsAppliedByPath) {
  struct Case {
    const char* folder;
    const char* key;
    bool encrypted;
  };
  const Case cases[] = {
      {"keyed", kKey, true},
      {"plain4db", kKey, false},  // the marker in a folder name is enough
      {"PLAIN.4DB", kKey, false},  // in any letter case, as in a file copied from Windows
      {"nokey", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::filesystem::create_directories(m_dir / c.folder);
    const auto path = m_dir / c.folder / "project.s3db";
    {
      CSqliteAcess db(path.string(), c.key);
      ASSERT_TRUE(db.GetOpenState());
      EXPECT_EQ(db.SqlExe("CREATE TABLE t (a); INSERT INTO t VALUES ('x');"), 0);
    }
    const testcli::CliResult plain = testcli::RunSqlcipher(path.string(), "", "SELECT a FROM t;");
    if (c.encrypted) {
      EXPECT_NE(plain.output.find("file is encrypted or is not a database"), std::string::npos) << plain.output;
      EXPECT_EQ(Cli(path, kKey, "SELECT a FROM t;"), "x\n");
    } else {
      EXPECT_EQ(plain.output, "x\n");
    }
  }
}

TEST_F(SqliteAccessTest, OpenStateAndStatements) {
  testing::internal::CaptureStderr();
  CSqliteAcess db((m_dir / "missing" / "x.s3db").string(), kKey);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open database: unable to open database file");
  EXPECT_FALSE(db.GetOpenState());
  EXPECT_NE(db.SqlQuery("SELECT 1;"), 0);
  EXPECT_NE(db.SqlStep(), kRow);

  const auto path = m_dir / "rows.s3db";
  Cli(path, kKey, "CREATE TABLE t (n INTEGER, s TEXT, r DOUBLE, b BLOB); INSERT INTO t VALUES (1, 'one', 1.5, "
                  "X'0102'); INSERT INTO t VALUES (2, NULL, NULL, NULL);");
  EXPECT_EQ(db.OpenDataBase(path.string(), kKey), 0);
  EXPECT_TRUE(db.GetOpenState());
  ASSERT_EQ(db.SqlQuery("SELECT n FROM t;"), 0);
  // A second query replaces the first without finalising by hand.
  ASSERT_EQ(db.SqlQuery("SELECT n, s, r, b FROM t ORDER BY n;"), 0);
  EXPECT_EQ(db.getColumn_Count(), 4);
  ASSERT_EQ(db.SqlStep(), kRow);
  EXPECT_EQ(db.getColumn_Int(0), 1);
  EXPECT_STREQ(db.getColumn_Text(1), "one");
  EXPECT_EQ(db.getColumn_Double(2), 1.5);
  ASSERT_EQ(db.getColumn_Bytes(3), 2);
  EXPECT_EQ(static_cast<const unsigned char*>(db.getColumn_Blob(3))[1], 2);
  ASSERT_EQ(db.SqlNext(), kRow);
  EXPECT_EQ(db.getColumn_Text(1), nullptr);
  EXPECT_TRUE(db.IsColumnNull(1));
  EXPECT_EQ(db.SqlStep(), kDone);
  EXPECT_EQ(db.SqlFinalize(), 0);
  EXPECT_EQ(db.SqlFinalize(), 0);  // nothing left to finalise

  testing::internal::CaptureStdout();
  EXPECT_EQ(db.SqlExe("SELECT * FROM nowhere;"), kSqliteError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Execute sql failed with error code: 1, wrong reasonsno such table: nowhere\n");

  EXPECT_EQ(db.BeginTransaction(), 0);
  EXPECT_EQ(db.SqlExe("INSERT INTO t (n) VALUES (3);"), 0);
  EXPECT_EQ(db.RollbackTransaction(), 0);
  EXPECT_EQ(db.BeginTransaction(), 0);
  EXPECT_EQ(db.SqlExe("INSERT INTO t (n) VALUES (4);"), 0);
  EXPECT_EQ(db.CommitTransaction(), 0);
  EXPECT_EQ(Cli(path, kKey, "SELECT group_concat(n) FROM t;"), "1,2,4\n");

  EXPECT_EQ(db.CloseDataBase(), 0);
  EXPECT_TRUE(db.GetOpenState());  // the flag tells that an open once succeeded
  EXPECT_EQ(db.GetDB(), nullptr);
  EXPECT_NE(db.SqlQuery("SELECT 1;"), 0);
}

TEST_F(SqliteAccessTest, LeavesTheProcessLocaleAlone) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  {
    CSqliteAcess db((m_dir / "l.s3db").string(), "");
    EXPECT_EQ(db.GetLocale(), before);
  }
  EXPECT_EQ(std::string(std::setlocale(LC_CTYPE, nullptr)), before);
}

}  // namespace
