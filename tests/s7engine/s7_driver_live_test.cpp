// The S7 edition's driver against node-snap7's S7Server on 127.0.0.2:102, the web service's ping
// answered by a stub, its settings and input table in MariaDB, pauses recorded instead of slept.
#include "s7engine/driver/s7_udp_ctrl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/point/value_text.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "s7engine/db/s7_db_access.h"
#include "tests/dataengine/fieldbus/s7/s7_peer.h"
#include "tests/support/http_stub.h"
#include "tests/support/schema_tables.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace {

using platform::text::Utf8ToWide;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;

// Dropped and created again by each SetUp and dropped by TearDown, so no rows pass from one test
// to the next.
constexpr char kDb[] = "qortest_s7edition";
constexpr char kBind[] = "127.0.0.2";

// DB1 holds byte i = i + 1; DB10 REAL 123.0 at 0; DB2 is written by the tests.
std::string Db1Hex() {
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += platform::text::Format("%02x", i + 1);
  return hex;
}
// Each entry is area, size in bytes and optional starting content in hex; 42f60000 is 123.0 as a
// big-endian REAL.
const std::vector<std::string> kAreas = {"DB1:64:" + Db1Hex(), "DB10:16:42f60000", "DB2:16"};

// param6 is a scale: with "10" a raw 123.0 is read as 12.3, and writing 12.5 sends 125.0.
DataPointEntry Point(const std::wstring& name, const std::wstring& address, const std::wstring& type = L"",
                     const std::wstring& param6 = L"") {
  DataPointEntry p;
  p.name = name;
  p.param1 = address;
  p.param2 = type;
  p.param6 = param6;
  return p;
}

// The marker text keeps a point that was dropped from the list apart from one whose value is
// empty.
std::wstring Text(const std::vector<DataPointEntry>& points, const std::wstring& name) {
  for (const auto& p : points) {
    if (p.name == name) return p.valueText;
  }
  return L"<missing>";
}

// Runs the driver against a real S7 server, a stubbed ping service and a scratch database, with
// time under the test's control. Clock, settings, retry pause and program folder are process-wide,
// so TearDown has to put each of them back. It also runs when an ASSERT in SetUp fails, and must
// cope with a half-built fixture.
class LiveS7Edition : public testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("s7_edition_live").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    ASSERT_TRUE(s7test::PortFree(kBind, 102)) << "port 102 of " << kBind << " is in use; the S7 tests need it";
    ASSERT_TRUE(m_server.Start(kBind, kAreas, m_folder + "/s7_server.out")) << m_server.Output();
    ASSERT_TRUE(m_ping.Listening());
    // The default answer is "reachable"; a test that wants another one calls Ping again before
    // Init.
    Ping("{\"err\": 0, \"data\": 1}");

    const testenv::ServerSettings& servers = testenv::Servers();
    settings::InstallSettings install = testenv::WithTestServers();
    install.webHost = "127.0.0.1";
    install.webPort = m_ping.Port();
    settings::SetInstallSettingsForTesting(install);
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    // Connects without naming a database, since kDb may not exist until the statements below
    // create it.
    ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
        << m_admin.GetLastError();
    // Removes what an aborted earlier run may have left behind, which would make the create fail.
    Admin(std::string("drop database if exists ") + kDb);
    Admin(std::string("create database ") + kDb + " default character set utf8");
    ASSERT_TRUE(dbtest::CreateSchemaTables(m_admin, kDb, {"unit01", "realtimedata_input_siemense_tcp"}));
    ASSERT_TRUE(m_common.Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                                 Utf8ToWide(servers.adminPassword), Utf8ToWide(kDb), servers.mysqlPort));
    platform::time::SetClock(&m_clock);
  }
  void TearDown() override {
    // The global clock points at a member of this fixture and must be taken out before the fixture
    // is destroyed.
    platform::time::SetClock(nullptr);
    m_server.Stop();
    // SetUp may have stopped before the admin connection was made.
    if (m_admin.IsConnected()) m_admin.Execute(std::string("drop database if exists ") + kDb);
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    settings::ReloadInstallSettings();
    platform::files::SetProgramFolderForTesting("");
  }
  void Admin(const std::string& sql) { EXPECT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError(); }
  void Ping(const std::string& body) {
    testpeer::HttpStubReply reply;
    reply.body = body;
    m_ping.SetReply(reply);
  }
  // Builds a driver that is ready for Init but not yet connected. The pause hook captures the
  // fixture and the driver uses the fixture's database connection, so the driver must not outlive
  // the test body.
  std::unique_ptr<s7engine::CS7UDPCtrl> Driver(std::vector<DataPointEntry> points) {
    auto driver = std::make_unique<s7engine::CS7UDPCtrl>(Utf8ToWide(kBind), 0, 1);
    driver->SetHistoryDbCon(&m_common);
    driver->SetPointList(points);
    driver->SetPauseHookForTesting([this](int ms) { m_pauses.push_back(ms); });
    return driver;
  }
  // The date in the file name is that of the fake clock; changing m_clock's starting day means
  // changing it here too.
  std::string Log() const {
    std::string content;
    platform::files::ReadWholeFile(m_folder + "/log/qorSiemenseCore_2024_03_07.log", content);
    return content;
  }
  // Reads the bytes through a separate client, so that a write is judged by what the server holds
  // and not by what the driver believes. The result is hex text, two digits a byte.
  std::string PeerRead(const std::string& area, int start, int bytes) {
    std::string out;
    EXPECT_EQ(s7test::RunS7Client({"read", kBind, area, std::to_string(start), std::to_string(bytes)}, out), 0) << out;
    return out;
  }

  std::string m_folder;
  s7test::S7ServerPeer m_server;
  testpeer::HttpStub m_ping;
  CDatabaseSeesion m_admin;
  s7engine::CCommonDBAccess m_common;
  FakeClock m_clock{MakeSystemTime(2024, 3, 7, 10, 0, 0)};
  std::vector<int> m_pauses;
};

