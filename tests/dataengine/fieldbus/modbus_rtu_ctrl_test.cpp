// The Modbus RTU master over a socat pty pair: against Debian's pymodbus serial server and against
// a raw peer that shapes the replies itself.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/db/log_db_access.h"
#include "dataengine/fieldbus/modbus_rtu_ctrl.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/e2e_support.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/dataengine/fieldbus/pty_pair.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

using modbustest::Bytes;
using modbustest::Hex;
using modbustest::ModbusPeer;
using modbustest::Point;
using Clock = std::chrono::steady_clock;

using testenv::WaitUntil;

// Copies the master's current value set into an ordinary map. A test that checks for absence has
// to use count(), because operator[] on the copy inserts an empty string for an unknown name.
std::map<std::wstring, std::wstring> Values(CModbusRTUCtrl& master) {
  DriverValueSet values;
  master.GetValueSet(values);
  return {values.begin(), values.end()};
}

// The frame with its CRC appended.
std::vector<unsigned char> WithCrc(const std::string& hex) {
  // The CRC is computed before anything is appended, so it covers the payload alone. Its high byte
  // goes out first, which means CalcCRC already holds the two bytes in wire order: for 01 03 00 00
  // 00 02 the line carries C4 0B.
  std::vector<unsigned char> frame = Bytes(hex);
  const uint16_t crc = CModbusRTU::CalcCRC(frame.data(), static_cast<uint16_t>(frame.size()));
  frame.push_back(static_cast<unsigned char>(crc >> 8));
  frame.push_back(static_cast<unsigned char>(crc & 0xFF));
  return frame;
}

// Counts occurrences that do not overlap, since the search resumes behind each match: "aa" is
// found twice in "aaaa". The searched text must not be empty, because an empty one would be found
// at the same place forever.
int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Standard output goes to a file while the object lives, so tests can watch the master's lines (at
// the console level debug, so that its debug lines are printed too).
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) : m_path(path) {
    platform::console::SetLevel(platform::console::Level::kDebug);
    // Text still buffered from before belongs to the old output. Without this flush it would be
    // written after the switch and land in the file.
    std::fflush(stdout);
    // dup2 closes the old descriptor 1, so a duplicate is kept here to restore it from.
    m_saved = ::dup(1);
    // The file starts empty, so counts taken from it begin with this object, and every write goes
    // to its current end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // The flush has to come before the switch back, or the last buffered lines would go to the real
  // output and be lacking in the file.
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(m_saved, 1);
    ::close(m_saved);
    // The level is set to info whatever it was before the object was made, so nesting two of these
    // objects would not restore the outer one's level.
    platform::console::SetLevel(platform::console::Level::kInfo);
    // A failure was printed into the file with the rest: show it.
    if (::testing::Test::HasFailure()) std::printf("---- captured output\n%s---- end\n", Text().c_str());
  }
  // Sees what has reached descriptor 1. Text still waiting in the stdio buffer does not show up
  // yet.
  std::string Text() const { return e2e::ReadFileText(m_path); }
  // Reads the whole file again at each check and is satisfied by count or more occurrences. The
  // count runs from the object's construction, so a test waiting for a second event passes 2, not
  // 1.
  bool WaitFor(const std::string& what, int count, int timeoutMs) const {
    return WaitUntil([&] { return Count(Text(), what) >= count; }, timeoutMs);
  }

 private:
  std::string m_path;
  // Owned duplicate of the original standard output, closed by the destructor.
  int m_saved;
};

// Gives each test its own scratch folder and pty pair. The ini file maps COM3 to end A, where the
// master opens its port, and the test or a server plays the device on end B.
class ModbusRtuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("modbus_rtu").string();
    m_pair = std::make_unique<serialtest::PtyPair>(m_folder);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown copes with a master that was not created.
    ASSERT_TRUE(m_pair->Start());
    m_ini = serialtest::WriteComMapping(m_folder, 3, m_pair->EndA());
  }
  void TearDown() override {
    // Exit comes before the object is destroyed, so the port is closed and the threads are stopped
    // through the same call a test would use.
    if (m_master) m_master->Exit();
    m_master.reset();
    // The clock and the program folder are settings of the whole process. Left in place, they
    // would carry over into the next test.
    platform::time::SetClock(nullptr);
    platform::files::SetProgramFolderForTesting("");
  }
  // A master on COM3 with fast pacing; created after a test's clock is installed.
  CModbusRTUCtrl& Master(const std::vector<DataPointEntry>& points, int timeoutMs = 400) {
    // A second call replaces the previous master, so references returned earlier become invalid.
    // The new object is built before the old one is destroyed, and loops therefore call Exit() on
    // the old master to release the port first.
    m_master = std::make_unique<CModbusRTUCtrl>();
    m_master->SetSettingsPath(m_ini);
    m_master->SetComPort(3);
    m_master->SetBaudRate(9600);
    m_master->SetParityLetter('N');
    m_master->SetReadInterval(0);
    m_master->SetIdInterval(0);
    m_master->SetTimeout(timeoutMs);
    m_master->SetPrecision(2);
    // The second number paces the read rounds. Tests that pass 60000 there get one round and then
    // a line without further read requests.
    m_master->SetPeriodsForTesting(20, 50);
    m_master->SetPointList(points);
    return *m_master;
  }

  // A master on the points with its groups built and its port served, without its own threads:
  // the test drives the requests and plays the device on the other end.
  CModbusRTUCtrl& Served(const std::vector<DataPointEntry>& points, int timeoutMs = 2000) {
    // Takes the place of Init(): no read thread is started, so the requests seen on the line are
    // the ones the test itself triggers.
    CModbusRTUCtrl& master = Master(points, timeoutMs);
    master.BuildReadGroups();
    // EXPECT is used because ASSERT needs a function returning void. A failed open is recorded and
    // the test still runs on.
    EXPECT_EQ(master.OpenPort(3, 9600, 'N'), 1);
    EXPECT_TRUE(master.StartMonitorThread());
    // One peer end for the whole test: the line stays as it is while masters come and go.
    if (!m_raw) m_raw = std::make_unique<serialtest::RawPeer>(m_pair->EndB());
    return master;
  }

  std::string m_folder;
  std::string m_ini;
  // Declared before the master and the raw peer. Members are destroyed in reverse order, so the
  // line outlives both of its users.
  std::unique_ptr<serialtest::PtyPair> m_pair;
  std::unique_ptr<CModbusRTUCtrl> m_master;
  std::unique_ptr<serialtest::RawPeer> m_raw;
};

