// qorSiemenseTCPCore end to end beside qorcore: a plain qordb.4db made by the sqlcipher tool with
// S7 points of two controllers (node-snap7 servers with distinct contents on 127.0.0.2:102 and
// 127.0.0.3:102, process numbers 1 and 2, a Chinese name, a row that conflicts with its
// controller's number), qorcore building the database, and in the sub-folder s7/ copy 1 as a copy
// of the binary and copy 2 as a symbolic link to it. The web service's ping is a stub.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/text/text.h"
#include "tests/dataengine/fieldbus/s7/s7_peer.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/http_stub.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// All fixture statements name this database explicitly, and SetUp and TearDown both drop it, so a
// run never starts on the rows of one that was cut short.
constexpr char kDatabase[] = "qore2e_s7copies";
// Two loopback addresses let two servers listen on the same port 102 at once, as two real
// controllers would. On Linux a port below 1024 normally needs extra privileges to bind.
constexpr char kPlcA[] = "127.0.0.2";
constexpr char kPlcB[] = "127.0.0.3";
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 30000;
const std::string kChinese = "e2e_s7_\u6c34\u6e29";

// Asks condition every 200 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 200);
};

// Builds one project row. The process number is an argument of its own beside the controller
// address, so a test can give a row a number that differs from its controller's. The fixed "0" and
// "1" of fields 4 and 5 match the ending of the names 127_0_0_2_0_1 and 127_0_0_3_0_1 checked
// below.
e2e::ProjectPoint S7(const std::string& name, const std::string& plc, const std::string& address,
                     const std::string& process) {
  return {name, "simense1200TCP", {{1, address}, {3, plc}, {4, "0"}, {5, "1"}, {7, process}}, 1};
}

class LiveS7CopiesTest : public ::testing::Test {
 protected:
  // Runs the cheap checks (ports, database session) before it creates anything. A failed ASSERT
  // here skips the test body, but TearDown still runs, so TearDown has to cope with children and
  // servers that were never started.
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    for (const char* plc : {kPlcA, kPlcB}) {
      ASSERT_TRUE(s7test::PortFree(plc, 102)) << "port 102 of " << plc << " is in use; the S7 tests need it";
    }
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("e2e_s7copies");
    m_copies = m_folder / "s7";
    for (const fs::path& dir : {m_folder / "run", m_folder / "config", m_copies}) fs::create_directories(dir);
    fs::copy_file(QORCORE_BINARY, m_folder / "qorcore", fs::copy_options::overwrite_existing);
    fs::copy_file(QORS7_BINARY, m_copies / "qorSiemenseTCPCore1", fs::copy_options::overwrite_existing);
    // The test expects running number 2 from this link, so the number has to come from the name
    // the program is started under. A path resolved to QORS7_BINARY would lose it.
    fs::create_symlink(QORS7_BINARY, m_copies / "qorSiemenseTCPCore2");
    ASSERT_TRUE(m_ping.Listening());
    testpeer::HttpStubReply reply;
    reply.body = "{\"err\": 0, \"data\": 1}";
    m_ping.SetReply(reply);

