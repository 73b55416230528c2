// qorcore with OPC points, against the simulated OPC DA bridge on a free port and the live
// MariaDB, Redis and RabbitMQ servers: item values reach realtimedata_input and Redis, the status
// point moves in unit01, a realtimedata_output row reaches its item, and values resume after the
// bridge restarts.
#include <gtest/gtest.h>

#include <string>

#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/support/core_installation.h"

namespace {

constexpr char kDatabase[] = "qore2e_opc";
constexpr char kProjectKey[] = "e2e.opc-key.4";
constexpr char kToken[] = "e2e-opc-token";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 30000;
// The live settings are read again once a minute.
constexpr int kSettingsMs = 75000;

using e2e::WaitUntil;

e2e::ProjectPoint Opc(const std::string& name, const std::string& item, const std::string& type) {
  return {name, "OPC", {{1, item}, {2, type}, {3, opcsim::kProgId}}, 1};
}

Json::Value Items(int level) {
  Json::Value items;
  items["plant.level"] = opcsim::Item(VT_I4, level);
  items["plant.temp"] = opcsim::Item(VT_R8, 21.5);
  items["plant.setpoint"] = opcsim::Item(VT_I4, 0);
  return items;
}

class LiveQorcoreOpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_sim.Start(m_install.Folder(), "e2e", opcsim::Config(kToken, Items(42)))) << m_sim.Error();
    m_install.WriteIni("opcstepms=200\nopcinitpausems=200\nopcminutesteps=5\n",
                       "[opcda]\nbridgeport=" + std::to_string(m_sim.Port()) + "\nbridgetoken=" + kToken +
                           "\ncalltimeoutms=2000\n");
  }

  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
  }

  std::optional<std::string> InputValue(const std::string& point) { return m_install.InputValue(point); }
  std::optional<std::string> Unit01(const std::string& key) { return m_install.Unit01(key); }
  bool SetUnit01(const std::string& key, const std::string& value) { return m_install.SetUnit01(key, value); }
  static bool RedisHolds(const std::string& point, const std::string& value) {
    return e2e::CCoreInstallation::RedisHolds(point, value);
  }

  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_opc", kDatabase, kProjectKey};
  e2e::CAdminSession& m_db = m_install.Db();
  CBridgeSim m_sim;
};

TEST_F(LiveQorcoreOpcTest, ReadsItemsWritesOutputsAndResumesAfterABridgeRestart) {
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {Opc("e2e_opc_level", "plant.level", "VT_I4"), Opc("e2e_opc_temp", "plant.temp", "VT_R8"),
                         Opc("e2e_opc_setpoint", "plant.setpoint", "VT_I4")});
  ASSERT_TRUE(m_install.Start({}, kStartMs));

  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_level") == "42"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_temp") == "21.5"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_opc_level", "42"); }, kValueMs));
  const std::optional<std::string> firstStamp = Unit01("time_update_opc0");
  ASSERT_TRUE(firstStamp.has_value());
  EXPECT_TRUE(WaitUntil([&] { return Unit01("time_update_opc0") != firstStamp; }, kValueMs));

  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_opc_setpoint', '77')"));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_setpoint") == "77"; }, 30000));
  EXPECT_FALSE(m_sim.Calls("IOPCAsyncIO2.Write").empty());

  // Reconnect whenever no data came for 0 minutes: once the engine has read the setting, its next
  // keeper period after the restart brings the server back with its group and items (with the
  // default of 30 minutes it would stay away far longer than the wait).
  ASSERT_TRUE(SetUnit01("opcreconnect", "0"));
  const int port = m_sim.Port();
  m_sim.Stop();
  ASSERT_TRUE(m_sim.Start(m_install.Folder(), "e2e2", opcsim::Config(kToken, Items(43)), "127.0.0.1", port)) << m_sim.Error();
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_opc_level") == "43"; }, kSettingsMs + kValueMs));

  EXPECT_EQ(m_install.Stop(kStopMs), 0);
}

}  // namespace