// ---- against a raw peer

TEST_F(ModbusRtuTest, ReplyInTwoPiecesIsTakenAndOneWithABadCrcIsNoAnswer) {
  // Set before the master runs, so that its debug log is written below the scratch folder, where
  // the end of the test reads it.
  platform::files::SetProgramFolderForTesting(m_folder);
  StdoutToFile out(m_folder + "/stdout.txt");
  CModbusRTUCtrl& master =
      Master({Point(L"a", L"1", L"1", L"3", L"1"), Point(L"b", L"1", L"2", L"3", L"1")}, 1500);
  master.SetDebugLevel(1);
  master.BuildReadGroups();
  ASSERT_EQ(master.OpenPort(3, 9600, 'N'), 1);
  ASSERT_TRUE(master.StartMonitorThread());
  serialtest::RawPeer peer(m_pair->EndB());
  // The two points lie on neighbouring registers and form one group, so a single request covers
  // both. This is a copy of the master's group, and it must outlive the asynchronous reads that
  // refer to it.
  ModbusReadGroup group = master.GetReadGroups().at(0);

  // ReadGroup blocks until a reply or its timeout, so it needs a thread of its own while this one
  // plays the device. A deferred launch would not send anything before get(), and the peer would
  // wait in vain.
  auto read = std::async(std::launch::async, [&] { return master.ReadGroup(group); });
  // Point address 1 travels as 0. The frame is station 1, function 3, start 0, two registers, CRC.
  EXPECT_EQ(Hex(peer.Read(8, 2000)), "01 03 00 00 00 02 C4 0B");
  // The header announces four data bytes but only two have come: 00 0A, which is 10. The master
  // has to go on collecting across the pause until 00 14, which is 20, and the CRC arrive.
  peer.Write(Bytes("01 03 04 00 0A"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer.Write(Bytes("00 14 DA 3E"));
  EXPECT_TRUE(read.get());
  auto values = Values(master);
  EXPECT_EQ(values[L"a"], L"10");
  EXPECT_EQ(values[L"b"], L"20");

  read = std::async(std::launch::async, [&] { return master.ReadGroup(group); });
  EXPECT_EQ(peer.Read(8, 2000).size(), 8u);
  // The data now says 11 and 21 while the CRC is still the one of the first reply, so the frame
  // does not match it. The values must stay at 10 and 20.
  peer.Write(Bytes("01 03 04 00 0B 00 15 DA 3E"));
  EXPECT_FALSE(read.get()) << "a damaged reply does not answer the request";
  values = Values(master);
  EXPECT_EQ(values[L"a"], L"10");
  EXPECT_EQ(values[L"b"], L"20");

  EXPECT_NE(out.Text().find("DEBUG: Modbus(COM:3 Start:1) Send[01 03 00 00 00 02 C4 0B ]"), std::string::npos);
  const SystemTime today = platform::time::LocalNow();
  const std::string log = e2e::ReadFileText(
      m_folder + platform::text::Format("/log/modbus_debug_%d_%02d_%02d.log", today.wYear, today.wMonth, today.wDay));
  EXPECT_NE(log.find("(COM3:1) [01 03 04 00 0B 00 15 DA 3E ]\n"), std::string::npos) << "damaged blocks are filed too";
}

// The fake clock moves only through AdvanceMs, while the 50 ms reply waits still run out in real
// time. That lets the test collect many timeouts at one fixed moment and then jump over the five
// minutes.
TEST_F(ModbusRtuTest, SilentLineIsReportedReopenedAfterFiveMinutesAndMessagesFlushedOnce) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 1, 12, 0, 0));
  platform::time::SetClock(&clock);
  platform::files::SetProgramFolderForTesting(m_folder);
  StdoutToFile out(m_folder + "/stdout.txt");
  Zaftdatalink::CLogDBAccess session;
  CModbusRTUCtrl& master = Master({Point(L"bit", L"1", L"1", L"3", L"2", L"1")}, 50);
  master.SetLogSession(&session);
  // Init succeeds although nobody answers at the other end: opening the port is enough for it.
  ASSERT_TRUE(master.Init());
  ASSERT_TRUE(out.WaitFor("ERROR: Read modbus data Un-Recved(COM:3).", 10, 10000));
  // The value was never read, so each call runs into the same fault. A hundred calls must leave
  // one remembered message, not a hundred.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Values(master).count(L"bit"), 0u);
  EXPECT_EQ(master.GetMessageCount(), 1u) << "a text is remembered once";
  // No reply has ever come, so the heart beat still shows the time at which the master started.
  const std::wstring start = L"2026-03-01 12:00:00";
  EXPECT_EQ(Values(master)[L"modbusRTU_COM3_heart_beat_time"], start);

  clock.AdvanceMs(5 * 60 * 1000);
  const std::string errFile = m_folder + "/log/core_err_2026_03_01.log";
  // The success line is awaited first. The checks below then read the file once and rely on the
  // reconnect line and the flushed message being there by that time.
  ASSERT_TRUE(WaitUntil([&] { return Count(e2e::ReadFileText(errFile), "Success(3)") == 1; }, 30000));
  EXPECT_TRUE(out.WaitFor("DEBUG: Modbus Closing Port(Com:3,Code:4)...", 1, 30000));
  const std::string logged = e2e::ReadFileText(errFile);
  EXPECT_EQ(Count(logged, "GetValueByDataTypeAndRange Start to GetValueByDataTypeAndRange has fault"), 1);
  EXPECT_EQ(Count(logged, "INFO : ReConnect Modbus RTU(Port:3)..."), 1);
  EXPECT_TRUE(master.IsConnected());
  EXPECT_EQ(Values(master)[L"modbusRTU_COM3_heart_beat_time"], start) << "a reopen is no reply";

  // The line stays silent: reopened again five minutes after the last reopen, not every check.
  clock.AdvanceMs(4 * 60 * 1000);
  // Real time for the master to run several checks. At four minutes since the last reopen none of
  // them may close the port again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Count(out.Text(), "Code:4"), 1);
  // Four minutes and one make the full five since the last reopen, so the second close is due now.
  clock.AdvanceMs(60 * 1000);
  EXPECT_TRUE(out.WaitFor("Code:4", 2, 30000));
}

