// The logic engine's connection settings from qorcore.ini, and its point source codes.
#include "logicengine/dataaccess/connection_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/data_point_entry.h"
#include "platform/text/text.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using qorlogic::ApplyCoreIni;
using qorlogic::ProjectDBConfig;

class LogicSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::InstallSettings install;
    install.adminUser = "root";
    install.adminPassword = "admin-secret-1";
    install.enginePassword = "engine-secret-2";
    settings::SetInstallSettingsForTesting(install);
    m_ini = (testenv::ScratchDir("logic_settings") / "qorcore.ini").string();
  }
  void TearDown() override { settings::ReloadInstallSettings(); }

  ProjectDBConfig Apply(const std::string& coreSection, const std::string& user = "root") {
    std::ofstream(m_ini, std::ios::trunc) << "[core]\n" << coreSection;
    ProjectDBConfig config;
    config.user = user;
    EXPECT_TRUE(ApplyCoreIni(config, m_ini));
    return config;
  }

  std::string m_ini;
};

TEST_F(LogicSettingsTest, CoreSectionValuesAndTheirFallbacks) {
  const struct {
    const char* section;
    const char* user;
    const char* host;
    const char* database;
    const char* password;
  } cases[] = {
      {"", "root", "127.0.0.1", "zaftdata", "admin-secret-1"},
      {"defaultdb=0\nserver=0\ndbpassword=0\n", "root", "127.0.0.1", "zaftdata", "0"},
      {"defaultdb=plant_db\nserver=10.0.0.7\ndbpassword=given\n", "root", "10.0.0.7", "plant_db", "given"},
      {"dbpassword=\n", "qorcore", "127.0.0.1", "zaftdata", "engine-secret-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    const ProjectDBConfig config = Apply(c.section, c.user);
    EXPECT_EQ(config.host, c.host);
    EXPECT_EQ(config.database, c.database);
    EXPECT_EQ(config.password, c.password);
    EXPECT_EQ(config.user, c.user);
    EXPECT_EQ(config.port, 3306);
  }
}

TEST_F(LogicSettingsTest, NothingIsWrittenBackAndLongValuesAreCut) {
  const std::string longHost(1500, 'h');
  const ProjectDBConfig config = Apply("server=" + longHost + "\n");
  EXPECT_EQ(config.host, std::string(1024, 'h'));
  std::ifstream in(m_ini);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "[core]\nserver=" + longHost + "\n");
}

TEST_F(LogicSettingsTest, MissingIniGivesTheDefaults) {
  ProjectDBConfig config;
  ASSERT_TRUE(ApplyCoreIni(config, m_ini + ".missing"));
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.database, "zaftdata");
  EXPECT_EQ(config.user, "root");
  EXPECT_EQ(config.password, "admin-secret-1");
  EXPECT_FALSE(fs::exists(m_ini + ".missing"));
}

TEST(LogicPointKindTest, ThirteenCodesFromTheWholeSourceTypeText) {
  const struct {
    const wchar_t* text;
    int code;
  } cases[] = {
      {L"simense300", 0},
      {L"simense1200", 0},
      {L"phoenix370", 0},
      {L"simense1200tcp", 6},
      {L"simense1200TCP", 6},
      {L"simense300tcp", 7},
      {L"simense300TCP", 7},
      {L"modbus", 1},
      {L"Modbus", 0},
      {L"bacnet", 2},
      {L"vpoint", 3},
      {L"dateTime", 3},
      {L"protocol104", 4},
      {L"DB-MySQL", 5},
      {L"DB-SQLSERVER", 13},
      {L"DB-SQLITE", 11},
      {L"DanfossFCProtocol", 8},
      {L"CO3P", 12},
      {L"web", 14},
      {L"WEB", 14},
      {L"Web", 0},
      {L"", 0},
      {L"OPC", 0},
      {L"vpoint ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.text));
    EXPECT_EQ(static_cast<int>(qorlogic::SourceTypeFromText(c.text)), c.code);
  }
}

}  // namespace
