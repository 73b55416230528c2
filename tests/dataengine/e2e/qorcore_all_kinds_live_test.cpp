// qorcore with one project file holding a point of every source kind, each on the peer or simulator
// its own tests use: virtual points, Modbus TCP and RTU (pymodbus, RTU over a socat pty pair), CO3P
// and FC (their simulators), IEC 104 (the station simulator on 127.0.104.2:2404), BACnet (node-bacnet
// on 127.0.0.3:47808, ours on 127.0.0.2), MySQL and SQL Server sources (the live server, the latter
// through MariaDB's ODBC driver), a SQLite file, the REST subscription service and the OPC DA bridge
// simulator. The engines start in their fixed order, every kind's values and status points reach
// realtimedata_input, a warning is packed for the DTU engine (DTUType 4), and SIGTERM stops the
// program in an orderly way, closing the peers' links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dataengine/fieldbus/bacnet/bacnet_peer.h"
#include "tests/dataengine/fieldbus/iec104_station.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/pty_pair.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/dataengine/opc/bridge_sim.h"
#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/dataengine/web/rest_service_peer.h"
#include "tests/support/core_installation.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

constexpr char kDatabase[] = "qore2e_allkinds";
constexpr char kSourceDb[] = "qore2e_allkinds_src";
constexpr char kProjectKey[] = "e2e.allkinds-key.4";
constexpr char kToken[] = "e2e-allkinds-token";
constexpr int kValueMs = 30000;
constexpr int kStopMs = 40000;

// The engines' start lines, in the order the manager creates them; the OPC engines come after.
const char* const kInitLines[] = {
    "INFO : Init Modbus...",          "INFO : Init FCbus...",
    "INFO : Init Bacnet Engine...",   "INFO : Init Protocol-104 Engine...",
    "INFO : Init Web Engine...",      "INFO : Init MySQL-Data Engine...",
    "INFO : Init SqlServer-Data Engine...", "INFO : Init Sqlite-Data Engine...",
    "INFO : Init CO3P Engine...",     "INFO : Init Memory Engine...",
    "INFO : Init Diagnose Engine...", "INFO : Init OPC Engine...",
};

class LiveQorcoreAllKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed ports: the project-file listener, the IEC 104 station and BACnet/IP.
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    std::string why;
    ASSERT_TRUE(bacnettest::BacnetPortIsFree(why)) << why;
    ASSERT_TRUE(m_core.Db().Connected());
    ASSERT_TRUE(m_core.Db().Execute(std::string("DROP DATABASE IF EXISTS ") + kSourceDb));
  }
  void TearDown() override {
    if (HasFailure()) m_core.PrintOutput();
    m_core.Db().Execute(std::string("DROP DATABASE IF EXISTS ") + kSourceDb);
  }
  bool Admin(const std::string& sql) { return m_core.Db().Execute(sql); }

  e2e::CCoreInstallation m_core{QORCORE_BINARY, "e2e_allkinds", kDatabase, kProjectKey};
};

