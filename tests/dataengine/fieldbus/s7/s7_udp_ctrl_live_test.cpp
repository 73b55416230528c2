// The S7 driver against node-snap7's S7Server on 127.0.0.1:102, with its settings in MariaDB.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "common/db/common_db_access.h"
#include "common/db/database_session.h"
#include "common/point/value_text.h"
#include "common/settings/install_settings.h"
#include "dataengine/fieldbus/s7/s7_udp_ctrl.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/fieldbus/s7/s7_peer.h"
#include "tests/dataengine/fieldbus/s7/s7_udp_ctrl_probe.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/server_install.h"
#include "tests/support/test_env.h"

namespace {

using platform::text::FormatW;
using platform::text::Utf8ToWide;

constexpr char kDb[] = "qortest_s7driver";
constexpr char kBind[] = "127.0.0.1";

// DB1 holds byte i = (i * 7 + 1) & 0xFF; DB10 holds REAL 123.0 at 0 and REAL 50.0 at 8.
uint8_t B(int i) { return static_cast<uint8_t>(i * 7 + 1); }
uint32_t U16(int i) { return static_cast<uint32_t>(B(i)) << 8 | B(i + 1); }
uint32_t U32(int i) { return U16(i) << 16 | U16(i + 2); }
std::string Db1Hex() {
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += platform::text::Format("%02x", B(i));
  return hex;
}
const std::vector<std::string> kAreas = {
    "DB1:64:" + Db1Hex(),
    "DB10:32:42f600000000000042480000",
    "PE:16:00112233445566778899aabbccddeeff",
    "PA:16:1234",
    "MK:16:0005",
};

DataPointEntry Point(const std::wstring& name, const std::wstring& address, const std::wstring& type = L"",
                     const std::wstring& param6 = L"") {
  DataPointEntry p;
  p.name = name;
  p.param1 = address;
  p.param2 = type;
  p.param6 = param6;
  return p;
}

class LiveS7Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("s7_driver_live").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    platform::console::SetEnabled(false);
    ASSERT_TRUE(s7test::PortFree(kBind, 102)) << "port 102 of " << kBind << " is in use; the S7 tests need it";
    ASSERT_TRUE(m_server.Start(kBind, kAreas, m_folder + "/s7_server.out")) << m_server.Output();

    const testenv::ServerSettings& servers = testenv::Servers();
    settings::SetInstallSettingsForTesting(testenv::WithTestServers());
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
        << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
    Admin(std::string("drop database if exists ") + kDb);
    Admin(std::string("create database ") + kDb + " default character set utf8");
    std::string columns;
    for (int i = 1; i <= 15; ++i) columns += platform::text::Format("%sunitproperty%02d text", i > 1 ? ", " : "", i);
    Admin(std::string("create table ") + kDb + ".unit01 (" + columns + ") engine=InnoDB default charset=utf8");
    ASSERT_TRUE(m_common.Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                                 Utf8ToWide(servers.adminPassword), Utf8ToWide(kDb), servers.mysqlPort));
  }
  void TearDown() override {
    m_server.Stop();
    if (m_admin.IsConnected()) m_admin.Execute(std::string("drop database if exists ") + kDb);
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    settings::ReloadInstallSettings();
    platform::console::SetEnabled(true);
    platform::files::SetProgramFolderForTesting("");
  }
  void Admin(const std::string& sql) { EXPECT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError(); }
  std::string Unit01(const std::string& key) {
    CQueryResult rows;
    EXPECT_TRUE(m_admin.Query(std::string("select unitproperty02 from ") + kDb + ".unit01 where unitproperty01 = '" +
                                  key + "'",
                              rows));
    return rows.Next() ? rows.Text(0) : "<none>";
  }
  std::unique_ptr<CS7UDPCtrl> Driver(std::vector<DataPointEntry> points, const wchar_t* address = L"127.0.0.1") {
    auto driver = std::make_unique<CS7UDPCtrl>(address, 0, 1);
    driver->SetPointList(points);
    driver->SetIndex(2);
    driver->SetHistoryDbCon(&m_common);
    return driver;
  }
  std::string DriverLog() const {
    const SystemTime now = platform::time::LocalNow();
    std::string content;
    platform::files::ReadWholeFile(
        m_folder + platform::text::Format("/log/s7udpctrl_%d_%02d_%02d.log", now.wYear, now.wMonth, now.wDay), content);
    return content;
  }
  std::string PeerRead(const std::string& area, int start, int bytes) {
    std::string out;
    EXPECT_EQ(s7test::RunS7Client({"read", kBind, area, std::to_string(start), std::to_string(bytes)}, out), 0) << out;
    return out;
  }
  static std::wstring Text(const std::vector<DataPointEntry>& points, const std::wstring& name) {
    for (const auto& p : points) {
      if (p.name == name) return p.valueText;
    }
    return L"<missing>";
  }

  std::string m_folder;
  s7test::S7ServerPeer m_server;
  CDatabaseSeesion m_admin;
  Zaftdatalink::CCommonDBAccess m_common;
};

