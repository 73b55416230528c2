// The thread record of the assembly in unit01 on the live MySQL server.
#include <gtest/gtest.h>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/logic/logic_manager.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/logicengine/logic_project_fixture.h"
#include "tests/support/test_env.h"

namespace qorlogic {
namespace {

class LiveLogicAssemblyTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveLogicAssemblyTest() { m_db = "qorlogic_test_assembly"; }
};

TEST_F(LiveLogicAssemblyTest, TheThreadRecordListsTheVersionsOfItsStrategies) {
  platform::console::SetEnabled(false);
  CreateTables({"unit01"});
  CZAFTDataAccess access(nullptr);
  const testenv::ServerSettings& servers = testenv::Servers();
  access.Settings().host = servers.mysqlHost;
  access.Settings().user = servers.adminUser;
  access.Settings().password = servers.adminPassword;
  access.Settings().database = m_db;
  access.Settings().port = servers.mysqlPort;
  ASSERT_TRUE(access.ConnectDatabases(true, true));

  const std::string project = m_folder + "/qordb.s3db";
  logictest::BuildFile(project, settings::Install().projectKey,
                       "CREATE TABLE list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, "
                       "INorOut INTEGER, DllName TEXT, permit TEXT);");
  CLogicManager store(platform::text::Utf8ToWide(project), nullptr, {}, {});
  store.SetDataAccess(&access);
  CLogicDllThread thread(L"T1");
  CDLLObject first(&access);
  CDLLObject second(&access);
  first.SetDllName(L"a");
  first.m_version = L"1.0";
  second.SetDllName(L"b");
  second.m_version = L"2.1";
  thread.AddDll(&first);
  thread.AddDll(&second);

  ASSERT_TRUE(store.LoadDllThreadRelationship(&thread));
  EXPECT_EQ(AdminRows("select unitproperty02, unitproperty03 from " + m_db + ".unit01 where unitproperty01 = 'T1'"),
            (std::vector<std::vector<std::string>>{{"", "1.0|||2.1|||"}}));
  // An existing record keeps its run switch.
  Admin("update " + m_db + ".unit01 set unitproperty02 = '1' where unitproperty01 = 'T1'");
  second.m_version = L"2.2";
  ASSERT_TRUE(store.LoadDllThreadRelationship(&thread));
  EXPECT_EQ(AdminRows("select unitproperty02, unitproperty03 from " + m_db + ".unit01 where unitproperty01 = 'T1'"),
            (std::vector<std::vector<std::string>>{{"1", "1.0|||2.2|||"}}));
  platform::console::SetEnabled(true);
}

}  // namespace
}  // namespace qorlogic