TEST_F(ModbusRtuTest, SingleAddressCoilReadsAnswerTheirOwnCoilOnly) {
  CModbusRTUCtrl& master = Master({Point(L"c1", L"1", L"1", L"1", L"1"), Point(L"c2", L"1", L"2", L"1", L"1"),
                                   Point(L"c3", L"1", L"3", L"1", L"1")});
  master.BuildReadGroups();
  ASSERT_EQ(master.OpenPort(3, 9600, 'N'), 1);
  ASSERT_TRUE(master.StartMonitorThread());
  serialtest::RawPeer peer(m_pair->EndB());
  ModbusReadGroup group = master.GetReadGroups().at(0);
  // Last minus first is 2, so all three coils share one group and one request.
  ASSERT_EQ(group.last - group.first, 2);

  auto read = std::async(std::launch::async, [&] { return master.ReadGroup(group); });
  ASSERT_EQ(peer.Read(8, 2000).size(), 8u);
  peer.Write(WithCrc("01 01 01 FF"));  // the padding bits are not coils
  EXPECT_TRUE(read.get());
  auto values = Values(master);
  // The texts are joined, so a coil without a value shortens the result and fails the comparison
  // just as a wrong one does.
  EXPECT_EQ(values[L"c1"] + values[L"c2"] + values[L"c3"], L"111");

  // Sends one request per address, and the three replies below are handed out in that order.
  auto single = std::async(std::launch::async, [&] { return master.ReadGroupSingly(group); });
  // Coil 3 stays silent: what it holds must come from the group read, not from coil 2's padding.
  for (const char* reply : {"01 01 01 00", "01 01 01 01", ""}) {
    // Each request is taken off the line before its reply is written, so a reply cannot be
    // mistaken for the answer to an earlier address.
    ASSERT_EQ(peer.Read(8, 2000).size(), 8u);
    if (*reply != '\0') peer.Write(WithCrc(reply));
  }
  // The pass counts as successful although coil 3 timed out. Coil 1 turns to 0, coil 2 is 1, and
  // coil 3 keeps the 1 of the group read, hence 011.
  EXPECT_TRUE(single.get());
  values = Values(master);
  EXPECT_EQ(values[L"c1"] + values[L"c2"] + values[L"c3"], L"011");
}

TEST_F(ModbusRtuTest, WriteSucceedsOnlyWithAWholeValidAnswer) {
  CModbusRTUCtrl& master = Master({Point(L"w", L"1", L"1", L"3", L"0")});
  master.BuildReadGroups();
  ASSERT_EQ(master.OpenPort(3, 9600, 'N'), 1);
  ASSERT_TRUE(master.StartMonitorThread());
  serialtest::RawPeer peer(m_pair->EndB());
  // The request is 01 06 00 00 00 07: station 1, function 6, register 0, value 7. Each answer
  // misses the expected echo in one way. In the exception, 86 is function 6 with the high bit set
  // and 02 is the code.
  const std::pair<const char*, std::vector<unsigned char>> answers[] = {
      {"silence", {}},
      {"cut", Bytes("01 06 00 00")},
      {"damaged", Bytes("01 06 00 00 00 07 00 00")},
      {"exception", WithCrc("01 86 02")},
      {"echo of another register", WithCrc("01 06 00 01 00 07")},
      {"echo of another value", WithCrc("01 06 00 00 00 08")},
      {"echo from another station", WithCrc("02 06 00 00 00 07")},
  };
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    auto write = std::async(std::launch::async, [&] { return master.SetValue(L"w", 7); });
    const std::vector<unsigned char> request = peer.Read(8, 2000);
    ASSERT_EQ(request.size(), 8u);
    // Six bytes printed with spaces take 6 * 2 + 5 = 17 characters, so this compares the frame
    // without its CRC.
    EXPECT_EQ(Hex(request).substr(0, 17), "01 06 00 00 00 07");
    peer.Write(answer);
    EXPECT_FALSE(write.get()) << "only the device's own acknowledgement is an answer";
  }
  auto write = std::async(std::launch::async, [&] { return master.SetValue(L"w", 7); });
  const std::vector<unsigned char> request = peer.Read(8, 2000);
  // For function 6 the acknowledgement is the request repeated byte for byte, CRC included.
  peer.Write(request);  // the echo
  EXPECT_TRUE(write.get());
}

