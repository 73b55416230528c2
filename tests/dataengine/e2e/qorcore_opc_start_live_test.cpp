// qorcore with an OPC point whose bridge takes connections and never answers, with the program's
// own OPC periods (10 s per bridge call, 5 s between connect attempts): a SIGTERM at points of
// the start ends the program within 10 s with status 0, and a virtual point is served from the
// first cycles while the OPC engine is still on its first connect attempt.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/support/core_installation.h"
#include "tests/support/hostile_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDatabase[] = "qore2e_opcstart";
constexpr char kProjectKey[] = "e2e.opcstart-key.4";
constexpr char kToken[] = "e2e-opcstart-token";
constexpr char kVirtualPoint[] = "e2e_opcstart_vp";
constexpr int kStartMs = 60000;
constexpr int kStopMs = 10000;
// A stop that overruns is still waited for this long, to report how long it took.
constexpr int kOverrunMs = 60000;
// realtimedata_output is taken after the start delay (delaywhenstart=2).
constexpr int kStartDelayMs = 2500;
constexpr int kRoundTripMs = 5000;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class LiveQorcoreOpcStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    e2e::CHostilePeer::Options silent;
    silent.mode = e2e::CHostilePeer::Mode::kBlackHole;
    ASSERT_TRUE(m_bridge.Start(silent)) << m_bridge.Output();
  }

  // An installation with a virtual point and the OPC point on the silent bridge; no OPC period
  // shortened.
  void Prepare(e2e::CCoreInstallation& core) {
    ASSERT_TRUE(core.BuildDatabase());
    e2e::BuildProjectFile(core.ProjectFile(), kProjectKey, kDatabase,
                          {{kVirtualPoint, "vpoint", {{1, "0"}, {2, "VT_I4"}}, 1},
                           {"e2e_opcstart_opc", "OPC", {{1, "plant.level"}, {2, "VT_I4"}, {3, opcsim::kProgId}}, 1}});
    core.WriteIni({}, "[opcda]\nbridgeport=" + std::to_string(m_bridge.Port()) + "\nbridgetoken=" + kToken + "\n");
  }

  // SIGTERM; true when the program ended within 10 s with status 0. Prints how long it took.
  bool StopsInTime(e2e::CCoreInstallation& core, const std::string& when) {
    const Clock::time_point signalled = Clock::now();
    if (!core.Core().Signal(SIGTERM)) return false;
    int status = -1;
    bool ended = core.Core().WaitForExit(kStopMs, status);
    const bool inTime = ended;
    if (!ended) ended = core.Core().WaitForExit(kOverrunMs, status);
    const double took = Seconds(Clock::now() - signalled);
    std::cout << "[opc start] SIGTERM " << when << ": "
              << (ended ? "ended after " + std::to_string(took) + " s, status " + std::to_string(status)
                        : "not ended after " + std::to_string(took) + " s")
              << std::endl;
    EXPECT_TRUE(inTime) << "SIGTERM " << when << " took " << took << " s";
    EXPECT_EQ(status, 0);
    return inTime && status == 0;
  }

  e2e::CHostilePeer m_bridge{"opcstart"};
};

TEST_F(LiveQorcoreOpcStartTest, SigtermDuringTheStartEndsTheProgramWithinTenSeconds) {
  // The point buffer fill, and the start of the OPC engine.
  for (const char* line : {"INFO : Init Realtime DB Input Datas...", "INFO : Init OPC Engine..."}) {
    SCOPED_TRACE(line);
    e2e::CCoreInstallation core{QORCORE_BINARY, "e2e_opcstart_stop", kDatabase, kProjectKey};
    ASSERT_NO_FATAL_FAILURE(Prepare(core));
    ASSERT_TRUE(core.Launch());
    ASSERT_TRUE(core.Core().WaitForOutput(line, kStartMs)) << "no line \"" << line << "\"";
    if (!StopsInTime(core, std::string("at \"") + line + "\"")) core.PrintOutput();
  }
}

TEST_F(LiveQorcoreOpcStartTest, VirtualPointsAreServedWithoutWaitingForTheBridge) {
  e2e::CCoreInstallation core{QORCORE_BINARY, "e2e_opcstart_vp", kDatabase, kProjectKey};
  ASSERT_NO_FATAL_FAILURE(Prepare(core));
  const Clock::time_point launched = Clock::now();
  ASSERT_TRUE(core.Start({}, kStartMs)) << "no start line within " << kStartMs / 1000 << " s";
  const Clock::time_point started = Clock::now();
  // The engine's first attempt waits for the greeting up to the 10 s call deadline, and the second
  // comes 5 s after it: the start did not wait for them.
  EXPECT_LE(m_bridge.Accepted(), 1);
  std::this_thread::sleep_until(started + std::chrono::milliseconds(kStartDelayMs));
  ASSERT_TRUE(core.Db().Execute(std::string("INSERT INTO ") + kDatabase +
                                ".realtimedata_output (pointname, pointvalue) VALUES ('" + kVirtualPoint + "', '11')"));
  EXPECT_TRUE(e2e::WaitUntil([&] { return core.InputValue(kVirtualPoint) == "11"; }, kRoundTripMs));
  const Clock::time_point served = Clock::now();
  EXPECT_LE(m_bridge.Accepted(), 1) << "the virtual point was served only after the OPC start gave up";
  std::cout << "[opc start] start line after " << Seconds(started - launched) << " s, virtual point served after "
            << Seconds(served - launched) << " s, bridge connections " << m_bridge.Accepted() << std::endl;
  if (!StopsInTime(core, "after the start") || HasFailure()) core.PrintOutput();
}

}  // namespace
