// qorcore with virtual points beside points of one kind whose peer misbehaves (tests/peers/
// hostile_peer.py: accepts and never answers, answers a byte a second, or sends half a frame and
// closes). The virtual points keep their cycle: every value written to realtimedata_output reaches
// realtimedata_input within a few seconds, also right after a write to the hostile kind's point;
// and SIGTERM ends the program within 10 s with status 0. Each row prints its measured times.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/dataengine/opc/opc_sim_config.h"
#include "tests/support/core_installation.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using Mode = e2e::CHostilePeer::Mode;

// One database per test: the suite's tests run side by side.
const char* const kDatabase = testenv::DatabaseName("qore2e_hostile");
constexpr char kProjectKey[] = "e2e.hostile-key.4";
constexpr char kToken[] = "e2e-hostile-token";
constexpr char kVirtualPoint[] = "e2e_hostile_vp";
constexpr char kHostilePoint[] = "e2e_hostile_peer";
// The project-file listener (fixed).
constexpr int kDownloadPort = 3456;
constexpr int kStartMs = 60000;
// The program reaches its peer soon after the start; reconnects come within seconds.
constexpr int kContactMs = 30000;
// realtimedata_output is taken after the start delay (delaywhenstart=2).
constexpr int kStartDelayMs = 2500;
// Two cycles of the main loop and the virtual points' check, with room for a loaded machine.
constexpr int kRoundTripMs = 5000;
// Round trips are repeated over this window, so that a peer's poll that stalls in between is met.
constexpr int kWindowMs = 12000;
constexpr int kStopMs = 10000;
// A stop that overruns is still waited for this long, to report how long it took.
constexpr int kOverrunMs = 50000;
// IEC 104 points name no port: the station listens on 2404 on an address of its own.
constexpr char kStationAddress[] = "127.0.104.41";
constexpr int kStationPort = 2404;

struct HostileRow {
  const char* name;
  e2e::CHostilePeer::Options peer;
  // The kind's point aimed at the peer's port.
  std::function<e2e::ProjectPoint(int port)> point;
  // Sections of qorcore.ini the kind needs, and unit01 settings put in before the start.
  std::function<std::string(int port)> sections;
  std::vector<std::pair<std::string, std::string>> unit01;
};

// gtest names a row by this in its listing.
void PrintTo(const HostileRow& row, std::ostream* out) { *out << row.name; }

e2e::CHostilePeer::Options Peer(Mode mode, std::string frame = {}, std::string fill = {}, bool onRequest = true) {
  e2e::CHostilePeer::Options options;
  options.mode = mode;
  options.frame = std::move(frame);
  options.fill = std::move(fill);
  options.onRequest = onRequest;
  return options;
}

std::string NoSections(int) { return std::string(); }

e2e::ProjectPoint ModbusPoint(int port) {
  return {kHostilePoint, "modbus", {{1, "1"}, {2, "1"}, {3, "3"}, {5, "127.0.0.1/" + std::to_string(port)}, {6, "1"}},
          1};
}

e2e::ProjectPoint WebPoint(int port) {
  return {kHostilePoint, "web", {{1, "i1"}, {2, "g1"}, {3, "127.0.0.1:" + std::to_string(port)}, {5, "op"}, {6, "pw"}}, 1};
}

// A read of one holding register answered as 0xFFFF: transaction 1, length 5, unit 1, FC 3, 2 bytes.
const std::string kModbusReply("\x00\x01\x00\x00\x00\x05\x01\x03\x02\xff\xff", 11);
// A CO3P reply: start, executed, data 00 0C 22 32, check, end.
const std::string kCo3pReply("\xdb\x55\x00\x0c\x22\x32\x49\xdd", 8);
// The head of an HTTP reply whose body never comes (JSON white space follows, a byte a second).
const std::string kHttpHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n[";

const std::vector<HostileRow>& Rows() {
  static const std::vector<HostileRow> rows = [] {
    const testenv::ServerSettings& s = testenv::Servers();
    e2e::CHostilePeer::Options station = Peer(Mode::kBlackHole);
    station.address = kStationAddress;
    station.port = kStationPort;
    return std::vector<HostileRow>{
        {"ModbusTcpBlackHole", Peer(Mode::kBlackHole), ModbusPoint, NoSections, {}},
        {"ModbusTcpCloseMidFrame", Peer(Mode::kCloseMidFrame, kModbusReply), ModbusPoint, NoSections, {}},
        {"Iec104SilentStation", station,
         [](int) {
           return e2e::ProjectPoint{kHostilePoint, "protocol104", {{1, kStationAddress}, {3, "6"}, {4, "500"}, {5, "0"}}, 1};
         },
         NoSections, {}},
        {"Co3pTrickle", Peer(Mode::kTrickle, kCo3pReply),
         [](int port) {
           return e2e::ProjectPoint{kHostilePoint, "CO3P",
                                    {{1, "127.0.0.1/" + std::to_string(port)}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"},
                                     {6, "3.2"}, {7, "5.1"}},
                                    1};
         },
         NoSections, {{"co3prollinterval", "2"}}},
        {"RestBlackHole", Peer(Mode::kBlackHole), WebPoint, NoSections, {}},
        {"RestTrickle", Peer(Mode::kTrickle, kHttpHead, " "), WebPoint, NoSections, {}},
        {"MysqlSourceBlackHole", Peer(Mode::kBlackHole),
         [s](int port) {
           return e2e::ProjectPoint{kHostilePoint, "DB-MySQL",
                                    {{1, "my"}, {3, "127.0.0.1"}, {4, s.adminUser}, {5, s.adminPassword},
                                     {6, std::to_string(port)}, {7, "names"}, {8, "qore2e_hostile_src"}, {9, "0"}},
                                    1};
         },
         NoSections, {}},
        {"OpcBridgeBlackHole", Peer(Mode::kBlackHole),
         [](int) {
           return e2e::ProjectPoint{kHostilePoint, "OPC", {{1, "plant.level"}, {2, "VT_I4"}, {3, opcsim::kProgId}}, 1};
         },
         [](int port) {
           return "[opcda]\nbridgeport=" + std::to_string(port) + "\nbridgetoken=" + kToken + "\n";
         },
         {}},
    };
  }();
  return rows;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class LiveQorcoreHostilePeerTest : public ::testing::TestWithParam<HostileRow> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_core.Db().Connected());
  }
  void TearDown() override {
    if (HasFailure()) {
      m_core.PrintOutput();
      std::cout << "---- hostile peer ----\n" << m_peer.Output() << "---- end ----" << std::endl;
    }
  }
  bool Write(const std::string& point, const std::string& value) {
    return m_core.Db().Execute(std::string("INSERT INTO ") + kDatabase +
                               ".realtimedata_output (pointname, pointvalue) VALUES ('" + point + "', '" + value + "')");
  }

  e2e::CCoreInstallation m_core{QORCORE_BINARY, "e2e_hostile", kDatabase, kProjectKey};
  e2e::CHostilePeer m_peer{"e2e"};
};