TEST_F(LiveS7Edition, ReadsFortyPointsInThreeBatchesWithAnUntypedPointAmongThem) {
  std::vector<DataPointEntry> points;
  for (int i = 0; i < 40; ++i) {
    if (i == 5) {
      points.push_back(Point(L"untyped", L"K5"));  // adds no item to its batch
    } else {
      points.push_back(Point(platform::text::FormatW(L"b%d", i), platform::text::FormatW(L"DB1,BYTE%d", i)));
    }
  }
  auto driver = Driver(points);
  ASSERT_TRUE(driver->Init());
  // Init may have recorded pauses of its own; only those of the read round are to be compared.
  m_pauses.clear();
  ASSERT_TRUE(driver->ReadDataOnce());
  // The pauses lie between batches, so two of them mean three batches.
  EXPECT_EQ(m_pauses, (std::vector<int>{10, 10}));
  for (int i = 0; i < 40; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(Text(driver->Points(), platform::text::FormatW(L"b%d", i)), DoubleToWString(2, i + 1))
        << i;
  }
  std::vector<std::pair<std::wstring, std::wstring>> values;
  driver->GetValueSet(values);
  ASSERT_EQ(values.size(), 40u);  // 39 read points and the status point
  // The status point is named after the address with underscores and the two numbers given to the
  // constructor. It comes last and is 0 right after a good read.
  EXPECT_EQ(values.back(), (std::pair<std::wstring, std::wstring>{L"127_0_0_2_0_1", L"0"}));
  // With a minute gone by and no further read, the status point turns to 1.
  m_clock.AdvanceMs(60000);
  values.clear();
  driver->GetValueSet(values);
  EXPECT_EQ(values.back().second, L"1");
  driver->ExitPLCConnection();
}

TEST_F(LiveS7Edition, FirstRoundDropsUnreadablePointsAndReadsTheRest) {
  auto driver = Driver({Point(L"r", L"DB10,REAL0", L"", L"10"), Point(L"missing", L"DB99,BYTE0"),
                        Point(L"b3", L"DB1,BYTE3")});
  ASSERT_TRUE(driver->Init());
  // The round counts as failed because DB99 does not exist, yet it still delivers values for the
  // points that can be read.
  EXPECT_FALSE(driver->ReadDataOnce());
  EXPECT_NE(Log().find("ERROR: PLC(127.0.0.2) BadPoint List:missing,\r\n"), std::string::npos) << Log();
  ASSERT_EQ(driver->Points().size(), 2u);
  EXPECT_EQ(Text(driver->Points(), L"r"), L"12.30");  // read alone
  EXPECT_TRUE(driver->ReadDataOnce());
  // Now read in a batch, the same value has four decimals instead of the two it had when read
  // alone.
  EXPECT_EQ(Text(driver->Points(), L"r"), L"12.3000");
  EXPECT_EQ(Text(driver->Points(), L"b3"), DoubleToWString(2, 4));
  driver->ExitPLCConnection();
}