TEST_F(ModbusRtuTest, RepliesAnswerOnlyTheRequestOnTheLine) {
  CModbusRTUCtrl& master = Served({Point(L"a", L"1", L"1", L"3", L"1"), Point(L"b", L"1", L"2", L"3", L"1"),
                                   Point(L"far", L"1", L"10", L"3", L"1")},
                                  1000);
  std::vector<ModbusReadGroup> groups = master.GetReadGroups();
  // Register 10 lies too far from 1 and 2 to be read with them, so there is a second group with
  // its own request.
  ASSERT_EQ(groups.size(), 2u);
  ModbusReadGroup& pair = groups[0];  // registers 1-2
  ModbusReadGroup& far = groups[1];   // register 10

  // The reply to 1-2 comes after its wait ended: it is stored nowhere, neither at 1 nor at the
  // next request's address.
  EXPECT_FALSE(master.ReadGroup(pair));
  // A correct reply to registers 1-2 holding 10 and 20. Its CRC is valid, so it can be refused
  // only by timing or by its length.
  const std::vector<unsigned char> late = WithCrc("01 03 04 00 0A 00 14");
  m_raw->Write(late);
  auto read = std::async(std::launch::async, [&] { return master.ReadGroup(far); });
  // The first request was left unread on the line, so the peer now finds two frames of eight
  // bytes. The second asks for one register from 9, which is address 10.
  ASSERT_EQ(Hex(m_raw->Read(16, 2000)), "01 03 00 00 00 02 C4 0B 01 03 00 09 00 01 54 08");
  m_raw->Write(late);
  EXPECT_FALSE(read.get()) << "a reply of four bytes does not answer a request for one register";
  auto values = Values(master);
  EXPECT_EQ(values.count(L"a") + values.count(L"b") + values.count(L"far"), 0u);

  // All of these carry a valid CRC and differ from the expected 01 03 02 header in one respect, so
  // the CRC check alone would let them through. 84 is the exception form of function 4.
  const std::pair<const char*, std::vector<unsigned char>> strangers[] = {
      {"another station", WithCrc("02 03 02 00 0A")},
      {"another function", WithCrc("01 04 02 00 0A")},
      {"another byte count", WithCrc("01 03 04 00 0A 00 14")},
      {"an exception to another function", WithCrc("01 84 02")},
  };
  for (const auto& [what, reply] : strangers) {
    SCOPED_TRACE(what);
    read = std::async(std::launch::async, [&] { return master.ReadGroup(far); });
    ASSERT_EQ(m_raw->Read(8, 2000).size(), 8u);
    m_raw->Write(reply);
    EXPECT_FALSE(read.get());
    EXPECT_EQ(Values(master).count(L"far"), 0u);
  }

  // After all the refused frames a proper reply must still be taken: 00 63 is 99.
  read = std::async(std::launch::async, [&] { return master.ReadGroup(far); });
  ASSERT_EQ(m_raw->Read(8, 2000).size(), 8u);
  m_raw->Write(WithCrc("01 03 02 00 63"));
  EXPECT_TRUE(read.get());
  EXPECT_EQ(Values(master)[L"far"], L"99");
}

// Points may be configured with a write code but are read with the matching read function. Codes
// 3, 6, 16 and 23 are read with function 3, so the exception arrives as 83; codes 5 and 15 are
// read with function 1, so it arrives as 81.
TEST_F(ModbusRtuTest, ExceptionToAGroupReadMarksItWhateverCodeItIsConfiguredWith) {
  struct Case {
    const wchar_t* configured;
    const char* exception;
  };
  // One peer serves all the cases, while each case opens and closes its own master on the other
  // end.
  serialtest::RawPeer peer(m_pair->EndB());
  for (const Case& c : {Case{L"3", "01 83 02"}, Case{L"16", "01 83 02"}, Case{L"6", "01 83 02"},
                        Case{L"23", "01 83 02"}, Case{L"5", "01 81 02"}, Case{L"15", "01 81 02"}}) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.configured));
    CModbusRTUCtrl& master =
        Master({Point(L"a", L"1", L"1", c.configured, L"1"), Point(L"b", L"1", L"2", c.configured, L"1")}, 2000);
    // This has to come after Master(), which sets the fast periods, and before Init(), which
    // starts the threads.
    master.SetPeriodsForTesting(60000, 60000);  // one round
    ASSERT_TRUE(master.Init());
    ASSERT_EQ(peer.Read(8, 2000).size(), 8u);
    peer.Write(WithCrc(c.exception));
    // The reply is handled on the master's own read thread, so the mark is polled rather than
    // checked once.
    EXPECT_TRUE(WaitUntil([&] { return master.GetReadGroups().at(0).exceptionMark; }, 30000))
        << "the next round reads it address by address";
    master.Exit();
  }
}