TEST_F(LiveQorcoreAllKindsTest, EveryKindStartsInOrderDeliversValuesAndStops) {
  const testenv::ServerSettings& s = testenv::Servers();
  const std::filesystem::path& folder = m_core.Folder();

  // Modbus TCP, and the same map as RTU on COM3.
  std::filesystem::create_directories(folder / "line");
  serialtest::PtyPair line((folder / "line").string());
  ASSERT_TRUE(line.Start());
  modbustest::ModbusPeer modbus("allkinds");
  modbus.SetSerialDevice(line.EndB());
  ASSERT_TRUE(modbus.Start()) << modbus.Output();
  const std::string modbusHost = "127.0.0.1/" + std::to_string(modbus.Port());
  // CO3P and FC.
  simtest::SimPeer co3p("co3p_peer.py", "allkinds_co3p");
  co3p.SetScript(R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0]}})");
  ASSERT_TRUE(co3p.Start()) << co3p.Output();
  simtest::SimPeer fc("fcbus_peer.py", "allkinds_fc");
  fc.SetScript(R"({"1": {"value": 500}})");
  ASSERT_TRUE(fc.Start()) << fc.Output();
  // IEC 104.
  iec104test::Station station("iec104_station.py", {"--address", "127.0.104.2", "--port", "2404", "--points", "500:21.5"});
  ASSERT_EQ(station.Port(), 2404) << station.Transcript();
  // BACnet.
  bacnettest::BacnetDevicePeer device;
  ASSERT_TRUE(device.Start("127.0.0.3", 47808, 1234, 1476, "127.255.255.255")) << device.Output();
  // The REST subscription service.
  RestServicePeer web;
  ASSERT_TRUE(web.Start("op", "pw"));
  Json::Value webValues;
  webValues["i1"] = 12.5;
  web.Control("values", webValues);
  // OPC DA.
  CBridgeSim opc;
  Json::Value items;
  items["plant.level"] = opcsim::Item(VT_I4, 42);
  ASSERT_TRUE(opc.Start(folder, "allkinds", opcsim::Config(kToken, items))) << opc.Error();
  // The MySQL and SQL Server sources read a database of their own; SQLite a file.
  ASSERT_TRUE(Admin(std::string("CREATE DATABASE ") + kSourceDb + " DEFAULT CHARACTER SET utf8"));
  ASSERT_TRUE(Admin(std::string("CREATE TABLE ") + kSourceDb + ".names (id INT, name VARCHAR(64), value VARCHAR(64))"));
  ASSERT_TRUE(Admin(std::string("INSERT INTO ") + kSourceDb + ".names VALUES (1, 'my', '31.5'), (2, 'ss', '41')"));
  const std::string sqlitePath = (folder / "source.s3db").string();
  ASSERT_EQ(testcli::RunSqlcipher(sqlitePath, "", "create table vals (k text, v text); insert into vals values ('a','51');")
                .exitCode,
            0);

  // Settings the engines read at start: BACnet reads every second; records go to the DTU engine.
  ASSERT_TRUE(m_core.BuildDatabase());
  ASSERT_TRUE(m_core.SetUnit01("readinterval", "1"));
  ASSERT_TRUE(m_core.SetUnit01("DTUType", "4"));

  auto db = [&](const std::string& name, const std::string& kind, const std::string& row) {
    return e2e::ProjectPoint{name, kind,
                             {{1, row}, {3, s.mysqlHost}, {4, s.adminUser}, {5, s.adminPassword},
                              {6, std::to_string(s.mysqlPort)}, {7, "names"}, {8, kSourceDb}, {9, "0"}},
                             1};
  };
  const std::string webServer = "127.0.0.1:" + std::to_string(web.Port());
  e2e::BuildProjectFile(
      m_core.ProjectFile(), kProjectKey, kDatabase,
      {{"e2e_all_vp", "vpoint", {{1, "7"}, {2, "VT_I4"}}, 1},
       {"e2e_all_mb", "modbus", {{1, "1"}, {2, "1"}, {3, "3"}, {5, modbusHost}, {6, "1"}}, 1},
       {"e2e_all_rtu", "modbus", {{1, "1"}, {2, "2"}, {3, "3"}, {5, "3/9600/N"}, {6, "1"}}, 1},
       {"e2e_all_co3p", "CO3P",
        {{1, "127.0.0.1/" + std::to_string(co3p.Port())}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}, {6, "3.2"}, {7, "5.1"}}},
       {"e2e_all_fc", "DanfossFCProtocol", {{1, "127.0.0.1"}, {2, std::to_string(fc.Port())}, {3, "1"}}, 1},
       {"e2e_all_104", "protocol104", {{1, "127.0.104.2"}, {3, "6"}, {4, "500"}, {5, "0"}}},
       {"e2e_all_bn", "bacnet", {{1, "1234"}, {2, "AI"}, {3, "1"}}, 1},
       db("e2e_all_my", "DB-MySQL", "my"),
       db("e2e_all_ss", "DB-SQLSERVER", "ss"),
       {"e2e_all_sq", "DB-SQLITE", {{1, sqlitePath}, {3, "vals"}, {4, "k"}, {5, "v"}, {6, "a"}, {7, "1"}}},
       {"e2e_all_web", "web", {{1, "i1"}, {2, "g1"}, {3, webServer}, {5, "op"}, {6, "pw"}}},
       {"e2e_all_opc", "OPC", {{1, "plant.level"}, {2, "VT_I4"}, {3, opcsim::kProgId}}, 1}});

  m_core.WriteIni("opcstepms=200\nopcinitpausems=200\nopcminutesteps=5\nrecordpausems=20\n",
                  "[serial]\nCOM3=" + line.EndA() + "\n[opcda]\nbridgeport=" + std::to_string(opc.Port()) +
                      "\nbridgetoken=" + kToken + "\ncalltimeoutms=2000\n[sqlserver]\nodbcdriver=MariaDB Unicode\n" +
                      "connectextra=PORT=" + std::to_string(s.mysqlPort) + "\ndialect=mysql\nlogintimeoutms=5000\n");
  ASSERT_TRUE(m_core.Start({{"BACNET_IFACE", "127.0.0.2"},
                            {"BACNET_BROADCAST_IP", "127.0.0.3"},
                            {"BACNET_APDU_TIMEOUT", "0"}}));
  e2e::CChildProcess& core = m_core.Core();
  ASSERT_TRUE(core.WaitForOutput("INFO : Init OPC Engine...", kValueMs));
  const std::string output = core.Output();
  size_t last = 0;
  for (const char* line : kInitLines) {
    const size_t at = output.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) continue;
    EXPECT_GE(at, last) << line << " out of order";
    last = at;
  }

  // Every kind's value and status point.
  const std::string modbusBeat = "modbusTCP_127_0_0_1_" + std::to_string(modbus.Port()) + "_heart_beat_time";
  const struct {
    const char* point;
    const char* value;  // nullptr: any value
  } expected[] = {
      {"e2e_all_mb", "65535"},  {"e2e_all_rtu", "8"},       {"e2e_all_co3p", "1234.5"}, {"e2e_all_fc", "500"},
      {"e2e_all_104", "21.5"},  {"e2e_all_bn", "12.5"},     {"e2e_all_my", "31.5"},     {"e2e_all_ss", "41"},
      {"e2e_all_sq", "51"},     {"e2e_all_web", "12.5"},    {"e2e_all_opc", "42"},      {"e2e_all_vp", nullptr},
      {"modbusRTU_COM3_heart_beat_time", nullptr},         {"time_update_co3p0", nullptr},
      {"time_update_fcbus0", nullptr}, {"time_update_m104", nullptr},  {"time_update_bacnet", nullptr},
      {"time_update_mysql0", nullptr}, {"time_update_sqlite0", nullptr}, {"time_update_webhttp0", nullptr},
      {"time_update_opc0", nullptr},
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
          const std::optional<std::string> value = m_core.InputValue(e.point);
          return value && (e.value == nullptr || *value == e.value);
        },
        kValueMs))
        << e.point << ": " << m_core.InputValue(e.point).value_or("(none)");
  }
  EXPECT_TRUE(e2e::WaitUntil([&] { return m_core.InputValue(modbusBeat).has_value(); }, kValueMs));
  EXPECT_TRUE(e2e::CCoreInstallation::RedisHolds("e2e_all_opc", "42"));

  // A warning of the last minute goes to the DTU engine program's buffer.
  ASSERT_TRUE(Admin(std::string("INSERT INTO ") + kDatabase +
                    ".warningrecord (time, code, info, level, endtime, confirmed, bindpointname) "
                    "VALUES (NOW(), 1, 'e2e all kinds', 2, NOW(), 0, 'e2e_all_vp')"));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        return m_core.Db().QueryValue(std::string("SELECT COUNT(*) FROM ") + kDatabase +
                                      ".dtu_send_buffer WHERE content LIKE '%e2e all kinds,e2e_all_vp,0;%'") == "1";
      },
      kValueMs));

  EXPECT_EQ(m_core.Stop(kStopMs), 0);
  EXPECT_TRUE(station.Take("CLOSED", 5000)) << station.Transcript();
  for (simtest::SimPeer* peer : {&co3p, &fc}) {
    EXPECT_TRUE(e2e::WaitUntil([&] { return peer->Count("closed") == peer->Count("accept"); }, 30000)) << peer->Log();
  }
  EXPECT_EQ(opc.Control([] {
    Json::Value request;
    request["cmd"] = "log";
    return request;
  }())["connections"].asInt(), 0);
}

}  // namespace
