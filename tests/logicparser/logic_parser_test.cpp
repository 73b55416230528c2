// qorLogicParser: the description splitter, the JSON file form, and the real program in both modes,
// run through a symbolic link in a scratch folder (its program folder: qorcore.ini, importdll/).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/db/database_session.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicparser/logic_parser.h"
#include "platform/text/text.h"
#include "tests/support/mq_peers.h"
#include "tests/support/schema_tables.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace qorlogic::parser {
namespace {

namespace fs = std::filesystem;
using Records = std::vector<std::vector<std::wstring>>;

constexpr char kKey[] = "parser-key.31";

fs::path BuiltPlugin(const std::string& name) { return fs::path(QOR_TEST_PLUGIN_DIR) / (name + ".so"); }

std::string FileBytes(const fs::path& path) { return testcli::FileBytes(path.string()); }
using testcli::Hex;

TEST(LogicParserTextTest, DescriptionsSplitIntoRecords) {
  struct Case {
    std::wstring text;
    Records records;
  };
  const std::vector<Case> cases = {
      {L"in1/0/point/t/1$in2/5/const/r/0", {{L"in1", L"0", L"point", L"t", L"1"}, {L"in2", L"5", L"const", L"r", L"0"}}},
      {L"a/1/point/x/b/2/const/y/", {{L"a", L"1", L"point", L"x"}, {L"b", L"2", L"const", L"y"}}},
      {L"x/1$", {{L"x", L"1"}, {}}},
      {L"x//$$y", {{L"x", L"", L""}, {}, {L"y"}}},
      {L"$a/b/c/d/e", {{L"$a", L"b", L"c", L"d"}}},  // a leading '$' is an ordinary character
      {L"a/b/c", {}},
      {L"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitParamDescription(c.text), c.records) << platform::text::WideToUtf8(c.text);
}

TEST(LogicParserTextTest, JsonFilesAreStyledCodePage936WithCrLf) {
  Json::Value root(Json::objectValue);
  root["b"] = "描述";
  root["a"] = Json::Value(Json::arrayValue);
  root["c"] = "q\"\\u00e9\t";  // escapes of the text itself stay
  root["d"] = "\xF0\x9F\x98\x80";  // beyond the code page
  EXPECT_EQ(FormatJsonFile(root), "{\r\n   \"a\" : [],\r\n   \"b\" : \"" + platform::text::WideToCp936(L"描述") +
                                      "\",\r\n   \"c\" : \"q\\\"\\\\u00e9\\t\",\r\n   \"d\" : \"?\"\r\n}\r\n");
}

TEST(LogicParserTextTest, TheParserEditionOfTheDataAccessHasNoPublisher) {
  CZAFTDataAccess access(nullptr);
  access.SetParserEdition(true);
  EXPECT_TRUE(access.StartCommandQueue(true));
  EXPECT_EQ(access.GetPublisher(), nullptr);
  EXPECT_FALSE(access.WriteLog(L""));
  access.SetLogLevel(-1);
  EXPECT_TRUE(access.WriteLog(L"[x]dropped"));
}

// The program reached through a link in a scratch folder, which becomes its program folder.
class LogicParserProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testenv::ScratchDir("logic_parser");
    fs::create_symlink(QOR_PARSER_BINARY, m_dir / "qorLogicParser");
    WriteIni("");
  }
  void WriteIni(const std::string& text) { std::ofstream(m_dir / "qorcore.ini", std::ios::trunc) << text; }
  int Run(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {(m_dir / "qorLogicParser").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int code = mqtest::RunProgram(argv, 60000, &out);
    if (output) *output = out;
    return code;
  }
  // A project file whose store holds strategy "S1" (the doubling sample unless told) with two inputs.
  fs::path Project(const std::string& variant = "sample_double") {
    const fs::path project = m_dir / "qordb.s3db";
    fs::remove(project);
    const std::string script =
        "BEGIN;\nCREATE TABLE list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT, "
        "periodicity REAL, dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 TEXT, "
        "unitproperty03 TEXT, unitproperty04 TEXT, unitproperty05 TEXT);\n"
        "CREATE TABLE list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, INorOut INTEGER, "
        "DllName TEXT, permit TEXT);\n"
        "INSERT INTO list_dllstore VALUES (1, 'S1', '', '', 1, X'" +
        Hex(FileBytes(BuiltPlugin(variant))) +
        "', 1, '', '', 'sample', 'T1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('in', '4', 'const', '', 0, 'S1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('in2', 'qorlogic_parser_p', 'point', '', 0, 'S1', '');\n"
        "COMMIT;\n";
    const testcli::CliResult result = testcli::RunSqlcipher(project.string(), kKey, script);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    WriteIni(std::string("[install]\nprojectkey=") + kKey + "\nadminpassword=" + testenv::Servers().adminPassword +
             "\n");
    return project;
  }

  static std::string PointListJson() {
    return "{\r\n   \"data\" : {\r\n      \"pointList\" : [\r\n         {\r\n"
           "            \"pointDesccription\" : \"input\",\r\n            \"pointName\" : \"in\",\r\n"
           "            \"pointUnit\" : \"\"\r\n         }\r\n      ]\r\n   }\r\n}\r\n";
  }

  fs::path m_dir;
};

TEST_F(LogicParserProgramTest, DescribeWritesTheGoldenJson) {
  const fs::path json = m_dir / "out.json";
  std::string output;
  EXPECT_EQ(Run({BuiltPlugin("sample_double").string(), json.string()}, &output), 1) << output;
  // One line says what was found and where it went.
  EXPECT_EQ(output, "OK: " + BuiltPlugin("sample_double").string() +
                        ": strategy by \"sample author\", version \"1.0.2\", 1 input parameter(s); written to " +
                        json.string() + "\n");
  EXPECT_EQ(FileBytes(json),
            "{\r\n   \"data\" : {\r\n      \"author\" : \"sample author\",\r\n"
            "      \"description\" : \"multiplies its input\",\r\n      \"paramList\" : [\r\n         {\r\n"
            "            \"defaultValue\" : \"0\",\r\n            \"name\" : \"in\",\r\n"
            "            \"remark\" : \"input\",\r\n            \"type\" : \"point\",\r\n"
            "            \"typeModifiable\" : \"\"\r\n         }\r\n      ],\r\n"
            "      \"version\" : \"1.0.2\"\r\n   }\r\n}\r\n");

  // Without '$' the fields come four to a record, so the fifth is missing and written empty.
  // Five or more arguments describe with the first two.
  const fs::path second = m_dir / "second.json";
  EXPECT_EQ(Run({BuiltPlugin("sample_triple").string(), second.string(), "x", "y", "z"}), 1);
  EXPECT_NE(FileBytes(second).find("\"version\" : \"1.0.3\""), std::string::npos);
}

TEST_F(LogicParserProgramTest, ArgumentsAndFailuresEndInOrder) {
  std::string output;
  EXPECT_EQ(Run({}, &output), 255);
  EXPECT_EQ(output, "ERROR in lost param in command.\n");
  EXPECT_EQ(Run({"one"}), 255);
  // An empty first argument does nothing.
  EXPECT_EQ(Run({"", (m_dir / "empty.json").string()}, &output), 1);
  EXPECT_FALSE(fs::exists(m_dir / "empty.json"));
  // A library of an older interface is refused by the host; no file is written.
  EXPECT_EQ(Run({BuiltPlugin("sample_v22").string(), (m_dir / "old.json").string()}, &output), 1);
  EXPECT_FALSE(fs::exists(m_dir / "old.json"));
  EXPECT_NE(output.find("Logic Version Overdue!"), std::string::npos) << output;
  // A JSON file that cannot be created.
  EXPECT_EQ(Run({BuiltPlugin("sample_double").string(), (m_dir / "no" / "such.json").string()}, &output), 1);
  EXPECT_NE(output.find("Error: Save json file failed"), std::string::npos) << output;
  EXPECT_EQ(output.find("OK: "), std::string::npos) << output;
}

TEST_F(LogicParserProgramTest, AStrategyCallThatNeverReturnsEndsTheProgramAfterTheLimit) {
  std::ofstream(m_dir / "qorlogic.ini", std::ios::trunc) << "[testperiods]\nstrategycallms=300\n";
  const fs::path library = BuiltPlugin("sample_hang_describe");
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({library.string(), (m_dir / "hang.json").string()}, &output), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(output.find("Error: strategy (library " + library.string() + ") did not stop"), std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(m_dir / "hang.json"));
}

TEST_F(LogicParserProgramTest, RunModeWithoutADatabaseStillListsThePoints) {
  const fs::path project = Project();
  const fs::path json = m_dir / "run.json";
  std::string output;
  // Nothing listens on 127.0.0.9: the run goes on without data access.
  EXPECT_EQ(Run({project.string(), "S1", json.string(), "127.0.0.9"}, &output), 1);
  EXPECT_NE(output.find("Connect to DB: 127.0.0.9"), std::string::npos) << output;
  EXPECT_NE(output.find("Error: Connect database failed"), std::string::npos) << output;
  EXPECT_EQ(FileBytes(json), PointListJson());
  EXPECT_NE(output.find("Connect to DB: 127.0.0.9\n"), std::string::npos) << output;
  EXPECT_NE(output.find("OK: strategy S1 of " + project.string() + " names 1 point(s); written to " + json.string() +
                        "\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(FileBytes(m_dir / "importdll" / "S1"), FileBytes(BuiltPlugin("sample_double")));

  const fs::path none = m_dir / "none.json";
  EXPECT_EQ(Run({project.string(), "S2", none.string(), "127.0.0.9"}, &output), 1);
  EXPECT_NE(output.find("Error: Can not find the dll by name"), std::string::npos) << output;
  EXPECT_EQ(output.find("OK: "), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(none));
  // The parser keeps no error log.
  EXPECT_FALSE(fs::exists(m_dir / "log"));

  // A stored strategy of an older interface fails at its load, after the host's own message.
  const fs::path old = Project("sample_v22");
  EXPECT_EQ(Run({old.string(), "S1", none.string(), "127.0.0.9"}, &output), 1);
  const size_t overdue = output.find("Logic Version Overdue!");
  EXPECT_NE(overdue, std::string::npos) << output;
  EXPECT_NE(output.find("Error: Load Dll Failed", overdue), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(none));
}

class LiveLogicParserTest : public LogicParserProgramTest {};

TEST_F(LiveLogicParserTest, RunModeConnectsToTheDefaultOrTheGivenHost) {
  const testenv::ServerSettings& servers = testenv::Servers();
  ::CDatabaseSeesion admin;
  ASSERT_TRUE(admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort));
  CQueryResult rows;
  ASSERT_TRUE(admin.Query("select count(*) from information_schema.schemata where schema_name = 'zaftdata'", rows));
  ASSERT_TRUE(rows.Next());
  const bool built = rows.Text(0) == "0";
  if (built) {
    ASSERT_TRUE(admin.Execute("create database zaftdata default character set utf8"));
    ASSERT_TRUE(dbtest::CreateSchemaTables(admin, "zaftdata", {"realtimedata_input", "realtimedata_output"}));
  }
  const fs::path project = Project();
  std::string output;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1"}}) {
    const fs::path json = m_dir / "live.json";
    fs::remove(json);
    std::vector<std::string> args = {project.string(), "S1", json.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(Run(args, &output), 1);
    EXPECT_NE(output.find("Connect to DB: " + (extra.empty() ? std::string("localhost") : extra[0])),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    EXPECT_EQ(FileBytes(json), PointListJson());
  }
  // The password is never printed.
  EXPECT_EQ(output.find(servers.adminPassword), std::string::npos);
  if (built) admin.Execute("drop database if exists zaftdata");
}

}  // namespace
}  // namespace qorlogic::parser