// A bit is written by sending its whole register with function 6. The other 15 bits can come only
// from a word read earlier, so without one the write is refused.
TEST_F(ModbusRtuTest, BitWriteNeedsAFreshWordOfItsRegister) {
  CModbusRTUCtrl& master = Served({Point(L"bit", L"1", L"1", L"3", L"2", L"4")});
  EXPECT_FALSE(master.SetValue(L"bit", 1)) << "no word read from the device yet";
  EXPECT_TRUE(m_raw->Read(1, 300).empty()) << "nothing may clear the other 15 bits";

  ModbusReadGroup group = master.GetReadGroups().at(0);
  auto read = std::async(std::launch::async, [&] { return master.ReadGroup(group); });
  ASSERT_EQ(m_raw->Read(8, 2000).size(), 8u);
  m_raw->Write(WithCrc("01 03 02 80 01"));
  ASSERT_TRUE(read.get());
  auto write = std::async(std::launch::async, [&] { return master.SetValue(L"bit", 1); });
  const std::vector<unsigned char> request = m_raw->Read(8, 2000);
  // The word read was 80 01. Setting bit 4 adds 00 10, so 80 11 goes out and bits 0 and 15
  // survive.
  EXPECT_EQ(Hex(request).substr(0, 17), "01 06 00 00 80 11");
  m_raw->Write(request);
  EXPECT_TRUE(write.get());
}

TEST_F(ModbusRtuTest, WritesGoOutWithAFunctionThatCarriesThem) {
  struct Case {
    const char* what;
    DataPointEntry point;
    double value;
    const char* request;  // without the CRC; empty: nothing may be sent
  };
  // 65537 is 00 01 00 01, so both registers carry 1 in either word order. For the two coils, type
  // 4 puts the high word first: 65536 has high word 1 and low word 0, so the first coil is set,
  // the second is not, and the packed data byte is 01.
  const Case cases[] = {
      {"two registers configured with 6", Point(L"p", L"1", L"1", L"6", L"3", L"2"), 65537,
       "01 10 00 00 00 02 04 00 01 00 01"},
      {"one coil configured with 15", Point(L"p", L"1", L"1", L"15", L"1", L""), 1, "01 05 00 00 FF 00"},
      {"one coil configured with 1", Point(L"p", L"1", L"1", L"1", L"1", L""), 1, "01 05 00 00 FF 00"},
      {"two coils", Point(L"p", L"1", L"1", L"15", L"4", L"2"), 65536, "01 0F 00 00 00 02 01 01"},
      {"one register configured with 16", Point(L"p", L"1", L"1", L"16", L"1", L""), 7,
       "01 10 00 00 00 01 02 00 07"},
      {"a code outside the tables", Point(L"p", L"1", L"1", L"7", L"1", L""), 1, ""},
      {"an input register", Point(L"p", L"1", L"1", L"4", L"1", L""), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CModbusRTUCtrl& master = Served({c.point});
    auto write = std::async(std::launch::async, [&] { return master.SetValue(L"p", c.value); });
    // Asks for more bytes than any of these requests has, so it collects for 300 ms and returns
    // what came. That also proves silence for the empty cases and stays well inside the master's
    // wait of 2000 ms.
    const std::vector<unsigned char> request = m_raw->Read(64, 300);
    if (*c.request == '\0') {
      EXPECT_TRUE(request.empty()) << Hex(request);
      EXPECT_FALSE(write.get());
    } else {
      EXPECT_EQ(Hex(request), Hex(WithCrc(c.request)));
      // Six bytes make the right answer for every function here. For function 5 they are the whole
      // echo; for 15 and 16 they are station, function, start and count, which is all that the
      // acknowledgement holds. The size check keeps the copy within the request.
      if (request.size() >= 6) m_raw->Write(WithCrc(Hex(std::vector<unsigned char>(request.begin(), request.begin() + 6))));
      EXPECT_TRUE(write.get());
    }
    // Releases the port before the next case opens it with a new master.
    master.Exit();
  }
}

// Both points have address 1, but one is a holding register and the other a coil, so they share a
// number and not a place.
TEST_F(ModbusRtuTest, CoilWriteLeavesTheRegisterOfTheSameAddressAlone) {
  CModbusRTUCtrl& master = Served({Point(L"reg", L"1", L"1", L"3", L"1"), Point(L"coil", L"1", L"1", L"5", L"1")});
  std::vector<ModbusReadGroup> groups = master.GetReadGroups();
  ASSERT_EQ(groups.size(), 2u);
  // The order of the two groups is not assumed: the reply is chosen by the request that arrives.
  // An unexpected request gets no reply, and the read then fails with that request in the message.
  const std::pair<const char*, const char*> replies[] = {{"01 03 00 00 00 01", "01 03 02 12 34"},
                                                         {"01 01 00 00 00 01", "01 01 01 00"}};
  for (ModbusReadGroup& group : groups) {
    auto read = std::async(std::launch::async, [&] { return master.ReadGroup(group); });
    const std::string request = Hex(m_raw->Read(8, 2000)).substr(0, 17);
    for (const auto& [asked, reply] : replies) {
      if (request == asked) m_raw->Write(WithCrc(reply));
    }
    ASSERT_TRUE(read.get()) << request;
  }
  auto write = std::async(std::launch::async, [&] { return master.SetValue(L"coil", 1); });
  const std::vector<unsigned char> request = m_raw->Read(8, 2000);
  EXPECT_EQ(Hex(request).substr(0, 17), "01 05 00 00 FF 00");
  m_raw->Write(request);
  EXPECT_TRUE(write.get());
  const auto values = Values(master);
  EXPECT_EQ(values.at(L"coil"), L"1");
  // 12 34 is 4660, the word read before the coil was written. If both tables shared their storage,
  // the coil's echo would have replaced it.
  EXPECT_EQ(values.at(L"reg"), L"4660") << "the coil's word is no register's";
}

TEST_F(ModbusRtuTest, ReadThreadPausesAtLeastATenthOfASecondPerTurnWhileThePortIsClosed) {
  CModbusRTUCtrl& master = Master({Point(L"a", L"1", L"1", L"3")});
  // COM3 now leads to a path that does not exist, so every attempt to open it fails.
  master.SetSettingsPath(serialtest::WriteComMapping(m_folder, 3, m_folder + "/missing"));
  // With no pause between rounds and no poll interval, the floor per turn is all that slows the
  // thread down.
  master.SetPeriodsForTesting(60000, 0);
  master.SetPollInterval(0);
  // Init reports the failed open but still starts the read thread, whose turns are counted below.
  EXPECT_FALSE(master.Init());
  const auto start = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return master.GetReadTurnCount() >= 2; }, 30000));
  // The turns are read before the time, so the measured span covers at least the counted turns.
  // The 2 allows for a turn begun before the start and one still under way: with a floor of 100
  // ms, 250 ms permit 250 / 100 + 2 = 4 turns.
  const uint64_t turns = master.GetReadTurnCount();
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Without a floor a closed port makes every round return at once and the thread spins.
  EXPECT_LE(turns, static_cast<uint64_t>(elapsedMs / CModbusRTUCtrl::kMinTurnMs + 2)) << elapsedMs << " ms";
}

