// The DTU sender on a modem: socat pty pairs stand for the serial lines and tests/peers/dtu_modem.py
// for the modem, scripted from its command dialogue. Suites on unit01 settings (reserve port,
// terminator, receive mode) use the live MySQL server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "common/db/common_db_access.h"
#include "dataengine/remote/dtu_sender.h"
#include "dataengine/remote/serial_port.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"
#include "tests/dataengine/fieldbus/pty_pair.h"
#include "tests/dataengine/remote/dtu_test_support.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace {

using dtutest::Contains;
using dtutest::WaitUntil;

// These numbers link the sender to its devices: the port number passed to the sender is looked up
// as "COM5" or "COM6" in the ini file that WriteMapping creates.
constexpr int kPrimaryCom = 5;
constexpr int kReserveCom = 6;

// One modem simulator on end "b" of a pty pair.
class ModemPeer {
 public:
  ModemPeer(const std::string& folder, const std::string& mode) : m_folder(folder), m_pair(folder), m_mode(mode) {}
  ~ModemPeer() {
    // The process gets 3 seconds to end after SIGTERM and is killed otherwise, so a hanging peer
    // does not outlive the test. This happens before the members are destroyed, while the pty pair
    // still exists.
    if (m_process.Running()) {
      m_process.Signal(SIGTERM);
      int code = 0;
      if (!m_process.WaitForExit(3000, code)) m_process.Kill();
    }
  }
  // The pty pair comes first because the peer needs the device name of end "b". Truncating the log
  // keeps events of an earlier run out of the checks, and waiting for "modem on" ensures that the
  // first command finds a modem listening.
  bool Start() {
    if (!m_pair.Start()) return false;
    std::ofstream(m_folder + "/events.log", std::ios::trunc);
    const std::map<std::string, std::string> environment = {
        {"DTU_MODEM_DEVICE", m_pair.EndB()}, {"DTU_MODEM_MODE", m_mode}, {"PEER_LOG", m_folder + "/events.log"}};
    return m_process.Start(std::string(QOR_PEERS_DIR) + "/dtu_modem.py", m_folder, m_folder + "/modem.out",
                           environment) &&
           m_process.WaitForOutput("modem on", 30000);
  }
  std::string Device() const { return m_pair.EndA(); }
  std::string Log() const { return e2e::ReadFileText(m_folder + "/events.log"); }
  // The whole log is searched on each try, so a text that was logged earlier satisfies the wait at
  // once. To wait for a second occurrence, a test has to count.
  bool WaitForLog(const std::string& part, int timeoutMs = 30000) const {
    return WaitUntil([&] { return Contains(Log(), part); }, timeoutMs);
  }
  // Bytes for the site, each text in one write.
  void Send(const std::string& jsonList) { dtutest::QueueCentreActions(m_folder, jsonList); }

 private:
  std::string m_folder;
  serialtest::PtyPair m_pair;
  std::string m_mode;
  e2e::CChildProcess m_process;
};

// The result has the form "[serial]", "COM5=<primary>", "COM6=<reserve>". The stream closes before
// the path is returned, so a reader finds the complete file. Tests without a reserve modem pass a
// path at which they create no device.
std::string WriteMapping(const std::string& folder, const std::string& primary, const std::string& reserve) {
  const std::string ini = folder + "/qorcore.ini";
  std::ofstream(ini) << "[serial]\nCOM" << kPrimaryCom << "=" << primary << "\nCOM" << kReserveCom << "=" << reserve
                     << "\n";
  return ini;
}

std::unique_ptr<CDTUSender> MakeModemSender(Zaftdatalink::CCommonDBAccess* access, bool check, const std::string& ini,
                                            int modemStepMs = 20) {
  auto sender = std::make_unique<CDTUSender>(access, check, true, "", "", 0, true, kPrimaryCom, 9600);
  // Short pauses keep the dialogue fast. The third value is the length of one modem step: the
  // reset's echo has 5 steps, so the default of 20 gives it 100 ms.
  sender->SetPausesForTesting(2, 20, modemStepMs, 50);
  sender->SetSerialSettingsPath(ini);
  return sender;
}