TEST_F(LiveS7Edition, WritesEncodeByTypeAndReadBack) {
  // Gives r2 a row with the value 0, so that the query further down can show that the write
  // updated it.
  Admin(std::string("insert into ") + kDb + ".realtimedata_input_siemense_tcp values ('2024-03-07 10:00:00','r2','0')");
  // The addresses do not overlap: r2 takes bytes 0 to 3, i 4 and 5, x 6, u 7 and w4 8 to 11. Each
  // check of the server's bytes therefore sees one point's write only.
  auto driver = Driver({Point(L"r2", L"DB2,REAL0", L"", L"10"), Point(L"i", L"DB2,INT4"), Point(L"x", L"DB2,X6.0"),
                        Point(L"u", L"DB2,BYTE7"), Point(L"d", L"K1", L"VT_R8"),
                        Point(L"w4", L"DB2,DWORD8"), Point(L"far", L"DB2,BYTE2097152")});
  ASSERT_TRUE(driver->Init());
  driver->ReadDataOnce();
  EXPECT_TRUE(driver->SetValue(L"r2", 12.5));
  // 12.5 times the scale of 10 is 125.0, while the point text and the database row keep the
  // unscaled 12.5000.
  EXPECT_EQ(PeerRead("DB2", 0, 4), "42fa0000");  // 125.0
  EXPECT_EQ(Text(driver->Points(), L"r2"), L"12.5000");
  EXPECT_EQ(m_admin.Execute("select 1"), true);
  CQueryResult rows;
  ASSERT_TRUE(m_admin.Query(std::string("select pointvalue from ") + kDb +
                                ".realtimedata_input_siemense_tcp where pointname = 'r2'",
                            rows));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Text(0), "12.5000");
  EXPECT_FALSE(driver->SetValue(L"r2", 12.5));  // unchanged

  EXPECT_TRUE(driver->SetValue(L"i", -1));
  // -1 as a 16-bit two's complement number.
  EXPECT_EQ(PeerRead("DB2", 4, 2), "ffff");
  EXPECT_TRUE(driver->SetValue(L"x", 1));
  EXPECT_EQ(PeerRead("DB2", 6, 1), "01");
  EXPECT_TRUE(driver->SetValue(L"x", 0.7));  // truncated to 0
  EXPECT_EQ(PeerRead("DB2", 6, 1), "00");
  EXPECT_TRUE(driver->SetValue(L"u", 255));
  EXPECT_EQ(PeerRead("DB2", 7, 1), "ff");
  // Beyond the type's range: refused, never cut to the low bits or sent as infinity.
  EXPECT_FALSE(driver->SetValue(L"u", 300));
  EXPECT_FALSE(driver->SetValue(L"u", 1e12));
  EXPECT_NE(Log().find("ERROR: S7 write of u->300 refused: beyond what VT_UI1 holds (0 to 255)\r\n"),
            std::string::npos)
      << Log();
  // A type that writes nothing: only the read-back, and the command counts as done.
  EXPECT_TRUE(driver->SetValue(L"d", 5));
  EXPECT_EQ(PeerRead("DB2", 7, 1), "ff");
  EXPECT_FALSE(driver->SetValue(L"x", 256));   // was written as 0
  EXPECT_EQ(PeerRead("DB2", 6, 1), "00");
  EXPECT_FALSE(driver->SetValue(L"r2", 1e39)); // was sent as infinity
  EXPECT_EQ(PeerRead("DB2", 0, 4), "42fa0000");
  EXPECT_TRUE(driver->SetValue(L"w4", 3e9));   // was refused: an unsigned double word holds it
  // 3000000000 is above the signed limit of 2147483647 but still fits in 32 unsigned bits, as
  // b2d05e00.
  EXPECT_EQ(PeerRead("DB2", 8, 4), "b2d05e00");
  // Its bit address would wrap the 24-bit field onto byte 0: the point is refused.
  EXPECT_FALSE(driver->SetValue(L"far", 7));
  // Byte 2097152 times 8 is bit 16777216, exactly 2 to the 24th, whose low 24 bits are all zero.
  // The write would thus have landed on r2, which must still hold 125.0.
  EXPECT_EQ(PeerRead("DB2", 0, 4), "42fa0000");
  driver->ExitPLCConnection();
}