TEST_P(LiveQorcoreHostilePeerTest, VirtualPointsKeepTheirCycleAndStopIsPrompt) {
  const HostileRow& row = GetParam();
  ASSERT_TRUE(m_peer.Start(row.peer)) << "the hostile peer does not listen on " << row.peer.address << ":"
                                      << row.peer.port << "\n" << m_peer.Output();
  const int port = m_peer.Port();

  ASSERT_TRUE(m_core.BuildDatabase());
  for (const auto& [key, value] : row.unit01) ASSERT_TRUE(m_core.SetUnit01(key, value));
  e2e::BuildProjectFile(m_core.ProjectFile(), kProjectKey, kDatabase,
                        {{kVirtualPoint, "vpoint", {{1, "0"}, {2, "VT_I4"}}, 1}, row.point(port)});
  m_core.WriteIni({}, row.sections(port));

  const Clock::time_point launched = Clock::now();
  ASSERT_TRUE(m_core.Start({}, kStartMs)) << "no start line within " << kStartMs / 1000 << " s";
  const Clock::time_point started = Clock::now();
  EXPECT_TRUE(m_peer.WaitForAccept(kContactMs)) << "qorcore never reached the hostile peer";

  // A command for the hostile kind's point first: its write must not hold up the main loop.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(kStartDelayMs));
  EXPECT_TRUE(Write(kHostilePoint, "5"));
  double slowest = 0;
  int trips = 0;
  const Clock::time_point windowEnd = Clock::now() + std::chrono::milliseconds(kWindowMs);
  for (int value = 11; Clock::now() < windowEnd; value += 11) {
    const std::string text = std::to_string(value);
    const Clock::time_point written = Clock::now();
    ASSERT_TRUE(Write(kVirtualPoint, text));
    const bool arrived = e2e::WaitUntil([&] { return m_core.InputValue(kVirtualPoint) == text; }, kRoundTripMs);
    slowest = std::max(slowest, Seconds(Clock::now() - written));
    ++trips;
    if (!arrived) {
      ADD_FAILURE() << "the virtual point's value " << text << " did not reach realtimedata_input within "
                    << kRoundTripMs / 1000 << " s";
      break;
    }
  }

  e2e::CChildProcess& core = m_core.Core();
  const Clock::time_point signalled = Clock::now();
  ASSERT_TRUE(core.Signal(SIGTERM));
  int status = -1;
  bool ended = core.WaitForExit(kStopMs, status);
  const bool inTime = ended;
  if (!ended) ended = core.WaitForExit(kOverrunMs, status);
  const double stop = Seconds(Clock::now() - signalled);
  std::cout << "[hostile] " << row.name << " (" << e2e::CHostilePeer::ModeName(row.peer.mode)
            << "): start " << Seconds(started - launched) << " s, " << trips << " round trips, slowest " << slowest
            << " s, connections " << m_peer.Accepted() << ", stop "
            << (ended ? std::to_string(stop) + " s, status " + std::to_string(status)
                      : "not ended after " + std::to_string(stop) + " s")
            << std::endl;
  EXPECT_TRUE(inTime) << "SIGTERM took " << stop << " s";
  EXPECT_EQ(status, 0);
}

// The prefix starts with "Live" so that the rows run as live tests, under the servers' lock.
INSTANTIATE_TEST_SUITE_P(LiveKinds, LiveQorcoreHostilePeerTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

}  // namespace