TEST_F(ModbusRtuTest, SilentLineInOneByOneModeKeepsAStaleHeartBeatAndIsReopened) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 1, 12, 0, 0));
  platform::time::SetClock(&clock);
  StdoutToFile out(m_folder + "/stdout.txt");
  CModbusRTUCtrl& master = Master({Point(L"a", L"1", L"1", L"3"), Point(L"b", L"1", L"2", L"3")}, 50);
  master.SetReadOneByOne(true);
  ASSERT_TRUE(master.Init());
  // Address 2 is the last of a round, so its second timeout shows that the whole list has gone
  // unanswered at least once. The heart beat must still be the start time.
  ASSERT_TRUE(out.WaitFor("ERROR: Modbus TimeOut(COM:3 ID:1 Fun:03 From:2 To:2)!", 2, 30000));
  EXPECT_EQ(Values(master)[L"modbusRTU_COM3_heart_beat_time"], L"2026-03-01 12:00:00");
  clock.AdvanceMs(5 * 60 * 1000);
  EXPECT_TRUE(out.WaitFor("INFO : ReConnect Modbus RTU(Port:3) Success(3).", 1, 30000));
}

TEST_F(ModbusRtuTest, ExitReturnsPromptlyWhileAReadWaits) {
  CModbusRTUCtrl& master = Master({Point(L"a", L"1", L"1", L"3")}, 5000);
  ASSERT_TRUE(master.Init());
  serialtest::RawPeer peer(m_pair->EndB());
  // Once the request has arrived, the master is waiting for a reply that will not come. Exit is
  // called inside that wait.
  ASSERT_EQ(peer.Read(8, 3000).size(), 8u);
  const auto start = Clock::now();
  EXPECT_TRUE(master.Exit());
  // Far below the reply timeout of 5000 ms, so Exit must have broken off the wait instead of
  // letting it run out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1200));
  EXPECT_FALSE(master.IsMonitorRunning());
  EXPECT_FALSE(master.IsOpen());
}

TEST_F(ModbusRtuTest, MissingDeviceStartsTheThreadsAndOpensOnceItAppears) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 1, 12, 0, 0));
  platform::time::SetClock(&clock);
  CModbusRTUCtrl& master = Master({Point(L"a", L"1", L"1", L"3")});
  master.SetSettingsPath(serialtest::WriteComMapping(m_folder, 3, m_folder + "/later"));
  EXPECT_FALSE(master.Init());
  EXPECT_FALSE(master.IsConnected());
  // The reopen falls due, but the path still leads nowhere. The short sleep gives the master real
  // time to try and fail.
  clock.AdvanceMs(5 * 60 * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(master.IsConnected()) << "still missing";
  std::filesystem::create_symlink(m_pair->EndA(), m_folder + "/later");
  // One more second is enough: a failed reopen does not start another five minutes of waiting.
  clock.AdvanceMs(1000);
  EXPECT_TRUE(WaitUntil([&] { return master.IsConnected(); }, 30000));
  serialtest::RawPeer peer(m_pair->EndB());
  EXPECT_EQ(Hex(peer.Read(8, 3000)), "01 03 00 00 00 01 84 0A");
}