    // qorcore.ini belongs to qorcore alone and holds the server accounts; the S7 copies get their
    // own config.ini in s7/. The web port is the one the stub reports, so m_ping has to be
    // listening before this text is written.
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[zaftgateway]\ndelaywhenstart=2\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\ncommandwindowms=0\n"
        << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
        << "[install]\nadminuser=" << s.adminUser << "\nadminpassword=" << s.adminPassword
        << "\nbrokerhost=" << s.brokerHost << "\nbrokerport=" << s.brokerPort << "\nbrokeruser=" << s.brokerUser
        << "\nbrokerpassword=" << s.brokerPassword << "\nredishost=" << s.redisHost << "\nredisport=" << s.redisPort
        << "\nredispassword=" << s.redisPassword << "\nwebhost=127.0.0.1\nwebport=" << m_ping.Port() << "\n";
    // Closing flushes the buffered text before the mode is narrowed. The file holds passwords,
    // hence access for the owner only.
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream config(m_copies / "config.ini", std::ios::trunc);
    config << "[zaftgateway]\ndelaywhenstart=2\n[testperiods]\ninitretryms=1000\ninstancepausems=300\n";
  }

  void TearDown() override {
    // The programs go first, so that none of them still polls the servers or uses the database
    // when those are taken away below. Their output is printed after the kill and so includes the
    // last lines.
    for (e2e::CChildProcess* child : {&m_copy1, &m_copy2, &m_core}) {
      if (child->Running()) child->Kill();
    }
    if (HasFailure()) {
      std::cout << "---- qorcore ----\n" << m_core.Output() << "\n---- copy 1 ----\n" << m_copy1.Output()
                << "\n---- copy 2 ----\n" << m_copy2.Output() << "\n---- end ----" << std::endl;
    }
    m_serverA.Stop();
    m_serverB.Stop();
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  // The result is an empty optional when the query yields no value. Comparing an empty optional
  // with a text gives false, so a polling condition simply keeps waiting until the row appears.
  std::optional<std::string> Value(const std::string& table, const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase + "." + table + " WHERE pointname = '" +
                           m_db.Escape(point) + "'");
  }
  std::optional<std::string> S7Input(const std::string& point) { return Value("realtimedata_input_siemense_tcp", point); }
  // Returns the bytes as lowercase hex text, for example "2a" for 42. ASSERT cannot be used in a
  // function that returns a value, so a failed read is recorded by EXPECT. Inside WaitUntil one
  // failed read therefore fails the test even if a later poll succeeds.
  std::string PeerRead(const std::string& plc, const std::string& area, int start, int bytes) {
    std::string out;
    EXPECT_EQ(s7test::RunS7Client({"read", plc, area, std::to_string(start), std::to_string(bytes)}, out), 0) << out;
    return out;
  }
  // Gives every child the same runtime and config folders, kept apart from those of the user
  // running the tests. The output file always lands in m_folder, also when the child's working
  // folder is s7/, so each start needs its own output name.
  bool Start(e2e::CChildProcess& child, const std::string& program, const std::string& folder,
             const std::string& output) {
    const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                                                            {"XDG_CONFIG_HOME", (m_folder / "config").string()}};
    return child.Start(program, folder, (m_folder / output).string(), environment);
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_copies;
  testpeer::HttpStub m_ping;
  s7test::S7ServerPeer m_serverA;
  s7test::S7ServerPeer m_serverB;
  e2e::CChildProcess m_core;
  e2e::CChildProcess m_copy1;
  e2e::CChildProcess m_copy2;
};