// These tests run without a database: the sender gets a null access. The program folder is moved
// to a scratch directory so that ini file and logs of a test stay together, and TearDown stops the
// sender before it removes the modem at the other end of the line.
class DtuModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("dtu_modem").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    platform::console::SetEnabled(false);
  }
  void TearDown() override {
    if (m_sender) m_sender->Exit();
    m_sender.reset();
    m_modem.reset();
    platform::console::SetEnabled(true);
    platform::files::SetProgramFolderForTesting("");
  }
  // This creates the sender but does not open the port; the test calls InitDTU itself and judges
  // the result. The outbox directory is made before the peer starts, since Send leaves the
  // centre's texts under this folder.
  void StartModem(const std::string& mode, bool check, int modemStepMs = 20) {
    std::filesystem::create_directories(m_folder + "/modem/outbox");
    m_modem = std::make_unique<ModemPeer>(m_folder + "/modem", mode);
    ASSERT_TRUE(m_modem->Start());
    m_sender =
        MakeModemSender(nullptr, check, WriteMapping(m_folder, m_modem->Device(), m_folder + "/none"), modemStepMs);
  }
  std::string ErrorLog() const {
    const SystemTime now = platform::time::LocalNow();
    return e2e::ReadFileText(m_folder + platform::text::Format("/log/core_err_%d_%02d_%02d.log", now.wYear, now.wMonth,
                                                               now.wDay));
  }

  std::string m_folder;
  std::unique_ptr<ModemPeer> m_modem;
  std::unique_ptr<CDTUSender> m_sender;
};

TEST_F(DtuModemTest, TheCheckDialogueReadsTheModemAndResetsIt) {
  StartModem("normal", true);
  ASSERT_TRUE(m_sender->InitDTU());
  EXPECT_EQ(m_sender->GetDTUCSQInfo(), "+CSQ: 23");
  EXPECT_EQ(m_sender->GetDTUIdLine(), "OPPDTUI=860001");
  EXPECT_EQ(m_sender->GetCentreLine(), "CHPDSCIP=10.1.2.3,9500");
  ASSERT_TRUE(m_modem->WaitForLog("cmd AT+RESET"));
  // The commands are compared as one connected text, which proves their order and also that no
  // other event or repeated command came between them.
  EXPECT_TRUE(Contains(m_modem->Log(), "cmd +++\ncmd AT+LOGIN\ncmd AT+GETPARAM=OPPDTUI\ncmd AT+CSQ\n"
                                       "cmd AT+GETPARAM=CHPDSCIP\ncmd AT+RESET\n"))
      << m_modem->Log();
  EXPECT_EQ(m_sender->PackageSize(), 1000);
  EXPECT_EQ(m_sender->PackageInterval(), 2000);

  // Back in data mode: frames go out and the centre's frames come in through the modem.
  ASSERT_TRUE(WaitUntil([&] { return m_sender->SendCoreStart("site"); }, 30000));
  EXPECT_TRUE(m_modem->WaitForLog("frame reg:site;"));
  // The call returns false, yet the shortened frame still goes out: the modem receives 1018 of the
  // 1500 characters.
  EXPECT_FALSE(m_sender->SendDataByWrap(std::string(1500, 'm').c_str(), 1500)) << "a frame over the limit is cut";
  EXPECT_TRUE(m_modem->WaitForLog("frame " + std::string(1018, 'm') + "\n"));
  // The two texts are separate writes, so the frame arrives without its ending at first and has to
  // be put together by the sender.
  m_modem->Send(R"(["DTUServerCmd:p|1", ";;\n"])");
  std::vector<std::vector<std::string>> rows;
  EXPECT_TRUE(WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, 30000));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"p", "1"}}));
}

TEST_F(DtuModemTest, NoSignalIsAskedAgainAfterAPause) {
  StartModem("nosignal:2", true);
  ASSERT_TRUE(m_sender->InitDTU());
  EXPECT_EQ(m_sender->GetDTUCSQInfo(), "+CSQ: 23");
  std::size_t queries = 0;
  const std::string log = m_modem->Log();
  // The search goes on one character behind each hit. "nosignal:2" gives two answers without a
  // signal, so the third query is the one that brings 23.
  for (std::size_t at = log.find("cmd AT+CSQ\n"); at != std::string::npos; at = log.find("cmd AT+CSQ\n", at + 1)) ++queries;
  EXPECT_EQ(queries, 3u) << log;
}

