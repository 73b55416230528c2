// qorcore with an IEC 104 station that dies without closing its connection (the station simulator
// on the drivers' fixed port, made silent), with t1 and t3 shortened through [testperiods]: the
// master notices within t1 + t3, connects again at once and takes the values of the new link; a
// stop with a silent station ends quickly and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/dataengine/fieldbus/iec104_station.h"
#include "tests/support/core_installation.h"

namespace {

constexpr char kDatabase[] = "qore2e_iec104";
constexpr char kProjectKey[] = "e2e.iec104-key.4";
constexpr int kT1Ms = 1500;
constexpr int kT3Ms = 2500;
constexpr int kValueMs = 20000;
constexpr int kStopLimitMs = 10000;

using Clock = std::chrono::steady_clock;
using e2e::WaitUntil;

class LiveQorcoreIec104SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::TcpPortIsFree(3456)) << e2e::PortTakenMessage(3456);
    ASSERT_TRUE(m_install.Db().Connected());
    m_install.WriteIni("commandwindowms=0\niec104t1ms=" + std::to_string(kT1Ms) +
                       "\niec104t3ms=" + std::to_string(kT3Ms) + "\n");
  }
  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
  }
  std::optional<std::string> InputValue(const std::string& point) { return m_install.InputValue(point); }

  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_iec104", kDatabase, kProjectKey};
};

TEST_F(LiveQorcoreIec104SupervisionTest, SilentStationIsDroppedAndReconnectedWithinT1PlusT3) {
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
  const auto stop = Clock::now();
  EXPECT_EQ(m_install.Stop(30000), 0);
  const auto took = Clock::now() - stop;
  EXPECT_LT(took, std::chrono::milliseconds(kStopLimitMs));
  std::printf("stop with a silent IEC 104 station: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
