// The logic engine's core object on project files made by the sqlcipher tool: settings, local
// options, the point table and the add-point command.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "tests/logicengine/logic_project_fixture.h"

namespace {

using logictest::Row;
using qorlogic::DataEngineCore;
using qorlogic::DBConnectionSettings;
using qorlogic::ProjectDBConfig;

constexpr char kAdminPassword[] = "adm-secret.55";

class LogicEngineCoreTest : public logictest::LogicProjectTest {
 protected:
  void SetUp() override {
    LogicProjectTest::SetUp();
    platform::console::SetEnabled(true);
    WriteIni(std::string("adminpassword=") + kAdminPassword + "\nenginepassword=eng-secret.66\n");
  }
  std::wstring ProjectPath() const { return m_project.wstring(); }
  int ListPointRows() { return std::stoi(QueryProject("SELECT count(*) FROM list_point;")); }
};

TEST_F(LogicEngineCoreTest, SettingsComeFromTheLastProjectConfigRowThenTheIni) {
  BuildProject({}, "1, 'p', 0, 0, 1, '', 'first-host', 'pt', 'first_db', 'first', 1, 2, 3, 'x', 3307");
  // A second row: the last one wins; NULL texts leave the earlier values.
  ASSERT_EQ(QueryProject("INSERT INTO project_config VALUES (2, 'p', 0, 0, 1, '', NULL, 'pt2', 'db2', 'operator', "
                         "7, NULL, 9, 'x', 3308);"),
            "");
  WriteIni(std::string("adminpassword=") + kAdminPassword +
           "\nenginepassword=eng-secret.66\n[core]\nserver=10.1.1.1\n");

  testing::internal::CaptureStdout();
  DataEngineCore core(ProjectPath());
  const std::string out = testing::internal::GetCapturedStdout();
  const ProjectDBConfig& s = core.m_settings;
  EXPECT_EQ(s.host, "10.1.1.1") << "the ini's server replaces the project's host";
  EXPECT_EQ(s.projectText, "pt2");
  EXPECT_EQ(s.database, "zaftdata") << "defaultdb missing";
  EXPECT_EQ(s.user, "operator");
  EXPECT_EQ(s.password, "eng-secret.66") << "the engine password for any user but the administrator";
  EXPECT_EQ(s.value1, 7);
  EXPECT_EQ(s.value2, 0);
  EXPECT_EQ(s.value3, 9);
  EXPECT_EQ(s.port, 3308);
  EXPECT_EQ(s.redundancyHost, "");
  EXPECT_EQ(out.find("secret"), std::string::npos);

  DBConnectionSettings runtime;
  core.ReadProjectConfig(runtime, L"zaftdata_rt");
  EXPECT_EQ(runtime.host, "first-host");
  EXPECT_EQ(runtime.database, "zaftdata_rt");
  EXPECT_EQ(runtime.user, "operator");
  EXPECT_EQ(runtime.port, 3308);
  EXPECT_EQ(runtime.value1, 7);
  EXPECT_EQ(runtime.password, "");
}

TEST_F(LogicEngineCoreTest, EmptyIniAndProjectConfigGiveTheDefaults) {
  BuildProject({});
  DataEngineCore core(ProjectPath());
  EXPECT_EQ(core.m_settings.host, "127.0.0.1");
  EXPECT_EQ(core.m_settings.database, "zaftdata");
  EXPECT_EQ(core.m_settings.user, "root");
  EXPECT_EQ(core.m_settings.password, kAdminPassword);
  EXPECT_EQ(core.m_settings.port, 3306);

  DBConnectionSettings runtime;
  core.ReadProjectConfig(runtime, L"other");
  EXPECT_EQ(runtime.database, "zaftdata") << "no row read";

  DataEngineCore empty(L"");
  EXPECT_EQ(empty.m_settings.host, "localhost") << "no path, nothing read";
}

TEST_F(LogicEngineCoreTest, LocalOptionsAreFoundByTheirExactName) {
  BuildProject({}, "",
               {{"'it''s'", "'first'"},
                {"'it''s'", "CAST(X'B1C3' AS TEXT)"},
                {"'it''s'", "NULL"},
                {"'x'' or ''1''=''1'", "'never'"},
                {"'plain'", "'p'"}});
  DataEngineCore core(ProjectPath());
  EXPECT_EQ(core.ReadLocalConfig(L"it's"), L"泵") << "the last row with a content";
  EXPECT_EQ(core.ReadLocalConfig(L"plain"), L"p");
  EXPECT_EQ(core.ReadLocalConfig(L"absent"), L"");
  EXPECT_EQ(core.ReadLocalConfig(L"' or '1'='1"), L"");
}

TEST_F(LogicEngineCoreTest, SimulationModeServesEveryPointAsVirtual) {
  BuildProject({Row(1, "'m'", "modbus", {"1"}), Row(2, "'v'", "vpoint"), Row(3, "'w'", "web", {"3"})});
  DataEngineCore core(ProjectPath());
  ASSERT_TRUE(core.InitPointManager());
  EXPECT_EQ(core.m_pointManager->GetMemoryPointCount(), 3);
  std::map<std::wstring, qorlogic::DataPointEntry> map;
  core.m_pointManager->GetPointMap(map);
  ASSERT_EQ(map.size(), 3u);
  for (const auto& [name, entry] : map) EXPECT_EQ(entry.sourceType, L"vpoint");

  DataEngineCore site(ProjectPath());
  site.m_siteMode = 1;
  ASSERT_TRUE(site.InitPointManager());
  EXPECT_EQ(site.m_pointManager->GetModbusPointCount(), 1);
  EXPECT_EQ(site.m_pointManager->GetMemoryPointCount(), 1);
}

TEST_F(LogicEngineCoreTest, AddPointWritesOneRowReloadsAndRefusesTheNameAfterwards) {
  for (int siteMode : {1, 0}) {
    SCOPED_TRACE(siteMode);
    BuildProject({Row(4, "'m'", "modbus", {"1"}), Row(9, "'v'", "vpoint")});
    DataEngineCore core(ProjectPath());
    core.m_siteMode = siteMode;
    ASSERT_TRUE(core.InitPointManager());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(core.AddPointCommand(L"m", L"d"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recv Add Point Command (m) failed for this point exist.\r\n");
    EXPECT_EQ(ListPointRows(), 2);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(core.AddPointCommand(L"新点", L"描述"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recv Add Point Command (新点) act.\r\n");
    EXPECT_EQ(QueryProject("SELECT id, name, SourceType, Param11 FROM list_point WHERE id = 10;"),
              "10|新点|vpoint|2\n");
    EXPECT_EQ(core.m_pointManager->GetAllPointCount(), 3);
    EXPECT_TRUE(core.m_pointManager->GetPointExist(L"新点")) << "the reload parses again";
    EXPECT_EQ(core.m_pointManager->GetMemoryPointCount(), siteMode == 0 ? 3 : 2) << "no point in two lists";

    testing::internal::CaptureStdout();
    EXPECT_FALSE(core.AddPointCommand(L"新点", L"again"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ListPointRows(), 3);
  }
}

TEST_F(LogicEngineCoreTest, AddPointFailsWhenTheRowIsNotWrittenAndConcurrentAddsTakeTurns) {
  DataEngineCore missing((m_dir / "absent.s3db").wstring());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(missing.AddPointCommand(L"p", L"d"));
  testing::internal::GetCapturedStdout();

  BuildProject({Row(1, "'a'", "vpoint")});
  DataEngineCore core(ProjectPath());
  ASSERT_TRUE(core.InitPointManager());
  platform::console::SetEnabled(false);
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&core, &added, t] {
      for (int i = 0; i < 3; ++i) {
        // Every thread tries the same three names: each is added once.
        if (core.AddPointCommand(L"shared_" + std::to_wstring(i), L"t" + std::to_wstring(t))) ++added;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  platform::console::SetEnabled(true);
  EXPECT_EQ(added.load(), 3);
  EXPECT_EQ(QueryProject("SELECT count(*), count(DISTINCT id) FROM list_point;"), "4|4\n");
}

}  // namespace