// ---- against pymodbus

class ModbusRtuPeerTest : public ModbusRtuTest {
 protected:
  void SetUp() override {
    ModbusRtuTest::SetUp();
    m_peer = std::make_unique<ModbusPeer>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    m_peer->SetSerialDevice(m_pair->EndB());
    ASSERT_TRUE(m_peer->Start()) << m_peer->Output();
    ASSERT_TRUE(AnswersOnTheLine()) << m_peer->Output();
  }
  // The peer serves its TCP port before it opens the line, and opening the line drops whatever was
  // queued on it: a request of the master sent before then is never answered (and a test that reads
  // only one round loses its values). Ready once it echoes a diagnostic request (function 8, which
  // the master takes for no reply of its own).
  bool AnswersOnTheLine() {
    // Takes the master's end of the line for the probe. It is local to this function, so end A is
    // free again before a test creates its master.
    serialtest::RawPeer line(m_pair->EndA());
    const std::vector<unsigned char> echo = WithCrc("01 08 00 00 A5 5A");
    return WaitUntil(
        [&] {
          // Written anew at each try, because a request sent before the server opened the line is
          // lost. Function 8 with subfunction 0 returns its data unchanged, so the reply equals
          // the request.
          line.Write(echo);
          return line.Read(echo.size(), 1000) == echo;
        },
        30000);
  }
  void TearDown() override {
    // The master is stopped while its peer is still there to answer, and the server process goes
    // afterwards.
    ModbusRtuTest::TearDown();
    m_peer.reset();
  }
  // The peer is a Python process behind socat: under load its answers take their time, and an
  // answer after the wait is no answer. It answers every request, so the wait is never waited out.
  CModbusRTUCtrl& Master(const std::vector<DataPointEntry>& points) { return ModbusRtuTest::Master(points, 10000); }
  // Runs the master until every name has a value.
  std::map<std::wstring, std::wstring> ReadAll(CModbusRTUCtrl& master, const std::vector<std::wstring>& names) {
    // After the time limit the last snapshot is returned as it is, possibly without some names.
    // Callers check for the names they need.
    std::map<std::wstring, std::wstring> values;
    WaitUntil(
        [&] {
          values = Values(master);
          for (const std::wstring& name : names) {
            if (!values.count(name)) return false;
          }
          return true;
        },
        30000);
    return values;
  }
  std::unique_ptr<ModbusPeer> m_peer;
};

TEST_F(ModbusRtuPeerTest, ReadsEveryDataCode) {
  struct Case {
    const wchar_t* name;
    const wchar_t* address;
    const wchar_t* function;
    const wchar_t* type;
    const wchar_t* count;
    const wchar_t* value;  // null: no value on this master
  };
  // Addresses count from 1, so address 1 is the server's index 0. A value read as unsigned shows
  // its raw bits: 4294967294 is FF FF FF FE, the same pattern that a signed type shows as -2.
  const Case cases[] = {
      {L"int16", L"1", L"3", L"0", L"", L"-1"},       {L"uint16", L"1", L"3", L"1", L"", L"65535"},
      {L"bit3", L"2", L"3", L"2", L"3", L"1"},        {L"bit1", L"2", L"3", L"2", L"", L"0"},
      {L"int32lo", L"3", L"3", L"3", L"2", L"-2"},    {L"int32hi", L"5", L"3", L"4", L"2", L"-2"},
      {L"floatlo", L"7", L"3", L"5", L"2", L"1"},     {L"floathi", L"9", L"3", L"6", L"2", L"12.5"},
      {L"double7", L"11", L"3", L"7", L"4", L"1"},    {L"double8", L"15", L"3", L"8", L"4", L"1"},
      {L"textlo", L"19", L"3", L"9", L"2", L"ABC"},   {L"texthi", L"21", L"3", L"10", L"2", L"ABC"},
      {L"uint32w", L"23", L"16", L"11", L"", L"4294967294"},
      {L"uint32lo", L"25", L"3", L"12", L"2", nullptr},
      {L"input", L"5", L"4", L"1", L"", L"204"},      {L"discrete", L"3", L"2", L"1", L"", L"1"},
  };
  std::vector<DataPointEntry> points;
  std::vector<std::wstring> expected;
  for (const Case& c : cases) {
    points.push_back(Point(c.name, L"1", c.address, c.function, c.type, c.count));
    // Only points that should get a value are waited for. A name that never appears would hold
    // ReadAll up for its full 30 seconds.
    if (c.value != nullptr) expected.push_back(c.name);
  }
  CModbusRTUCtrl& master = Master(points);
  ASSERT_TRUE(master.Init());
  const auto values = ReadAll(master, expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "point " << platform::text::WideToUtf8(c.name));
    if (c.value == nullptr) {
      // Checked in the snapshot in which all the awaited points have values, so the absence is not
      // just a read that is still to come.
      EXPECT_EQ(values.count(c.name), 0u);
      continue;
    }
    ASSERT_EQ(values.count(c.name), 1u);
    EXPECT_EQ(values.at(c.name), c.value);
  }
  EXPECT_EQ(values.count(L"modbusRTU_COM3_heart_beat_time"), 1u);
}