// Order matters: the servers come first, then qorcore, which builds the database, and only then
// the copies that work on its tables. The two copies stay up through all checks, because the
// second-instance check needs copy 1 running.
TEST_F(LiveS7CopiesTest, EachCopyServesItsControllersAndExecutesItsCommandsAfterTheDelay) {
  // DB1 of A holds 11, 12, 13 …, of B 21, 22, 23 …; DB2 takes the writes.
  ASSERT_TRUE(m_serverA.Start(kPlcA, {"DB1:8:0b0c0d0e0f101112", "DB2:8"}, (m_folder / "server_a.out").string()))
      << m_serverA.Output();
  ASSERT_TRUE(m_serverB.Start(kPlcB, {"DB1:8:1516171819" "1a1b1c", "DB2:8"}, (m_folder / "server_b.out").string()))
      << m_serverB.Output();
  // The conflict row names controller B with process 1 while the other rows of B say 2. It reads
  // byte 2 of B's DB1, which is hex 17, so the expected value 23 can come only from B; the same
  // byte of A is 13.
  e2e::BuildProjectFile((m_folder / "qordb.4db").string(), "", kDatabase,
                        {S7("e2e_s7_a", kPlcA, "DB1,BYTE0", "1"), S7(kChinese, kPlcA, "DB1,BYTE1", "1"),
                         S7("e2e_s7_b", kPlcB, "DB1,BYTE0", "2"), S7("e2e_s7_bw", kPlcB, "DB2,BYTE0", "2"),
                         S7("e2e_s7_conflict", kPlcB, "DB1,BYTE2", "1")});

  // The start message has to be seen before the next INSERT, because the output table exists only
  // once qorcore has built the schema.
  ASSERT_TRUE(Start(m_core, (m_folder / "qorcore").string(), m_folder.string(), "qorcore.out"));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs));
  // A command already waiting for copy 2 when it starts: it is discarded, never written.
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output_siemense_tcp (pointname, pointvalue) VALUES ('e2e_s7_bw', '99')"));

  ASSERT_TRUE(Start(m_copy1, (m_copies / "qorSiemenseTCPCore1").string(), m_copies.string(), "copy1.out"));
  ASSERT_TRUE(Start(m_copy2, (m_copies / "qorSiemenseTCPCore2").string(), m_copies.string(), "copy2.out"));
  ASSERT_TRUE(m_copy1.WaitForOutput("qorSiemenseTCPCore(0.2.9) started successfully!", kStartMs));
  ASSERT_TRUE(m_copy2.WaitForOutput("qorSiemenseTCPCore(0.2.9) started successfully!", kStartMs));
  // Taken after both copies have reported their start, so the delay measured from here has begun
  // in both of them.
  const auto startedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(m_copy1.CountInOutput("Process Running Number: 1"), 1);
  EXPECT_EQ(m_copy2.CountInOutput("Process Running Number: 2"), 1);
  // Both copies report the conflict, including copy 2, whose number is the one that holds for this
  // controller. Each is expected to do so exactly once.
  for (e2e::CChildProcess* copy : {&m_copy1, &m_copy2}) {
    EXPECT_EQ(copy->CountInOutput("ERROR: PLC(127.0.0.3) ProcessNumber 1 and 2 Conflict!!"), 1);
  }

  EXPECT_TRUE(WaitUntil([&] { return S7Input("e2e_s7_a") == "11"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return S7Input(kChinese) == "12"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return S7Input("e2e_s7_b") == "21"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return S7Input("e2e_s7_conflict") == "23"; }, kValueMs));  // copy 2's controller
  EXPECT_EQ(S7Input("127_0_0_2_0_1"), "0");
  EXPECT_EQ(S7Input("127_0_0_3_0_1"), "0");
  // The values must also arrive in the general input table, not just in the one for the S7
  // protocol. One point of each copy is checked, the Chinese name being the one for copy 1.
  EXPECT_TRUE(WaitUntil([&] { return Value("realtimedata_input", "e2e_s7_b") == "21"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return Value("realtimedata_input", kChinese) == "12"; }, kValueMs));
  // The waiting command must be gone from the table and must have left no trace in the controller.
  // Had 99 been written, the read below would give "63" instead of "00".
  EXPECT_FALSE(Value("realtimedata_output_siemense_tcp", "e2e_s7_bw").has_value());
  EXPECT_EQ(PeerRead(kPlcB, "DB2", 0, 1), "00");

  // The copies' config.ini sets delaywhenstart=2, so 2500 ms is half a second past the delay.
  // sleep_until counts the time the checks above have already used and returns at once when they
  // took longer.
  std::this_thread::sleep_until(startedAt + std::chrono::milliseconds(2500));
  // This command enters through the general output table, unlike the discarded one, so it also
  // covers the way from there to the S7 copy. The polls below follow it to the controller, where
  // 42 reads as hex 2a, and back through a read pass into the input table.
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_s7_bw', '42')"));
  EXPECT_TRUE(WaitUntil([&] { return PeerRead(kPlcB, "DB2", 0, 1) == "2a"; }, kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return S7Input("e2e_s7_bw") == "42"; }, kValueMs));
  // Only the copy that serves B may act on the command. Copy 1 must not log it, and the same byte
  // in DB2 of A must keep its zero.
  EXPECT_EQ(m_copy1.CountInOutput("e2e_s7_bw->42"), 0);
  EXPECT_EQ(PeerRead(kPlcA, "DB2", 0, 1), "00");

  // Each copy records its version and its status under its own program name, number included, so
  // the two do not overwrite each other's entries.
  for (const char* copy : {"qorSiemenseTCPCore1", "qorSiemenseTCPCore2"}) {
    EXPECT_EQ(m_db.QueryValue(std::string("SELECT unitproperty02 FROM ") + kDatabase +
                              ".unit01 WHERE unitproperty01 = 'version_" + copy + "'"),
              "0.2.9");
    EXPECT_NE(m_db.QueryValue(std::string("SELECT count(*) FROM ") + kDatabase + ".core_status WHERE process = '" +
                              copy + "'"),
              "0");
  }

  // Starts the same program path again while copy 1 still runs, so this has to come before the
  // SIGTERM loop. The refused instance ends with status 0, which makes the message the only sign
  // of the refusal.
  e2e::CChildProcess second;
  ASSERT_TRUE(Start(second, (m_copies / "qorSiemenseTCPCore1").string(), m_copies.string(), "copy1_again.out"));
  int exitCode = -1;
  ASSERT_TRUE(second.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(second.CountInOutput("ERROR: Another qorSiemenseTCPCore1 is running, Start failed."), 1);

  for (e2e::CChildProcess* copy : {&m_copy1, &m_copy2}) {
    ASSERT_TRUE(copy->Signal(SIGTERM));
    // Set back to -1 so that the 0 expected below can only come from this child and not from the
    // one before it.
    exitCode = -1;
    ASSERT_TRUE(copy->WaitForExit(kStopMs, exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(copy->CountInOutput("ctrl-shutdown event"), 1);
  }
  // qorcore is stopped after the copies, so they shut down while it is still running. Here the
  // test asks only that it ends in time.
  ASSERT_TRUE(m_core.Signal(SIGTERM));
  ASSERT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
}

// One controller of the copy misbehaves: a peer that accepts and never answers, one that trickles a
// byte a second, or a controller that was read and then froze (SIGSTOP). The other controller's
// values keep following the controller, and SIGTERM ends the copy within 10 s with status 0.
TEST_F(LiveS7CopiesTest, AHostileControllerHoldsUpNeitherTheOtherNorTheStop) {
  enum class Kind { kSilent, kTrickle, kFrozen };
  struct Case {
    const char* what;
    Kind kind;
  };
  const Case cases[] = {{"silent", Kind::kSilent}, {"trickle", Kind::kTrickle}, {"frozen", Kind::kFrozen}};
  constexpr int kHostileStartMs = 30000;  // the copy's start-up waits one request deadline for it
  constexpr int kFollowMs = 10000;        // a request deadline of the hostile one, a read pass and a cycle
  constexpr int kStopWithinMs = 10000;

  ASSERT_TRUE(m_serverB.Start(kPlcB, {"DB1:8:15", "DB2:8"}, (m_folder / "server_b.out").string()))
      << m_serverB.Output();
  // Both controllers carry process number 1, so a single copy serves the hostile one and the
  // healthy one. That is what lets one hold up the other. A's row stands first, and the start-up
  // check below relies on A being tried before B.
  e2e::BuildProjectFile((m_folder / "qordb.4db").string(), "", kDatabase,
                        {S7("e2e_s7_a", kPlcA, "DB1,BYTE0", "1"), S7("e2e_s7_b", kPlcB, "DB1,BYTE0", "1")});
  // Replaces the config.ini from SetUp and adds a reconnect period of 2 s, so that several
  // reconnects to A fall into the time each case runs.
  std::ofstream config(m_copies / "config.ini", std::ios::trunc);
  config << "[zaftgateway]\ndelaywhenstart=2\n[testperiods]\ninitretryms=1000\ninstancepausems=300\n"
         << "reconnectms=2000\n";
  // Needed here because the stream lives until the end of the test, while the copies read the file
  // long before that.
  config.close();
  ASSERT_TRUE(Start(m_core, (m_folder / "qorcore").string(), m_folder.string(), "qorcore.out"));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs));

  // Counts on across the cases and is raised before each write, so B gets hex 21 to 29, read as 33
  // to 41. No value repeats and none equals the initial 21, so a row left by an earlier round or
  // case cannot satisfy the check.
  int value = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::CChildProcess hostile;
    if (c.kind == Kind::kFrozen) {
      ASSERT_TRUE(m_serverA.Start(kPlcA, {"DB1:8:0b"}, (m_folder / "server_a.out").string())) << m_serverA.Output();
    } else {
      ASSERT_TRUE(hostile.Start("/usr/bin/python3",
                                {std::string(QOR_PEERS_DIR) + "/s7_hostile_peer.py",
                                 c.kind == Kind::kSilent ? "silent" : "trickle", kPlcA},
                                m_folder.string(), (m_folder / (std::string("hostile_") + c.what + ".out")).string(),
                                {}));
      // Without this wait the copy could try A before the peer listens and get a refused
      // connection, which is not the behaviour under test.
      ASSERT_TRUE(hostile.WaitForOutput("listening", 10000)) << hostile.Output();
    }

    if (c.kind == Kind::kSilent) {
      // A stop while the start-up waits for the hostile controller.
      e2e::CChildProcess starting;
      ASSERT_TRUE(Start(starting, (m_copies / "qorSiemenseTCPCore1").string(), m_copies.string(), "copy_starting.out"));
      ASSERT_TRUE(starting.WaitForOutput("Try connect to PLC(127.0.0.2", kHostileStartMs)) << starting.Output();
      const auto signalled = std::chrono::steady_clock::now();
      ASSERT_TRUE(starting.Signal(SIGTERM));
      int exitCode = -1;
      // Waits up to 30 s although only 10 s are allowed. A stop that is too slow is then measured
      // and reported with its real duration, instead of ending the test without a figure.
      ASSERT_TRUE(starting.WaitForExit(kStopMs, exitCode)) << starting.Output();
      const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                signalled).count();
      EXPECT_LE(stopMs, kStopWithinMs) << starting.Output();
      EXPECT_EQ(exitCode, 0);
      // Shows that the signal arrived while the copy was still busy with A: had the start-up moved
      // on, a connection attempt to B would be in the output.
      EXPECT_EQ(starting.CountInOutput("Try connect to PLC(127.0.0.3"), 0);
      std::cout << "[ measured ] silent, during start-up: SIGTERM ended the copy in " << stopMs << " ms" << std::endl;
    }

    e2e::CChildProcess copy;
    ASSERT_TRUE(Start(copy, (m_copies / "qorSiemenseTCPCore1").string(), m_copies.string(),
                      std::string("copy_") + c.what + ".out"));
    ASSERT_TRUE(copy.WaitForOutput("qorSiemenseTCPCore(0.2.9) started successfully!", kHostileStartMs))
        << copy.Output();
    // A must have been read once before it is frozen, so the copy already holds a working
    // connection. After SIGSTOP the kernel keeps that connection open while the process answers
    // nothing, so the copy sees silence rather than a disconnect.
    if (c.kind == Kind::kFrozen) {
      ASSERT_TRUE(WaitUntil([&] { return S7Input("e2e_s7_a") == "11"; }, kValueMs)) << copy.Output();
      ASSERT_EQ(::kill(m_serverA.Pid(), SIGSTOP), 0);
    }

    // B's value is changed three times over some 15 s, during which A's reads and reconnects fail.
    int64_t slowestMs = 0;
    for (int round = 0; round < 3; ++round) {
      ++value;
      std::string out;
      ASSERT_EQ(s7test::RunS7Client({"write", kPlcB, "DB1", "0", platform::text::Format("%02x", value)}, out), 0)
          << out;
      // The clock starts once the client has finished the write, so the figure covers the copy's
      // read and the database update, to within the 200 ms polling step.
      const auto written = std::chrono::steady_clock::now();
      EXPECT_TRUE(WaitUntil([&] { return S7Input("e2e_s7_b") == std::to_string(value); }, kFollowMs))
          << "round " << round << "\n" << copy.Output();
      slowestMs = std::max<int64_t>(slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - written).count());
      // The pause is longer than the 2 s reconnect period, so the next write meets another phase
      // of the failing connection to A.
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }

    const auto signalled = std::chrono::steady_clock::now();
    // A is still silent, trickling or frozen at this point; the clean-up of the peer comes after
    // the measurement on purpose.
    ASSERT_TRUE(copy.Signal(SIGTERM));
    int exitCode = -1;
    ASSERT_TRUE(copy.WaitForExit(kStopMs, exitCode)) << copy.Output();
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_LE(stopMs, kStopWithinMs) << copy.Output();
    EXPECT_EQ(exitCode, 0);
    std::cout << "[ measured ] " << c.what << ": B followed within " << slowestMs << " ms, SIGTERM ended the copy in "
              << stopMs << " ms" << std::endl;
    RecordProperty(std::string(c.what) + "_stop_ms", static_cast<int>(stopMs));

    // A stopped process cannot react to a request to terminate until it is continued, so SIGCONT
    // comes before Stop. The address is then free for the next peer.
    if (c.kind == Kind::kFrozen) {
      ::kill(m_serverA.Pid(), SIGCONT);
      m_serverA.Stop();
    } else {
      hostile.Kill();
    }
  }
  ASSERT_TRUE(m_core.Signal(SIGTERM));
  int exitCode = -1;
  ASSERT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
}

}  // namespace