TEST_F(LiveS7Driver, ReadsFortyMixedPointsInThreeGroups) {
  struct Expect {
    DataPointEntry point;
    std::wstring text;  // empty: no value
  };
  auto d2 = [](double v) { return DoubleToWString(2, v); };
  auto d4 = [](double v) { return FormatW(L"%.4f", v); };
  std::vector<Expect> table = {
      {Point(L"real_scaled", L"DB10,REAL0", L"", L"10"), L"12.3000"},
      {Point(L"real_table", L"DB10,REAL8", L"", L"0:0|100:1000"), L"500.0000"},
      {Point(L"byte0", L"DB1,BYTE0"), d2(B(0))},
      {Point(L"word2", L"DB1,WORD2"), d2(U16(2))},
      {Point(L"int19", L"DB1,INT19"), d2(static_cast<int16_t>(U16(19)))},
      {Point(L"dint20", L"DB1,DINT20"), d2(static_cast<int32_t>(U32(20)))},
      {Point(L"uint22", L"DB1,UINT22"), d2(U16(22))},
      {Point(L"sint19", L"DB1,SINT19"), d2(static_cast<int8_t>(B(19)))},
      {Point(L"usint19", L"DB1,USINT19"), d2(B(19))},
      {Point(L"udint24", L"DB1,UDINT24"), d2(U32(24))},
      {Point(L"untyped", L"VW4"), L""},  // no type: no variable, no result
      {Point(L"bit7_4", L"DB1,X7.4"), d2((B(7) >> 4) & 1)},
      {Point(L"dword28", L"DB1,DWORD28"), d2(U32(28))},
      {Point(L"real32", L"DB1,REAL32"), d4(std::bit_cast<float>(U32(32)))},
      {Point(L"ib3", L"IB3", L"VT_UI1"), d2(0x33)},
      {Point(L"qw0", L"QW0", L"VT_UI2"), d2(0x1234)},
      {Point(L"m1_2", L"M1.2", L"VT_BOOL"), d2(1)},
      {Point(L"mb1", L"MB1", L"VT_UI1"), d2(5)},
      {Point(L"vw10", L"VW10", L"VT_UI2"), d2(U16(10))},
  };
  for (int k = 0; table.size() < 38; ++k) {
    const int at = 36 + k;
    const std::wstring name = FormatW(L"g2_%d", k);
    switch (k % 4) {
      case 0: table.push_back({Point(name, FormatW(L"DB1,BYTE%d", at)), d2(B(at))}); break;
      case 1: table.push_back({Point(name, FormatW(L"DB1,INT%d", at)), d2(static_cast<int16_t>(U16(at)))}); break;
      case 2: table.push_back({Point(name, FormatW(L"DB1,X%d.%d", at, k % 8)), d2((B(at) >> (k % 8)) & 1)}); break;
      default: table.push_back({Point(name, FormatW(L"DB1,UINT%d", at)), d2(U16(at))}); break;
    }
  }
  table.push_back({Point(L"int4", L"DB10,INT4"), L"0"});
  table.push_back({Point(L"bit6_5", L"DB10,X6.5"), L"0"});
  ASSERT_EQ(table.size(), 40u);
  std::vector<DataPointEntry> points;
  for (const auto& e : table) points.push_back(e.point);

  // Through a relay that counts the read jobs.
  s7test::S7CountingRelay relay("127.0.0.3");
  ASSERT_TRUE(relay.Listening()) << "port 102 of 127.0.0.3 is in use; the S7 tests need it";
  auto driver = Driver(points, L"127.0.0.3");
  ASSERT_TRUE(driver->Init()) << DriverLog();
  EXPECT_EQ(Unit01("dave_proto_iso_tcp243"), "0");
  EXPECT_TRUE(driver->GetConnectSuccess());
  ASSERT_TRUE(driver->ReadDataOnce()) << DriverLog();
  EXPECT_EQ(relay.ReadJobs(), 3);  // points 0-18, 19-37, 38-39
  const auto& read = S7UDPCtrlInspector::Points(*driver);
  for (const auto& e : table) {
    SCOPED_TRACE(platform::text::WideToUtf8(e.point.name));
    const std::wstring got = Text(read, e.point.name);
    if (e.text.empty()) {
      EXPECT_EQ(got, L"");
    } else {
      EXPECT_EQ(got, e.text);
    }
  }
  std::vector<std::pair<std::wstring, std::wstring>> values;
  driver->GetValueSet(values);
  ASSERT_EQ(values.size(), 40u);  // 39 points and the update time
  EXPECT_EQ(values.back().first, L"time_update_s7udp2");
  EXPECT_EQ(values[0], std::make_pair(std::wstring(L"real_scaled"), std::wstring(L"12.3000")));

  // The single read keeps two decimals.
  ASSERT_TRUE(driver->ReadOneDataByIndex(0));
  EXPECT_EQ(read[0].valueText, L"12.30");
  EXPECT_EQ(relay.ReadJobs(), 4);
  EXPECT_EQ(driver->GetErrCount(), 0);
  driver->Exit();
  EXPECT_FALSE(driver->GetConnectSuccess());
}