// The odd addresses are configured with code 1 and the even ones with 5, and both must be read as
// coils. Ten coils asked for together fill two reply bytes, so addresses 9 and 10 test the step
// into the second one.
TEST_F(ModbusRtuPeerTest, CoilsInGroupAndOneByOneMode) {
  for (bool oneByOne : {false, true}) {
    SCOPED_TRACE(oneByOne ? "one by one" : "group");
    std::vector<DataPointEntry> points;
    std::vector<std::wstring> names;
    for (int address = 1; address <= 10; ++address) {
      names.push_back(L"coil" + std::to_wstring(address));
      points.push_back(Point(names.back(), L"1", std::to_wstring(address), address % 2 ? L"1" : L"5", L"1"));
    }
    CModbusRTUCtrl& master = Master(points);
    master.SetReadOneByOne(oneByOne);
    ASSERT_TRUE(master.Init());
    const auto values = ReadAll(master, names);
    for (int address = 1; address <= 10; ++address) {
      EXPECT_EQ(values.at(names[static_cast<std::size_t>(address - 1)]), address % 2 ? L"0" : L"1") << address;
    }
    // The second mode opens the same port, so it must be released here.
    master.Exit();
  }
}

TEST_F(ModbusRtuPeerTest, WritesEachWritableCodeAndWaitsForTheAnswer) {
  const std::vector<DataPointEntry> points = {
      Point(L"single", L"1", L"31", L"3", L"0", L""),     Point(L"single16", L"1", L"32", L"16", L"1", L"1"),
      Point(L"int32", L"1", L"33", L"3", L"3", L"2"),     Point(L"int32hi", L"1", L"35", L"16", L"4", L"2"),
      Point(L"float", L"1", L"37", L"3", L"6", L"2"),     Point(L"double", L"1", L"39", L"3", L"7", L"4"),
      Point(L"uint32", L"1", L"43", L"3", L"11", L"2"),   Point(L"bit", L"1", L"2", L"3", L"2", L"4"),
      Point(L"coil", L"1", L"1", L"5", L"1", L""),        Point(L"input", L"1", L"5", L"4", L"1", L""),
  };
  CModbusRTUCtrl& master = Master(points);
  master.SetPeriodsForTesting(20, 60000);  // one round, then the writes alone
  ASSERT_TRUE(master.Init());
  // Waits for the single read round to deliver both points. The writes that follow then meet no
  // read requests on the line.
  const auto read = ReadAll(master, {L"bit", L"coil"});
  ASSERT_EQ(read.count(L"bit") + read.count(L"coil"), 2u) << "the bit write needs the register's word";

  EXPECT_TRUE(master.SetValue(L"single", -2));
  EXPECT_TRUE(master.SetValue(L"single16", 1234));
  EXPECT_TRUE(master.SetValue(L"int32", 100000));
  EXPECT_TRUE(master.SetValue(L"int32hi", -3));
  EXPECT_TRUE(master.SetValue(L"float", 12.5));
  EXPECT_TRUE(master.SetValue(L"double", 1.0));
  EXPECT_TRUE(master.SetValue(L"uint32", 7.25));
  EXPECT_TRUE(master.SetValue(L"bit", 1));
  EXPECT_TRUE(master.SetValue(L"coil", 1));
  EXPECT_FALSE(master.SetValue(L"input", 1)) << "input registers cannot be written";
  EXPECT_FALSE(master.SetValue(L"unknown", 1));

  // Index 30 is address 31. 100000 is 00 01 86 A0 with the low word first, -3 is FF FF FF FD with
  // the high word first, and 12.5 is 41 48 00 00. 7.25 loses its fraction and becomes 7, 0. The
  // final 25 belongs to no point and shows that the last write stopped where it should.
  EXPECT_EQ(m_peer->Read("hr", 30, 15),
            (std::vector<int>{0xFFFE, 1234, 0x86A0, 1, 0xFFFF, 0xFFFD, 0x4148, 0, 0x3FF0, 0, 0, 0, 7, 0, 25}));
  EXPECT_EQ(m_peer->Read("hr", 1, 1), (std::vector<int>{0x0018})) << "bit 4 set beside bit 3";
  EXPECT_EQ(m_peer->Read("co", 0, 1), (std::vector<int>{1}));
  // The next read round is a minute away, so this 1 can come only from the write's own
  // acknowledgement.
  EXPECT_EQ(Values(master)[L"coil"], L"1") << "the echo of a coil write is stored";
}

TEST_F(ModbusRtuPeerTest, ExceptionMarksTheGroupAndTheNextRoundReadsSingly) {
  StdoutToFile out(m_folder + "/stdout.txt");
  // Index 99 exists, 100 does not: the group 100-101 draws exception 2.
  CModbusRTUCtrl& master = Master({Point(L"last", L"1", L"100", L"3"), Point(L"beyond", L"1", L"101", L"3")});
  ASSERT_TRUE(master.Init());
  ASSERT_TRUE(out.WaitFor("ERROR: modbus fun 03 Error:id-1,addr-100, errcode-2(COM:3)", 1, 10000));
  // The exception to the group carries no data, so a value for address 100 has to come from the
  // later read of that address alone.
  ASSERT_FALSE(ReadAll(master, {L"last"}).empty());
  EXPECT_EQ(Values(master).count(L"beyond"), 0u);
  EXPECT_TRUE(out.WaitFor("ERROR: modbus fun 03 Error:id-1,addr-101, errcode-2(COM:3)", 1, 10000))
      << "the single-address pass asks for 101 alone";
}

}  // namespace