TEST_F(DtuModemTest, ASilentModemEndsTheWaitAndStillResets) {
  StartModem("silent", true);
  // InitDTU reports that the port was opened, not that the modem answered. RestartDTU, in
  // contrast, returns false when the dialogue gets no answer.
  EXPECT_TRUE(m_sender->InitDTU()) << "the port is open";
  EXPECT_EQ(m_sender->GetDTUCSQInfo(), "");
  EXPECT_TRUE(m_modem->WaitForLog("cmd AT+RESET"));
  EXPECT_FALSE(m_sender->RestartDTU());
}

// Without the reset's echo the sender leaves AT mode after a few modem steps, says so, and reads
// the centre's frames again; the same after a restart of the dialogue.
TEST_F(DtuModemTest, ASilentModemDoesNotKeepTheSenderInAtMode) {
  StartModem("silent", true);
  ASSERT_TRUE(m_sender->InitDTU());
  // The 100 ms are the 5 steps of 20 ms that StartModem sets by default; another step length would
  // change this text.
  const std::string line = "DTU modem did not echo its reset within 100 ms; AT mode left";
  auto errorLog = [&] { return ErrorLog(); };
  ASSERT_TRUE(WaitUntil([&] { return Contains(errorLog(), line); }, 30000)) << errorLog();
  std::vector<std::vector<std::string>> rows;
  m_modem->Send(R"(["DTUServerCmd:p|1", ";;\n"])");
  EXPECT_TRUE(WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, 30000));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"p", "1"}}));

  EXPECT_FALSE(m_sender->RestartDTU());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = errorLog();
        // The line from the first dialogue is still in the log, so the search starts behind it and
        // succeeds on a second occurrence.
        return log.find(line, log.find(line) + 1) != std::string::npos;
      },
      30000))
      << errorLog();
  m_modem->Send(R"(["DTUServerCmd:q|2", ";;\n"])");
  rows.clear();
  EXPECT_TRUE(WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, 30000));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"q", "2"}}));
}

// Replies that share one block of the serial line: each line is a reply of its own, and a
// centre's frame behind the reset's echo is the centre's, whether the echo came in AT mode or
// after the sender had left it for the echo's lateness.
struct SharedBlockCase {
  const char* name;
  const char* mode;       // of the modem peer
  int modemStepMs;        // 5 steps: the time the reset's echo has
  bool echoAfterAtMode;   // the centre's texts are sent once AT mode was left
  const char* centre;     // the texts, each in one write ("lateecho": the echo in front of the first)
};

class DtuModemSharedBlockTest : public DtuModemTest, public ::testing::WithParamInterface<SharedBlockCase> {};

// The parameters vary how replies, echo and centre frame are spread over the blocks, but the
// outcome must be the same: all three values are read and the row "p", "1" arrives complete.
TEST_P(DtuModemSharedBlockTest, EveryReplyIsHandledAndTheCentresFrameBehindTheEchoIsKept) {
  const SharedBlockCase& c = GetParam();
  StartModem(c.mode, true, c.modemStepMs);
  ASSERT_TRUE(m_sender->InitDTU());
  EXPECT_EQ(m_sender->GetDTUCSQInfo(), "+CSQ: 23");
  EXPECT_EQ(m_sender->GetDTUIdLine(), "OPPDTUI=860001");
  EXPECT_EQ(m_sender->GetCentreLine(), "CHPDSCIP=10.1.2.3,9500");
  // The modem passes the centre's bytes on once it has taken the reset.
  ASSERT_TRUE(m_modem->WaitForLog("cmd AT+RESET"));
  // For the late echo the test must first see that the sender gave up waiting, otherwise the echo
  // would still be handled in AT mode and the case would repeat another one.
  if (c.echoAfterAtMode) {
    ASSERT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "did not echo its reset"); }, 30000)) << ErrorLog();
  }
  m_modem->Send(c.centre);
  std::vector<std::vector<std::string>> rows;
  EXPECT_TRUE(WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, 30000));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"p", "1"}}));
  // A second frame shows that nothing of the echo stayed in the receive buffer, where it would
  // spoil the next frame.
  m_modem->Send(R"(["DTUServerCmd:q|2;;\n"])");
  rows.clear();
  EXPECT_TRUE(WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, 30000));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"q", "2"}}));
}