TEST_F(LiveS7Edition, ServerDownReconnectsAndReadsAgain) {
  auto driver = Driver({Point(L"b0", L"DB1,BYTE0")});
  ASSERT_TRUE(driver->Init());
  EXPECT_TRUE(driver->ReadDataOnce());
  m_server.Stop();
  EXPECT_FALSE(driver->ReadDataOnce());
  EXPECT_EQ(driver->GetErrCount(), 889 + 1);  // failed reconnect, then the round's own count
  ASSERT_TRUE(m_server.Start(kBind, kAreas, m_folder + "/s7_server2.out")) << m_server.Output();
  // Only the connection is made anew; the driver keeps its point list, and the next round reads
  // with it.
  ASSERT_TRUE(driver->InitPLCConnection());
  EXPECT_TRUE(driver->ReadDataOnce());
  EXPECT_EQ(Text(driver->Points(), L"b0"), DoubleToWString(2, 1));
  driver->ExitPLCConnection();
}

TEST_F(LiveS7Edition, UnreachableByPingIsNotConnectedAndSettingsPickTheProtocol) {
  Ping("{\"data\": 0}");
  auto driver = Driver({Point(L"b0", L"DB1,BYTE0")});
  EXPECT_FALSE(driver->Init());
  // Two requests for one Init: the ping is asked a second time before the controller is passed
  // over.
  EXPECT_EQ(m_ping.Requests().size(), 2u);
  EXPECT_NE(Log().find("S7UDPCtrl: Ping 127.0.0.2 Failed(PingResult: 0). Controller Passed.\r\n"), std::string::npos)
      << Log();
  EXPECT_FALSE(driver->PingIsSuccessInLastMinutes(5));

  // Only the exact text "1" selects the other protocol.
  Admin(std::string("insert into ") + kDb + ".unit01 (unitproperty01, unitproperty02) values "
        "('dave_proto_iso_tcp243', '1 '), ('siemense_communication_type', '3')");
  Ping("{\"data\": 1}");
  EXPECT_TRUE(driver->Init());
  EXPECT_TRUE(driver->PingIsSuccessInLastMinutes(5));
  // Six minutes is past the five asked for, so the success that counted a moment ago no longer
  // does.
  m_clock.AdvanceMs(6 * 60000);
  EXPECT_FALSE(driver->PingIsSuccessInLastMinutes(5));
  // The stored text was "1 " with a trailing blank, so the standard protocol stays; the "3" stored
  // beside it gives the communication type checked next.
  EXPECT_NE(Log().find("PLC DaveProto Type: daveProtoISOTCP Standard\r\n"), std::string::npos);
  EXPECT_NE(Log().find("PLC Communication Type: daveS7BasicCommunication\r\n"), std::string::npos);
  driver->ExitPLCConnection();
}

TEST_F(LiveS7Edition, RebootConditionEndsTheProcess) {
  // Forked from here: a re-run of the fixture would find port 102 taken.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The raw 123.0 divided by 10 gives the 12.3 that the condition below waits for.
  auto driver = Driver({Point(L"r", L"DB10,REAL0", L"", L"10")});
  driver->SetRebootPointNameValueCondition({L"r"}, {12.3});
  ASSERT_TRUE(driver->Init());
  // The read runs in a forked child and only that child exits. The parent's driver has read
  // nothing and is still connected, so it is closed below as usual.
  EXPECT_EXIT(driver->ReadDataOnce(), testing::ExitedWithCode(255), "");
  driver->ExitPLCConnection();
}

}  // namespace
