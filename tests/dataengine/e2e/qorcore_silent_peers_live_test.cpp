// qorcore with peers that misbehave. An IEC 104 station that dies without closing its connection
// (the station simulator on the drivers' fixed port, made silent), with t1 and t3 shortened through
// [testperiods]: the master notices within t1 + t3, connects again at once and takes the values of
// the new link. A CO3P device that answers one address in pieces and leaves another unanswered,
// read without a pause between cycles: the pieces make a value, a virtual point's write still
// comes through. Both stop quickly and in order with the peer misbehaving.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/dataengine/fieldbus/iec104_station.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/support/core_installation.h"
#include "tests/support/test_env.h"

namespace {

const char* const kDatabase = testenv::DatabaseName("qore2e_silent");  // one per test
constexpr char kProjectKey[] = "e2e.silent-key.4";
constexpr int kT1Ms = 1500;
constexpr int kT3Ms = 2500;
constexpr int kValueMs = 20000;
constexpr int kStopLimitMs = 10000;

using Clock = std::chrono::steady_clock;
using e2e::WaitUntil;

class LiveQorcoreSilentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_install.Db().Connected());
    m_install.WriteIni("commandwindowms=0\niec104t1ms=" + std::to_string(kT1Ms) +
                       "\niec104t3ms=" + std::to_string(kT3Ms) + "\n");
  }
  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
  }
  std::optional<std::string> InputValue(const std::string& point) { return m_install.InputValue(point); }
  // SIGTERM: status 0 within the limit; the time it took, printed for the record.
  void StopQuickly(const char* what) {
    const auto stop = Clock::now();
    EXPECT_EQ(m_install.Stop(30000), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop);
    EXPECT_LT(took.count(), kStopLimitMs);
    std::printf("stop with %s: %lld ms\n", what, static_cast<long long>(took.count()));
  }

  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_silent_peers", kDatabase, kProjectKey};
};

TEST_F(LiveQorcoreSilentPeerTest, SilentStationIsDroppedAndReconnectedWithinT1PlusT3) {
  iec104test::Station station("iec104_station.py",
                              {"--address", "127.0.104.3", "--port", "2404", "--points", "500:21.5"});
  ASSERT_GT(station.Port(), 0) << station.Transcript();
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        {{"e2e_m104_super", "protocol104", {{1, "127.0.104.3"}, {3, "6"}, {4, "500"}, {5, "0"}}}});
  ASSERT_TRUE(m_install.Start({}, 90000));
  ASSERT_TRUE(station.Take("GI 0 0", kValueMs)) << station.Transcript();
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_m104_super") == "21.5"; }, kValueMs))
      << InputValue("e2e_m104_super").value_or("(none)");

  // The station dies without closing; a new connection finds it back in service.
  station.Command("SET 500 23");
  station.Command("SILENT");
  ASSERT_TRUE(station.Take("SILENT 1"));
  const auto silent = Clock::now();
  station.Command("SPEAK");
  ASSERT_TRUE(station.Take("CLOSED peer", kT1Ms + kT3Ms + 3000)) << station.Transcript();
  // The last frame came at most t3 before the silence (the master tests an idle link every t3):
  // the test act follows within t3, its answer is missed t1 later.
  const auto noticed = Clock::now() - silent;
  EXPECT_GE(noticed, std::chrono::milliseconds(kT1Ms - 200));
  EXPECT_LE(noticed, std::chrono::milliseconds(kT1Ms + kT3Ms + 1000));
  ASSERT_TRUE(station.Take("CONNECTED", 1000)) << station.Transcript();  // the first link
  ASSERT_TRUE(station.Take("CONNECTED", 2000)) << station.Transcript();  // the new one
  EXPECT_LE(Clock::now() - silent, std::chrono::milliseconds(kT1Ms + kT3Ms + 2000));
  EXPECT_TRUE(station.Take("GI 0 0", 5000)) << station.Transcript();
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_m104_super") == "23"; }, kValueMs))
      << InputValue("e2e_m104_super").value_or("(none)");
  EXPECT_GE(m_install.Core().CountInOutput("ERROR: Protocol104 station 127.0.104.3 unanswered within t1"), 1);

  // A stop while the station is silent again.
  station.Command("SILENT");
  ASSERT_TRUE(station.Take("SILENT 1"));
  StopQuickly("a silent IEC 104 station");
}

TEST_F(LiveQorcoreSilentPeerTest, CO3PRepliesInPiecesAndASilentAddressBesideVirtualPoints) {
  simtest::SimPeer co3p("co3p_peer.py", "e2e_co3p_pieces");
  co3p.SetScript(R"({"1.2.3.4": {"data": [0, 12, 34, 50, 0, 0], "pieces": [3, 7], "gap": 0.1},
                    "5.6.7.8": {"mode": "silent"}})");
  ASSERT_TRUE(co3p.Start()) << co3p.Output();
  const std::string host = "127.0.0.1/" + std::to_string(co3p.Port());
  e2e::BuildProjectFile(
      m_install.ProjectFile(), kProjectKey, kDatabase,
      {{"e2e_co3p_pieces", "CO3P", {{1, host}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}, {6, "3.2"}, {7, "5.1"}}},
       {"e2e_co3p_mute", "CO3P", {{1, host}, {2, "5"}, {3, "6"}, {4, "7"}, {5, "8"}, {6, "3.2"}, {7, "5.1"}}},
       {"e2e_co3p_vp", "vpoint", {{1, "7"}, {2, "VT_I4"}}, 1}});
  ASSERT_TRUE(m_install.BuildDatabase());
  ASSERT_TRUE(m_install.SetUnit01("co3prollinterval", "0"));
  ASSERT_TRUE(m_install.Start({}, 90000));
  const auto started = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_co3p_pieces") == "1234.5"; }, kValueMs))
      << InputValue("e2e_co3p_pieces").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return InputValue("time_update_co3p0").has_value(); }, kValueMs));
  EXPECT_FALSE(InputValue("e2e_co3p_mute").has_value());

  // The set-value delay (delaywhenstart=2) has passed by now; the device keeps the CO3P engine
  // in its 5 s waits while the write goes through.
  ASSERT_GE(Clock::now() - started, std::chrono::milliseconds(2500));
  ASSERT_TRUE(m_install.Db().Execute(std::string("INSERT INTO ") + kDatabase +
                                     ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_co3p_vp', '5')"));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_co3p_vp") == "5"; }, kValueMs))
      << InputValue("e2e_co3p_vp").value_or("(none)");
  ASSERT_TRUE(co3p.WaitFor("request 5.6.7.8", 2, kValueMs)) << co3p.Log();
  StopQuickly("a CO3P device that leaves an address unanswered");
}

}  // namespace