// In a raw string \n stays as a backslash and an 'n', so the peer receives valid JSON and turns it
// into the line feed itself.
constexpr char kOneFrame[] = R"(["DTUServerCmd:p|1;;\n"])";

INSTANTIATE_TEST_SUITE_P(
    Blocks, DtuModemSharedBlockTest,
    ::testing::Values(
        // Echo and reply of each command in one block.
        SharedBlockCase{"RepliesOfACommand", "oneblock", 20, false, kOneFrame},
        // The reset's echo and the centre's frame in one block, in AT mode ...
        SharedBlockCase{"EchoAndFrameInAtMode", "lateecho", 2000, false, kOneFrame},
        // ... and after it.
        SharedBlockCase{"EchoAndFrameAfterAtMode", "lateecho", 20, true, kOneFrame},
        // The echo alone after AT mode, the frame after it.
        SharedBlockCase{"LateEchoThenFrame", "lateecho", 20, true, R"(["", "DTUServerCmd:p|1;;\n"])"}),
    [](const ::testing::TestParamInfo<SharedBlockCase>& info) { return info.param.name; });

// The mapping names a device that does not exist. With the check dialogue switched off, the
// failure comes from opening the port.
TEST_F(DtuModemTest, AMissingPortFailsTheStart) {
  m_sender = MakeModemSender(nullptr, false, WriteMapping(m_folder, m_folder + "/absent", m_folder + "/none"));
  EXPECT_FALSE(m_sender->InitDTU());
  EXPECT_FALSE(m_sender->GetDTUSuccess());
}

// The port takes a plain function as its callback, so the blocks are collected in globals. The
// lock is needed because the monitor can add a block while the test is reading the list.
std::mutex g_blocksLock;
std::vector<std::string> g_blocks;

int32_t RecordBlock(const unsigned char* data, int32_t length, void*) {
  std::lock_guard<std::mutex> guard(g_blocksLock);
  g_blocks.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return 0;
}

TEST_F(DtuModemTest, TheSerialPortBoundsItsReadsAndItsLines) {
  serialtest::PtyPair pair(m_folder);
  ASSERT_TRUE(pair.Start());
  CSerialPort port;
  port.SetSettingsPath(WriteMapping(m_folder, pair.EndA(), m_folder + "/none"));
  ASSERT_TRUE(port.Open(kPrimaryCom, 9600));
  serialtest::RawPeer peer(pair.EndB());
  ASSERT_TRUE(peer.IsOpen());
  unsigned char buffer[4] = {};
  // Nothing has been written yet, so the read must come back with false instead of blocking the
  // test.
  EXPECT_FALSE(port.OnCommunication(buffer, 1)) << "an empty time-out ends the read";
  peer.Write({'a', 'b', 'c', 'd'});
  EXPECT_TRUE(port.OnCommunication(buffer, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");

  // 8192 bytes without a line feed are dropped; the line after them is delivered alone.
  {
    std::lock_guard<std::mutex> guard(g_blocksLock);
    g_blocks.clear();
  }
  ASSERT_TRUE(port.StartMonitoring(&RecordBlock, nullptr));
  port.SetReceiveOn(true);
  ASSERT_TRUE(WaitUntil([&] { return port.IsMonitorAlive(); }, 30000));
  // The 9000 bytes exceed the receive buffer and contain no line feed, so the port has to drop
  // data in order to go on.
  peer.Write(std::vector<unsigned char>(9000, 'z'));
  peer.Write({'o', 'k', '\n'});
  // The lock is taken inside the condition and released after each try. Holding it during the wait
  // would block RecordBlock, and the list would stay empty.
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> guard(g_blocksLock);
    return !g_blocks.empty();
  }, 30000));
  std::lock_guard<std::mutex> guard(g_blocksLock);
  ASSERT_EQ(g_blocks.size(), 1u);
  // Some of the 'z' may still stand in front of "ok", so the checks are limited to the size and
  // the ending of the block.
  EXPECT_LT(g_blocks[0].size(), CSerialPort::kReceiveBufferBytes);
  EXPECT_EQ(g_blocks[0].substr(g_blocks[0].size() - 3), "ok\n");
}