TEST_F(LiveS7Driver, ItemErrorsSkipTheirPointsAndSixInARowEndTheGroup) {
  auto driver = Driver({Point(L"good0", L"DB1,BYTE0"), Point(L"nodb", L"DB7,INT0"), Point(L"beyond", L"DB1,REAL100"),
                        Point(L"good3", L"DB1,WORD2")});
  ASSERT_TRUE(driver->Init());
  EXPECT_TRUE(driver->ReadDataIndex(0, 3));
  const auto& points = S7UDPCtrlInspector::Points(*driver);
  EXPECT_EQ(points[0].valueText, DoubleToWString(2, B(0)));
  EXPECT_EQ(points[3].valueText, DoubleToWString(2, U16(2)));
  EXPECT_EQ(points[1].failCount, 100);
  EXPECT_EQ(points[2].failCount, 100);
  const std::string log = DriverLog();
  EXPECT_NE(log.find("ERROR: SiemensTCP query nodb\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: SiemensTCP(127.0.0.1) query: 10="), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: SiemensTCP query beyond\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: SiemensTCP(127.0.0.1) query: 5="), std::string::npos) << log;
  EXPECT_EQ(driver->GetErrCount(), 0);
  driver->Exit();

  std::vector<DataPointEntry> six;
  for (int i = 0; i < 6; ++i) six.push_back(Point(FormatW(L"missing%d", i), FormatW(L"DB7,INT%d", i * 2)));
  six.push_back(Point(L"after", L"DB1,BYTE0"));
  auto group = Driver(six);
  ASSERT_TRUE(group->Init());
  EXPECT_FALSE(group->ReadDataIndex(0, 6));
  EXPECT_EQ(S7UDPCtrlInspector::Points(*group)[6].failCount, 100);  // not decoded
  EXPECT_EQ(S7UDPCtrlInspector::Points(*group)[6].valueText, L"");
  EXPECT_EQ(group->GetErrCount(), 1);
  EXPECT_NE(DriverLog().find("ERROR: SiemensTCP reading From missing0 To after(daveUseResult faile six time in a row)"),
            std::string::npos);
  group->Exit();
}

TEST_F(LiveS7Driver, WritesAsTheControllerStoresThem) {
  auto driver = Driver({Point(L"w_int", L"DB10,INT12"), Point(L"w_bit", L"DB10,X14.5"),
                        Point(L"w_real", L"DB10,REAL16", L"", L"10"), Point(L"w_missing", L"DB7,INT0"),
                        Point(L"w_u4", L"DB10,DWORD20"), Point(L"w_untyped", L"VW4"), Point(L"w_ui1", L"DB10,BYTE24"),
                        Point(L"w_table", L"DB10,REAL28", L"", L"0:0|100:1000")});
  ASSERT_TRUE(driver->Init());
  EXPECT_TRUE(driver->SetValue(L"w_int", 258));
  EXPECT_EQ(PeerRead("DB10", 12, 2), "0102");
  EXPECT_TRUE(driver->SetValue(L"w_int", -1));
  EXPECT_EQ(PeerRead("DB10", 12, 2), "ffff");
  EXPECT_TRUE(driver->SetValue(L"w_real", 12.3));
  EXPECT_EQ(PeerRead("DB10", 16, 4), "42f60000");
  EXPECT_TRUE(driver->SetValue(L"w_table", 500));  // engineering 500 is device 50
  EXPECT_EQ(PeerRead("DB10", 28, 4), "42480000");
  EXPECT_TRUE(driver->SetValue(L"w_ui1", 255.9));  // truncated
  EXPECT_EQ(PeerRead("DB10", 24, 1), "ff");

  EXPECT_TRUE(driver->SetValue(L"w_bit", 1));
  EXPECT_EQ(PeerRead("DB10", 14, 1), "20");
  ASSERT_TRUE(driver->ReadDataOnce());  // brings the bit's value 1
  EXPECT_TRUE(driver->SetValue(L"w_bit", 0.7));  // the integer part: 0
  EXPECT_EQ(PeerRead("DB10", 14, 1), "00");

  // A type that is not written counts as done (the next read brings the controller's value).
  EXPECT_TRUE(driver->SetValue(L"w_untyped", 5));
  EXPECT_EQ(PeerRead("DB1", 4, 2), "1d24");  // nothing written
  // Refused: the equal value, values no 32-bit field holds.
  EXPECT_FALSE(driver->SetValue(L"w_u4", 0));
  EXPECT_FALSE(driver->SetValue(L"w_u4", 1e12));
  EXPECT_FALSE(driver->SetValue(L"w_u4", std::nan("")));
  EXPECT_FALSE(driver->SetValue(L"nobody", 1));
  EXPECT_EQ(PeerRead("DB10", 20, 4), "00000000");
  // Beyond the type's range: refused, never cut to the low bits or sent as infinity.
  EXPECT_FALSE(driver->SetValue(L"w_ui1", 300.9));
  EXPECT_EQ(PeerRead("DB10", 24, 1), "ff");
  EXPECT_NE(DriverLog().find("ERROR: S7 write of w_ui1->300.9 refused: beyond what VT_UI1 holds (0 to 255)\r\n"),
            std::string::npos)
      << DriverLog();
  EXPECT_FALSE(driver->SetValue(L"w_bit", 256));
  EXPECT_EQ(PeerRead("DB10", 14, 1), "00");
  EXPECT_FALSE(driver->SetValue(L"w_real", 1e39));
  EXPECT_EQ(PeerRead("DB10", 16, 4), "42f60000");
  EXPECT_FALSE(driver->SetValue(L"w_u4", -1));
  EXPECT_TRUE(driver->SetValue(L"w_u4", 3e9));  // an unsigned double word holds it
  EXPECT_EQ(PeerRead("DB10", 20, 4), "b2d05e00");
  EXPECT_EQ(driver->GetErrCount(), 0);

  // A write the controller refuses is a failure and counts.
  EXPECT_FALSE(driver->SetValue(L"w_missing", 5));
  EXPECT_EQ(driver->GetErrCount(), 1);
  EXPECT_NE(DriverLog().find("ERROR: SiemensTCP write operation: 10="), std::string::npos);
  driver->Exit();
}

TEST_F(LiveS7Driver, OneByOnePassDropsFailingPointsAndReindexes) {
  std::vector<DataPointEntry> points;
  for (int i = 0; i < 8; ++i) {
    const bool failing = i == 2 || i == 5;
    points.push_back(Point(FormatW(L"p%d", i), failing ? FormatW(L"DB7,INT%d", i) : FormatW(L"DB1,BYTE%d", i)));
  }
  auto driver = Driver(points);
  ASSERT_TRUE(driver->Init());
  ASSERT_TRUE(driver->ReadOneByOneAndRemoveErrPoint());
  EXPECT_TRUE(driver->GetReadOneByOneSuccess());
  const auto& kept = S7UDPCtrlInspector::Points(*driver);
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(S7UDPCtrlInspector::IndexOf(*driver, L"p6"), 4);
  EXPECT_EQ(S7UDPCtrlInspector::IndexOf(*driver, L"p2"), -1);
  EXPECT_EQ(S7UDPCtrlInspector::IndexSize(*driver), 6u);
  const std::vector<S7UDPCtrlInspector::Row> rows = S7UDPCtrlInspector::Rows(*driver);
  EXPECT_EQ(rows[4].byte, 6);
  EXPECT_EQ(kept[4].valueText, DoubleToWString(2, B(6)));
  EXPECT_NE(DriverLog().find("ERROR: SiemensTCP query p5\r\n"), std::string::npos);
  driver->Exit();
}

TEST_F(LiveS7Driver, StoppedServerFailsAndAReconnectReadsAgain) {
  auto driver = Driver({Point(L"a", L"DB1,BYTE0"), Point(L"b", L"DB1,WORD2")});
  ASSERT_TRUE(driver->Init());
  ASSERT_TRUE(driver->ReadDataOnce());
  m_server.Stop();
  EXPECT_FALSE(driver->ReadDataOnce());
  EXPECT_GE(driver->GetErrCount(), 1);
  EXPECT_NE(DriverLog().find("ERROR: SiemensTCP reading From a To b\r\n"), std::string::npos);
  ASSERT_TRUE(m_server.Start(kBind, kAreas, m_folder + "/s7_server2.out")) << m_server.Output();
  driver->Exit();
  ASSERT_TRUE(driver->InitPLCConnection());
  driver->ClrPLCError();
  EXPECT_TRUE(driver->ReadDataOnce());
  EXPECT_EQ(driver->GetErrCount(), 0);
  driver->Exit();
}

TEST_F(LiveS7Driver, ProtocolSettingOneAsksWithTheCp243Tsaps) {
  Admin(std::string("insert into ") + kDb + ".unit01 (unitproperty01, unitproperty02) values ('dave_proto_iso_tcp243', '1')");
  auto driver = Driver({Point(L"a", L"DB1,BYTE0")});
  // node-snap7 takes any TSAP, so the link comes up and reads.
  ASSERT_TRUE(driver->Init());
  EXPECT_TRUE(driver->ReadDataOnce());
  EXPECT_EQ(Unit01("dave_proto_iso_tcp243"), "1");
  driver->Exit();
}

// A controller that answers every connect request with a disconnect and keeps the link.
TEST(LiveS7Refusal, FourConnectAttemptsThenFailure) {
  const std::string folder = testenv::ScratchDir("s7_refusal_live").string();
  platform::files::SetProgramFolderForTesting(folder);
  platform::console::SetEnabled(false);
  testpeer::TcpTestPeer peer("127.0.0.2", 102);
  ASSERT_TRUE(peer.Listening()) << "port 102 of 127.0.0.2 is in use; the S7 tests need it";
  int requests = 0;
  std::thread controller([&] {
    if (!peer.Accept(10000)) return;
    for (;;) {
      const std::string cr = peer.Receive(22, 1500);
      if (cr.size() < 22 || static_cast<uint8_t>(cr[5]) != 0xE0) break;
      ++requests;
      peer.Send(std::string("\x03\x00\x00\x0b\x06\x80\x00\x00\x00\x01\x00", 11));
    }
  });
  CS7UDPCtrl driver(L"127.0.0.2", 0, 1);
  std::vector<DataPointEntry> points = {Point(L"a", L"DB1,BYTE0")};
  driver.SetPointList(points);
  EXPECT_FALSE(driver.Init());
  controller.join();
  EXPECT_EQ(requests, 4);
  EXPECT_FALSE(driver.GetConnectSuccess());
  driver.Exit();
  const SystemTime now = platform::time::LocalNow();
  std::string log;
  platform::files::ReadWholeFile(folder + platform::text::Format("/log/s7udpctrl_%d_%02d_%02d.log", now.wYear,
                                                                 now.wMonth, now.wDay),
                                 log);
  EXPECT_NE(log.find(" - Couldn't connect to PLC\r\n"), std::string::npos) << log;
  platform::console::SetEnabled(true);
  platform::files::SetProgramFolderForTesting("");
}

}  // namespace