// The serial settings of unit01.
class LiveDtuModem : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    Admin(dtutest::CreateUnit01Sql(dbtest::kTestDb));
    ASSERT_TRUE(ConnectToTestDb(m_access));
    platform::console::SetEnabled(false);
  }
  void TearDown() override {
    if (m_sender) m_sender->Exit();
    m_sender.reset();
    m_primary.reset();
    m_reserve.reset();
    platform::console::SetEnabled(true);
    dbtest::LiveDbTest::TearDown();
  }
  // Rows have to be set before Start, which creates and initialises the sender on them.
  void Set(const std::string& key, const std::string& value) {
    Admin(std::string("insert into ") + dbtest::kTestDb + ".unit01 (unitproperty01, unitproperty02) values ('" + key +
          "', '" + value + "')");
  }
  // Both modems run in every test of this fixture, but the reserve one takes part only if the
  // unit01 rows switch it on. Its device is in the mapping either way.
  void Start(bool check) {
    std::filesystem::create_directories(m_folder + "/primary/outbox");
    std::filesystem::create_directories(m_folder + "/reserve/outbox");
    m_primary = std::make_unique<ModemPeer>(m_folder + "/primary", "normal");
    m_reserve = std::make_unique<ModemPeer>(m_folder + "/reserve", "normal");
    ASSERT_TRUE(m_primary->Start());
    ASSERT_TRUE(m_reserve->Start());
    m_sender = MakeModemSender(&m_access, check, WriteMapping(m_folder, m_primary->Device(), m_reserve->Device()));
    ASSERT_TRUE(m_sender->InitDTU());
  }

  Zaftdatalink::CCommonDBAccess m_access;
  std::unique_ptr<ModemPeer> m_primary;
  std::unique_ptr<ModemPeer> m_reserve;
  std::unique_ptr<CDTUSender> m_sender;
};

// The reserve port mirrors what is sent, the dialogue included, while replies are taken from the
// primary port. With CmdTerminator set, both modems log "zero" directly behind the frame.
TEST_F(LiveDtuModem, TheReserveModemGetsEveryFrameAndTheTerminatorFollows) {
  Set("ReserverSerial", "1");
  Set("ReserverSerialPort", std::to_string(kReserveCom));
  Set("CmdTerminator", "1");
  Start(true);
  EXPECT_TRUE(m_sender->ReserveOn());
  EXPECT_EQ(m_sender->GetDTUCSQInfo(), "+CSQ: 23") << "only the primary port's replies are read";
  EXPECT_TRUE(m_reserve->WaitForLog("cmd AT+RESET")) << "the reserve modem gets the commands too";
  ASSERT_TRUE(WaitUntil([&] { return m_sender->SendCoreStart("both"); }, 30000));
  EXPECT_TRUE(m_primary->WaitForLog("frame reg:both;\nzero\n")) << m_primary->Log();
  EXPECT_TRUE(m_reserve->WaitForLog("frame reg:both;\nzero\n")) << m_reserve->Log();
  EXPECT_EQ(AdminValue(std::string("select unitproperty02 from ") + dbtest::kTestDb +
                       ".unit01 where unitproperty01 = 'TCPSendFilePackageSize'"),
            "1000");
}

// Both frames come in one write, so a reader that stops after the first frame of a block would
// lose the second.
TEST_F(LiveDtuModem, ReceiveModeTwoHandsOverBothFramesOfOneBlock) {
  Set("SerialRMode", "2");
  Start(false);
  m_primary->Send(R"(["DTUServerCmd:a|1;;\nDTUServerCmd:b|2;;\n"])");
  std::vector<std::vector<std::string>> rows, more;
  ASSERT_TRUE(WaitUntil([&] {
    // The two rows may arrive in one call or in two, so they are collected over several tries
    // until both are there; their order must be kept.
    if (m_sender->GetReceiveDTUServerEvent(more)) rows.insert(rows.end(), more.begin(), more.end());
    return rows.size() >= 2;
  }, 5000));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
