// The Modbus TCP master against Debian's pymodbus server and against a raw peer that shapes the
// reply stream itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "dataengine/remote/network_comm.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/wait_until.h"

namespace {

using modbustest::Bytes;
using modbustest::Hex;
using modbustest::ModbusPeer;
using modbustest::Point;
using Clock = std::chrono::steady_clock;

using testenv::WaitUntil;

// Tests drive one CModbusTcpCtrl per test: Configure loads the points and builds the read groups,
// a round polls them, and the outcome is read from the value set, the failure counter and the
// groups' exception marks. Most rounds are started by hand, so a test decides when polling
// happens; those that call Init let the master's own threads do it. A round blocks until its
// replies come or time out, so the raw-peer tests run it on a second thread while the test thread
// plays the device. The active-node flag and the link pauses are process-wide, so the base fixture
// sets them before a test and puts them back after it.
std::map<std::wstring, std::wstring> Values(CModbusTcpCtrl& master) {
  DriverValueSet values;
  master.GetValueSet(values);
  // The map loses the order of the set and keeps only the first of two pairs with the same name.
  // Checks on order compare the DriverValueSet itself.
  return {values.begin(), values.end()};
}

// The pairs of CurrentValues, copied.
DriverValueSet CurrentPairs(CModbusTcpCtrl& master) {
  DriverValueSet pairs;
  // The items point at strings held elsewhere, so the texts are copied out; the result can then be
  // compared after further calls on the master.
  for (const DriverValueRef& item : master.CurrentValues()) pairs.emplace_back(*item.name, *item.value);
  return pairs;
}

class ModbusTcpCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A round sends nothing while the active flag is 0, so the other tests would see no requests
    // without this.
    CNetworkComm::GetInstance()->MarkActiveNode();
    // Keeps the link's pauses short. Tests about a failed send set a longer second value so that
    // its pause can be measured.
    CTcpIpComm::SetPausesForTesting(1, 50);
  }
  void TearDown() override {
    // The master goes down first, while the short pauses still apply and, in the derived fixtures,
    // before the peer object is destroyed.
    m_master.Exit();
    CTcpIpComm::SetPausesForTesting(0, 0);
    // One test clears this flag. The singleton outlives the fixture, so the flag is set again for
    // whichever test runs next.
    CNetworkComm::GetInstance()->SetNodeFlag(CNetworkComm::kActiveNode, 1);
  }
  // Fast pacing; the points; groups built; connected when port is given.
  void Configure(const std::vector<DataPointEntry>& points, uint16_t port) {
    m_master.SetAddress("127.0.0.1", port);
    m_master.SetReadInterval(0);
    m_master.SetIdInterval(0);
    // A request without an answer costs this long. Tests that need another time-out must set it
    // after Configure, which would otherwise overwrite it.
    m_master.SetTimeout(400);
    m_master.SetPrecision(2);
    m_master.SetPointList(points);
    // The groups are derived from the point list, so this has to follow SetPointList. The link is
    // not touched here: callers connect themselves, and a test may load a new list over an open
    // link.
    m_master.BuildModbusReadGroups();
  }

  CModbusTcpCtrl m_master;
};

// ---- against pymodbus

class ModbusTcpCtrlPeerTest : public ModbusTcpCtrlTest {
 protected:
  void SetUp() override {
    // The base SetUp is not called automatically once overridden; without it the node flag and the
    // pauses would stay unset.
    ModbusTcpCtrlTest::SetUp();
    m_peer = std::make_unique<ModbusPeer>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against a server that did not start.
    ASSERT_TRUE(m_peer->Start()) << m_peer->Output();
  }
  std::unique_ptr<ModbusPeer> m_peer;
};

TEST_F(ModbusTcpCtrlPeerTest, ReadsEveryDataTypeAndEveryTable) {
  struct Case {
    const wchar_t* name;
    const wchar_t* address;
    const wchar_t* function;
    const wchar_t* type;
    const wchar_t* count;
    const wchar_t* value;
  };
  // Addresses count from 1. For a bit point the count column holds the bit number: register 2
  // gives 1 for bit 3. The 32-bit types come in both word orders, and uint32w leaves its count
  // empty yet still yields two registers' worth, 0xFFFFFFFE = 4294967294. Codes 16, 23 and 5 are
  // write codes, but their points are polled from the holding-register or coil table they belong
  // to.
  const Case cases[] = {
      {L"int16", L"1", L"3", L"0", L"", L"-1"},       {L"uint16", L"1", L"3", L"1", L"", L"65535"},
      {L"bit3", L"2", L"3", L"2", L"3", L"1"},        {L"bit1", L"2", L"3", L"2", L"", L"0"},
      {L"int32lo", L"3", L"3", L"3", L"2", L"-2"},    {L"int32hi", L"5", L"3", L"4", L"2", L"-2"},
      {L"floatlo", L"7", L"3", L"5", L"2", L"1"},     {L"floathi", L"9", L"3", L"6", L"2", L"12.5"},
      {L"double7", L"11", L"3", L"7", L"4", L"1"},    {L"double8", L"15", L"3", L"8", L"4", L"1"},
      {L"textlo", L"19", L"3", L"9", L"2", L"ABC"},   {L"texthi", L"21", L"3", L"10", L"2", L"ABC"},
      {L"uint32w", L"23", L"16", L"11", L"", L"4294967294"},
      {L"uint32lo", L"25", L"3", L"12", L"2", L"4294967294"},
      {L"uint32hi", L"27", L"23", L"13", L"2", L"4294967294"},
      {L"input", L"5", L"4", L"1", L"", L"204"},      {L"coil0", L"1", L"1", L"1", L"", L"0"},
      {L"coil1", L"2", L"5", L"1", L"", L"1"},        {L"discrete", L"3", L"2", L"1", L"", L"1"},
  };
  std::vector<DataPointEntry> points;
  for (const Case& c : cases) points.push_back(Point(c.name, L"1", c.address, c.function, c.type, c.count));
  Configure(points, m_peer->Port());
  ASSERT_TRUE(m_master.Connect("127.0.0.1", m_peer->Port()));
  EXPECT_EQ(Values(m_master).count(L"int16"), 0u) << "nothing before the first reply";
  // The result 1 means the round ran to its end, even if a device stayed silent; 0 means it was
  // abandoned or not started.
  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);
  const auto values = Values(m_master);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "point " << std::string(c.name, c.name + wcslen(c.name)));
    ASSERT_EQ(values.count(c.name), 1u);
    EXPECT_EQ(values.at(c.name), c.value);
  }
  // The name is built from the address with underscores for dots, then the port. A station's own
  // heart-beat has its number inserted before the suffix, as in _1_heart_beat_time.
  const std::wstring beat = L"modbusTCP_127_0_0_1_" + std::to_wstring(m_peer->Port()) + L"_heart_beat_time";
  ASSERT_EQ(values.count(beat), 1u);
  EXPECT_NE(values.at(beat), L"2000-01-01 00:00:00");
  EXPECT_EQ(values.count(L"modbusTCP_127_0_0_1_" + std::to_wstring(m_peer->Port()) + L"_1_heart_beat_time"), 1u);
  EXPECT_EQ(m_master.GetFailureCount(), 0);
}

TEST_F(ModbusTcpCtrlPeerTest, WritesEachWritableTypeAsAnIndependentClientReadsIt) {
  // Addresses 31 to 46 form one block, so a single read of 16 registers can check the numeric
  // writes. Register 45 belongs to none of these points.
  const std::vector<DataPointEntry> points = {
      Point(L"single", L"1", L"31", L"3", L"0", L""),     Point(L"single16", L"1", L"32", L"16", L"1", L"1"),
      Point(L"int32", L"1", L"33", L"3", L"3", L"2"),     Point(L"int32hi", L"1", L"35", L"16", L"4", L"2"),
      Point(L"float", L"1", L"37", L"3", L"6", L"2"),     Point(L"double", L"1", L"39", L"3", L"7", L"4"),
      Point(L"uint32", L"1", L"43", L"3", L"11", L"2"),   Point(L"bit", L"1", L"2", L"3", L"2", L"4"),
      Point(L"coil", L"1", L"1", L"1", L"1", L""),        Point(L"scaled", L"1", L"46", L"23", L"0", L"", L"h", L"10"),
      Point(L"input", L"1", L"5", L"4", L"1", L""),
  };
  Configure(points, m_peer->Port());
  ASSERT_TRUE(m_master.Connect("127.0.0.1", m_peer->Port()));
  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);  // the bit write needs the register's word

  EXPECT_TRUE(m_master.SetValue(L"single", -2));
  EXPECT_TRUE(m_master.SetValue(L"single16", 1234));
  // 100000 is 0x000186A0. Type 3 puts the low word first, so the registers hold 0x86A0 and 1; type
  // 4 in the next line puts the high word first, so -3 becomes 0xFFFF, 0xFFFD.
  EXPECT_TRUE(m_master.SetValue(L"int32", 100000));
  EXPECT_TRUE(m_master.SetValue(L"int32hi", -3));
  EXPECT_TRUE(m_master.SetValue(L"float", 12.5));
  EXPECT_TRUE(m_master.SetValue(L"double", 1.0));
  // The register pair holds a whole number, so 7.25 arrives as 7, 0 with the low word first.
  EXPECT_TRUE(m_master.SetValue(L"uint32", 7.25));
  EXPECT_TRUE(m_master.SetValue(L"bit", 5));  // any non-zero value sets the bit
  EXPECT_TRUE(m_master.SetValue(L"coil", 1));
  // The factor 10 is applied in reverse on a write: 2.5 goes out as 25, and reading 25 back gives
  // 2.5.
  EXPECT_TRUE(m_master.SetValue(L"scaled", 2.5));
  EXPECT_FALSE(m_master.SetValue(L"input", 1)) << "input registers cannot be written";
  EXPECT_FALSE(m_master.SetValue(L"unknown", 1));

  // The server's index is one less than the point's address, so index 30 is address 31, the point
  // named single.
  EXPECT_EQ(m_peer->Read("hr", 30, 16),
            (std::vector<int>{0xFFFE, 1234, 0x86A0, 1, 0xFFFF, 0xFFFD, 0x4148, 0, 0x3FF0, 0, 0, 0, 7, 0, 25, 25}));
  // The register held 0x0008. Setting bit 4 adds 0x0010 and gives 0x0018, so the write merged the
  // bit into the word instead of replacing the other bits.
  EXPECT_EQ(m_peer->Read("hr", 1, 1), (std::vector<int>{0x0018})) << "bit 4 set beside bit 3";
  EXPECT_EQ(m_peer->Read("co", 0, 1), (std::vector<int>{1}));

  // The master reads back what it wrote.
  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);
  const auto values = Values(m_master);
  EXPECT_EQ(values.at(L"int32"), L"100000");
  EXPECT_EQ(values.at(L"float"), L"12.5");
  // A bit point reports the state of its bit, 1, and not the 5 that was written.
  EXPECT_EQ(values.at(L"bit"), L"1");
  EXPECT_EQ(values.at(L"scaled"), L"2.5");
}

TEST_F(ModbusTcpCtrlPeerTest, ExceptionGroupIsReadSinglyOnceThenWholeAgain) {
  // Index 99 exists, 100 does not: the group 100-101 draws exception 2.
  Configure({Point(L"last", L"1", L"100", L"3"), Point(L"beyond", L"1", L"101", L"3")}, m_peer->Port());
  ASSERT_TRUE(m_master.Connect("127.0.0.1", m_peer->Port()));
  // The two addresses are adjacent with the same station and function, so they share one request.
  // That is what lets the missing register spoil the reading of the good one.
  ASSERT_EQ(m_master.GetReadGroups().size(), 1u);

  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);
  EXPECT_TRUE(m_master.GetReadGroups()[0].exceptionMark);
  EXPECT_EQ(Values(m_master).count(L"last"), 0u);

  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);  // one address at a time
  // The mark lasts for one round of single reads and is then cleared, although the read of address
  // 101 was refused again.
  EXPECT_FALSE(m_master.GetReadGroups()[0].exceptionMark);
  auto values = Values(m_master);
  EXPECT_EQ(values.count(L"last"), 1u);
  EXPECT_EQ(values.count(L"beyond"), 0u);
  // An exception is still an answer from the device, so it does not count as a failed round.
  EXPECT_EQ(m_master.GetFailureCount(), 0);

  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);  // whole again
  // With the mark cleared the whole group is asked again and refused again, so a group like this
  // alternates between whole and single reads.
  EXPECT_TRUE(m_master.GetReadGroups()[0].exceptionMark);
}

TEST_F(ModbusTcpCtrlPeerTest, UnservedStationIsSilenceAndCountsAsAFailedRound) {
  Configure({Point(L"other", L"2", L"1", L"3")}, m_peer->Port());
  ASSERT_TRUE(m_master.Connect("127.0.0.1", m_peer->Port()));
  const auto start = Clock::now();
  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);
  // The bound lies a little below the configured 400 ms to allow for timer granularity.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(380)) << "the reply time-out was waited";
  EXPECT_EQ(Values(m_master).count(L"other"), 0u);
  EXPECT_EQ(m_master.GetFailureCount(), 1);
  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);
  // Silent rounds add up, one for each round here, since no reply came between them.
  EXPECT_EQ(m_master.GetFailureCount(), 2);
}

TEST_F(ModbusTcpCtrlPeerTest, AgeRuleDropsStalePointsButNotFreshBits) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 1, 12, 0, 0));
  platform::time::SetClock(&clock);
  Configure({Point(L"word", L"1", L"1", L"3", L"1"), Point(L"bit", L"1", L"2", L"3", L"2", L"3")}, m_peer->Port());
  ASSERT_TRUE(m_master.Connect("127.0.0.1", m_peer->Port()));
  ASSERT_EQ(m_master.SendReadCommandsByActive(), 1);
  // 600 seconds is the last age at which a point is still reported; one second more removes it.
  clock.AdvanceMs(600 * 1000);
  auto values = Values(m_master);
  EXPECT_EQ(values.count(L"word"), 1u);
  // The heart-beat keeps the time of the reply although the clock already stands at 12:10:00.
  EXPECT_EQ(values.at(L"modbusTCP_127_0_0_1_" + std::to_wstring(m_peer->Port()) + L"_heart_beat_time"),
            L"2026-03-01 12:00:00");
  clock.AdvanceMs(1000);
  values = Values(m_master);
  EXPECT_EQ(values.count(L"word"), 0u);
  EXPECT_EQ(values.at(L"bit"), L"1") << "a bit point stays while its register answers";
  // The station's heart-beat shows the bit's register time, not now.
  EXPECT_EQ(values.at(L"modbusTCP_127_0_0_1_" + std::to_wstring(m_peer->Port()) + L"_1_heart_beat_time"),
            L"2026-03-01 12:00:00");
  // The fake clock lives on this test's stack, so it must be uninstalled before the test returns
  // and TearDown shuts the master down.
  platform::time::SetClock(nullptr);
}

TEST_F(ModbusTcpCtrlPeerTest, ThreadsReconnectAfterTheServerRestartsAndExitIsQuick) {
  m_peer->Stop();
  Configure({Point(L"word", L"1", L"1", L"3", L"1")}, m_peer->Port());
  m_master.SetPeriodsForTesting(200, 100);
  // Init reports the failed first connection, yet its threads keep running and connect once the
  // server is there. The test relies on that, as it does not call Init again.
  EXPECT_FALSE(m_master.Init()) << "no server yet";
  ASSERT_TRUE(m_peer->Start());
  ASSERT_TRUE(WaitUntil([&] { return Values(m_master).count(L"word") == 1; }, 10000));

  m_peer->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !m_master.IsConnected(); }, 30000));
  ASSERT_TRUE(m_peer->Start());
  ASSERT_TRUE(WaitUntil([&] { return m_master.IsConnected(); }, 10000));
  const std::wstring beat = L"modbusTCP_127_0_0_1_" + std::to_wstring(m_peer->Port()) + L"_heart_beat_time";
  // Taken after the link is back, so a later change of the text can only come from a reply over
  // the new connection. The text has a resolution of one second, hence the wait for it to differ.
  const std::wstring before = Values(m_master).at(beat);
  ASSERT_TRUE(WaitUntil([&] { return Values(m_master).at(beat) != before; }, 10000)) << "replies after the restart";

  const auto start = Clock::now();
  EXPECT_TRUE(m_master.Exit());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(m_master.IsConnected());
}

// ---- against a raw peer

class ModbusTcpCtrlRawPeerTest : public ModbusTcpCtrlTest {
 protected:
  void ConnectTo(const std::vector<DataPointEntry>& points) {
    ASSERT_TRUE(m_peer.Listening());
    Configure(points, m_peer.Port());
    // The system completes the handshake on the listening socket, so Connect can return before
    // Accept is called and one thread is enough for both.
    ASSERT_TRUE(m_master.Connect("127.0.0.1", m_peer.Port()));
    ASSERT_TRUE(m_peer.Accept());
  }
  std::future<int> StartRound() {
    // The round waits for replies that the test thread has yet to send; called directly it would
    // only time out. The caller collects the future before it reads values or starts another
    // round.
    return std::async(std::launch::async, [this] { return m_master.SendReadCommandsByActive(); });
  }
  std::string Send(const std::string& hex) {
    const std::vector<unsigned char> bytes = Bytes(hex);
    m_peer.Send(std::string(bytes.begin(), bytes.end()));
    return hex;
  }
  std::string Request(int timeoutMs = 3000) {
    // Twelve bytes are a whole read or single-write request: a 7-byte header, the function code,
    // and two 16-bit fields. Requests that write several registers or coils are longer and are
    // received directly from the peer.
    const std::string bytes = m_peer.Receive(12, timeoutMs);
    return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  testpeer::TcpTestPeer m_peer;
};

TEST_F(ModbusTcpCtrlRawPeerTest, SplitReplyIsParsedOnceWhole) {
  ConnectTo({Point(L"a", L"1", L"40001", L"3", L"3", L"2")});
  std::future<int> round = StartRound();
  // The transaction number is the start address with its low byte first: 40001 is 0x9C41, sent as
  // 41 9C. The register field is one less, 0x9C40, with the high byte first.
  EXPECT_EQ(Request(), "41 9C 00 00 00 06 01 03 9C 40 00 02");
  Send("41 9C 00 00 00 07 01 03");
  // The gap makes the two parts arrive as separate receives. The header announces 7 bytes after
  // the length field and only 2 have come, so the master has to keep them and wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Send("04 00 01 00 02");
  EXPECT_EQ(round.get(), 1);
  EXPECT_EQ(m_master.GetFailureCount(), 0) << "the round saw its reply";
  // Type 3 takes the low word first: 1 + 2 * 65536 = 131073.
  EXPECT_EQ(Values(m_master).at(L"a"), std::to_wstring(2 * 65536 + 1));
}

TEST_F(ModbusTcpCtrlRawPeerTest, JoinedRepliesAreEachParsed) {
  ConnectTo({Point(L"a", L"1", L"10", L"3"), Point(L"b", L"1", L"20", L"4")});
  std::future<int> round = StartRound();
  EXPECT_EQ(Request(), "0A 00 00 00 00 06 01 03 00 09 00 01");
  // Two frames in one send: the answer for a, and one for b before b was asked. The early 8 must
  // not break the parsing, and it gives way to the 9 that answers the real request.
  Send("0A 00 00 00 00 05 01 03 02 00 07 14 00 00 00 00 05 01 04 02 00 08");
  EXPECT_EQ(Request(), "14 00 00 00 00 06 01 04 00 13 00 01");
  Send("14 00 00 00 00 05 01 04 02 00 09");
  EXPECT_EQ(round.get(), 1);
  const auto values = Values(m_master);
  EXPECT_EQ(values.at(L"a"), L"7");
  EXPECT_EQ(values.at(L"b"), L"9");
}

TEST_F(ModbusTcpCtrlRawPeerTest, MalformedRepliesStoreNothingAndDoNotEndTheWait) {
  ConnectTo({Point(L"a", L"1", L"10", L"3", L"1", L"2")});
  std::future<int> round = StartRound();
  Request();
  Send("0A 00 00 00 00 02 01 03");                       // 8 bytes: no answer
  Send("0A 00 00 00 00 05 01 03 06 00 07");              // byte count beyond the frame
  // The length field announces 6 bytes, a frame of 12, but 11 are sent. The remainder stays
  // pending until the round times out.
  Send("0A 00 00 00 00 06 01 03 02 00 07");              // short by one: waits for more
  EXPECT_EQ(round.get(), 1);
  EXPECT_EQ(m_master.GetFailureCount(), 1) << "no reply ended the wait";
  EXPECT_EQ(Values(m_master).count(L"a"), 0u);
  // The cut-short reply does not swallow the start of the next one.
  round = StartRound();
  Request();
  // If the 11 pending bytes were kept, the first byte of this frame would complete the old one and
  // the rest would be out of step. A value of 7 shows that they were dropped.
  Send("0A 00 00 00 00 07 01 03 04 00 07 00 00");
  EXPECT_EQ(round.get(), 1);
  EXPECT_EQ(Values(m_master).at(L"a"), L"7");
}

TEST_F(ModbusTcpCtrlRawPeerTest, ExceptionReplyMarksItsGroupWhateverCodeItIsConfiguredWith) {
  // This list only serves to open the link. The loop below loads its own lists over the same
  // connection.
  ConnectTo({Point(L"a", L"1", L"10", L"3")});
  struct Case {
    const wchar_t* configured;
    const char* request;
    const char* exception;
  };
  // The configured code picks the table and the request uses that table's read function: 23, 16
  // and 6 are read with 3, while 5 and 15 are read with 1. An exception reply carries the
  // request's function plus 0x80, so the group has to be matched by 83 or 81 and not by the
  // configured code.
  const Case cases[] = {
      {L"23", "0A 00 00 00 00 06 01 03 00 09 00 02", "0A 00 00 00 00 03 01 83 02"},
      {L"16", "0A 00 00 00 00 06 01 03 00 09 00 02", "0A 00 00 00 00 03 01 83 02"},
      {L"6", "0A 00 00 00 00 06 01 03 00 09 00 02", "0A 00 00 00 00 03 01 83 02"},
      {L"5", "0A 00 00 00 00 06 01 01 00 09 00 02", "0A 00 00 00 00 03 01 81 02"},
      {L"15", "0A 00 00 00 00 06 01 01 00 09 00 02", "0A 00 00 00 00 03 01 81 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.configured));
    Configure({Point(L"a", L"1", L"10", c.configured), Point(L"b", L"1", L"11", c.configured)}, m_peer.Port());
    std::future<int> round = StartRound();
    EXPECT_EQ(Request(), c.request);
    Send(c.exception);
    EXPECT_EQ(round.get(), 1);
    EXPECT_EQ(m_master.GetFailureCount(), 0);
    EXPECT_TRUE(m_master.GetReadGroups()[0].exceptionMark) << "the next round reads it address by address";
  }
}

TEST_F(ModbusTcpCtrlRawPeerTest, WritesGoOutWithAFunctionThatCarriesThem) {
  struct Case {
    const char* what;
    DataPointEntry point;
    double value;
    const char* request;  // empty: nothing may be sent
  };
  // The number of registers or coils decides the function sent. 65537 is the words 1 and 1, which
  // function 6 cannot carry, so 16 goes out. For the two coils, 65536 with the high word first
  // gives 1 and 0, packed into the byte 01. A single coil goes out with function 5, where on is FF
  // 00.
  const Case cases[] = {
      {"two registers configured with 6", Point(L"regs6", L"1", L"1", L"6", L"3", L"2"), 65537,
       "01 00 00 00 00 0B 01 10 00 00 00 02 04 00 01 00 01"},
      {"two coils", Point(L"coils", L"1", L"1", L"15", L"4", L"2"), 65536, "01 00 00 00 00 08 01 0F 00 00 00 02 01 01"},
      {"one coil configured with 15", Point(L"coil15", L"1", L"1", L"15", L"1", L""), 1,
       "01 00 00 00 00 06 01 05 00 00 FF 00"},
      {"a code outside the tables", Point(L"code7", L"1", L"1", L"7", L"1", L""), 1, ""},
      {"another code outside the tables", Point(L"code9", L"1", L"1", L"9", L"1", L""), 1, ""},
  };
  std::vector<DataPointEntry> points;
  for (const Case& c : cases) points.push_back(c.point);
  ConnectTo(points);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool sent = *c.request != '\0';
    EXPECT_EQ(m_master.SetValue(c.point.name, c.value), sent);
    const std::string expected = c.request;
    // Hex text of n bytes has 3n - 1 characters, so 35 characters make 12 bytes. For a refused
    // write one byte is requested and none may arrive within the 300 ms.
    const std::string bytes = m_peer.Receive(sent ? (expected.size() + 1) / 3 : 1, 300);
    EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), expected);
  }
}

TEST_F(ModbusTcpCtrlRawPeerTest, ValueSetDoesNotWaitForAFailedSendsPause) {
  // The pause must outlast the 600 ms of sampling below, so that the value set is collected while
  // the failed send is still pausing.
  CTcpIpComm::SetPausesForTesting(1, 1500);
  ConnectTo({Point(L"a", L"1", L"10", L"3")});
  m_peer.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::future<void> round = std::async(std::launch::async, [this] { m_master.SendOneByOneRound(); });
  // While the round's send pauses after its failure, the main loop still collects the values.
  Clock::duration longest{};
  const auto until = Clock::now() + std::chrono::milliseconds(600);
  while (Clock::now() < until) {
    const auto start = Clock::now();
    Values(m_master);
    // The longest single call is kept because an average would hide one that was blocked. A value
    // set that waited for the send would take far longer than the 300 ms allowed.
    longest = std::max(longest, Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  round.get();
  EXPECT_LT(longest, std::chrono::milliseconds(300));
}

TEST_F(ModbusTcpCtrlRawPeerTest, RoundOnAResetLinkEndsAtTheFirstFailedSend) {
  // A failed send pauses; every further request of the round would fail and pause the same way
  // while the round holds the link from the reconnect thread.
  CTcpIpComm::SetPausesForTesting(1, 200);
  for (bool oneByOne : {true, false}) {
    SCOPED_TRACE(oneByOne ? "one by one" : "grouped");
    ConnectTo({Point(L"a", L"1", L"10", L"3"), Point(L"b", L"1", L"20", L"3"), Point(L"c", L"1", L"30", L"3"),
               Point(L"d", L"1", L"40", L"3"), Point(L"e", L"1", L"50", L"3")});
    // The addresses lie ten apart, so no two points share a request and a grouped round has five
    // sends that could fail.
    ASSERT_EQ(m_master.GetReadGroups().size(), 5u);
    m_peer.Reset();
    // The receive thread takes the reset first and gives the link up; a send that meets the
    // reset before it does ends the round the same way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The same master runs both passes, so only the increase of the counter is compared.
    const int failuresBefore = m_master.GetFailureCount();
    const auto start = Clock::now();
    if (oneByOne) {
      m_master.SendOneByOneRound();
    } else {
      EXPECT_EQ(m_master.SendReadCommandsByActive(), 0) << "the round was abandoned";
    }
    // Five failed sends would pause 5 * 200 = 1000 ms, one about 200 ms; the limit lies between
    // the two.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600)) << "one failed send, not five";
    EXPECT_FALSE(m_master.IsConnected()) << "left to the reconnect thread";
    EXPECT_LE(m_master.GetFailureCount() - failuresBefore, 10);
    // Both ends are closed so that ConnectTo can open a new link for the second pass.
    m_master.Disconnect();
    m_peer.Close();
  }
}

TEST_F(ModbusTcpCtrlRawPeerTest, NothingIsSentWhilePassive) {
  ConnectTo({Point(L"a", L"1", L"10", L"3")});
  CNetworkComm::GetInstance()->SetNodeFlag(CNetworkComm::kActiveNode, 0);
  EXPECT_EQ(m_master.SendReadCommandsByActive(), 0);
  m_master.SendOneByOneRound();
  EXPECT_EQ(m_peer.Receive(1, 300), "");
  // A passive node asks nothing, so the missing replies are not held against the device.
  EXPECT_EQ(m_master.GetFailureCount(), 0);
}

TEST_F(ModbusTcpCtrlRawPeerTest, BitWriteNeedsAFreshWordAndDisconnectedWritesFail) {
  ConnectTo({Point(L"bit", L"1", L"10", L"3", L"2", L"4")});
  // A register can only be written as a whole, so the other 15 bits must be known first. Without a
  // word from the device the write is refused and nothing is sent.
  EXPECT_FALSE(m_master.SetValue(L"bit", 1)) << "no word read from the device yet";
  EXPECT_EQ(m_peer.Receive(1, 300), "");
  std::future<int> round = StartRound();
  Request();
  Send("0A 00 00 00 00 05 01 03 02 00 01");
  EXPECT_EQ(round.get(), 1);
  EXPECT_TRUE(m_master.SetValue(L"bit", 1));
  // The word read was 0x0001; bit 4 adds 0x0010, so function 6 writes 0x0011 to index 9.
  EXPECT_EQ(Request(), "0A 00 00 00 00 06 01 06 00 09 00 11");
  m_master.Disconnect();
  EXPECT_FALSE(m_master.SetValue(L"bit", 0));
}

TEST_F(ModbusTcpCtrlRawPeerTest, OneByOneModeSendsARequestPerRegister) {
  ConnectTo({Point(L"a", L"1", L"10", L"3", L"3", L"2")});
  // Gives the test thread more time to answer the two requests than the 400 ms set by Configure.
  m_master.SetTimeout(2000);
  std::future<void> round = std::async(std::launch::async, [this] { m_master.SendOneByOneRound(); });
  EXPECT_EQ(Request(), "0A 00 00 00 00 06 01 03 00 09 00 01");
  Send("0A 00 00 00 00 05 01 03 02 00 01");
  // The second register is asked for only after the first is answered, with its own address 11 as
  // the transaction number. The two words from separate replies still combine into one 32-bit
  // value.
  EXPECT_EQ(Request(), "0B 00 00 00 00 06 01 03 00 0A 00 01");
  Send("0B 00 00 00 00 05 01 03 02 00 02");
  round.get();
  EXPECT_EQ(Values(m_master).at(L"a"), std::to_wstring(2 * 65536 + 1));
}

// The texts of the value set are made again only for words that changed; each cycle still reports
// every point, a changed word shows in the next value set, and a register that stopped answering
// takes its point out whatever text it had.
TEST_F(ModbusTcpCtrlRawPeerTest, ValueTextsFollowTheWordsOfEveryRound) {
  // a: int16 divided by 10; b: float, high word first; c: bit 3 of register 13.
  ConnectTo({Point(L"a", L"1", L"10", L"3", L"0", L"", L"127.0.0.1", L"10"), Point(L"b", L"1", L"11", L"3", L"6", L"2"),
             Point(L"c", L"1", L"13", L"3", L"2", L"3")});
  struct Round {
    const char* registers;  // the words of registers 10 ... 13
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* c;
  };
  // 0x00FA is 250, shown as 25 after the division by 10; 0xFF38 is -200 and gives -20. The words
  // 4148 0000 are 12.5 and 41A0 0000 are 20. 0xFFF7 has each bit set except bit 3, so c stays 0
  // although its word changed.
  const Round rounds[] = {
      {"00 FA 41 48 00 00 00 08", L"25", L"12.5", L"1"},
      {"00 FA 41 A0 00 00 00 00", L"25", L"20", L"0"},    // b and c changed, a kept its word
      {"FF 38 41 A0 00 00 00 00", L"-20", L"20", L"0"},   // a changed
      {"FF 38 41 A0 00 00 FF F7", L"-20", L"20", L"0"},   // other bits of c's word
      {"00 FA 41 48 00 00 00 08", L"25", L"12.5", L"1"},  // back to the first words
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.registers);
    std::future<int> round = StartRound();
    EXPECT_EQ(Request(), "0A 00 00 00 00 06 01 03 00 09 00 04");
    // Four registers make 8 data bytes, and with station, function and byte count the length field
    // is 11, or 0B.
    Send(std::string("0A 00 00 00 00 0B 01 03 08 ") + r.registers);
    EXPECT_EQ(round.get(), 1);
    // Twice: a value set of unchanged words reports the same texts; the kept pairs the manager's
    // cycle takes are the value set's, in its order.
    for (int cycle = 0; cycle < 2; ++cycle) {
      DriverValueSet set;
      m_master.GetValueSet(set);
      EXPECT_EQ(CurrentPairs(m_master), set);
      const auto values = Values(m_master);
      EXPECT_EQ(values.size(), 5u) << "three points and two heart-beats";
      EXPECT_EQ(values.at(L"a"), r.a);
      EXPECT_EQ(values.at(L"b"), r.b);
      EXPECT_EQ(values.at(L"c"), r.c);
    }
  }
  // The device goes silent: once the registers are stale the points leave the value set.
  m_master.SetTimeout(20);
  for (int missed = 0; missed < kModbusStaleRounds; ++missed) {
    EXPECT_EQ(m_master.SendReadCommandsByActive(), 1);
    // The point keeps its last value through all missed rounds but the last; the round that brings
    // the count to kModbusStaleRounds removes it.
    if (missed + 1 < kModbusStaleRounds) {
      EXPECT_EQ(Values(m_master).count(L"a"), 1u);
    }
  }
  const auto values = Values(m_master);
  EXPECT_EQ(values.count(L"a") + values.count(L"b") + values.count(L"c"), 0u);
  DriverValueSet set;
  m_master.GetValueSet(set);
  EXPECT_EQ(CurrentPairs(m_master), set) << "the kept pairs leave as well";
}

}  // namespace

namespace {

TEST_F(ModbusTcpCtrlTest, CurrentValuesNameThePositionsWhoseWordsChanged) {
  // c and d read register 12, d as its bit 3.
  Configure({Point(L"a", L"1", L"10", L"3"), Point(L"b", L"1", L"11", L"3"), Point(L"c", L"1", L"12", L"3"),
             Point(L"d", L"1", L"12", L"3", L"2", L"3")},
            502);
  const auto reply = [this](const std::string& words) {
    const std::vector<unsigned char> bytes = Bytes("0A 00 00 00 00 09 01 03 06 " + words);
    ASSERT_TRUE(m_master.OnCommunication(bytes.data(), bytes.size()));
  };
  // The kept pairs are the value set's; the positions named, those of the points (0 ... 3) only.
  const auto handOff = [this]() {
    DriverValueSet set;
    m_master.GetValueSet(set);
    EXPECT_EQ(CurrentPairs(m_master), set);
    const DriverValueChanges* changes = m_master.CurrentChanges();
    std::vector<uint32_t> points;
    if (changes == nullptr) return std::make_pair(uint64_t{0}, std::vector<uint32_t>{99});
    for (const uint32_t position : changes->positions) {
      if (position < 4) points.push_back(position);
    }
    return std::make_pair(changes->listVersion, changes->all ? std::vector<uint32_t>{99} : points);
  };
  reply("00 01 00 02 00 08");
  // Only the version is kept from the first hand-off. It is the baseline: the steps below must
  // report the same version and only what changed since the hand-off before.
  const uint64_t version = handOff().first;
  struct Step {
    const char* words;
    std::vector<uint32_t> positions;
  };
  // Going from 0008 to 0000 in register 12 changes both c, from 8 to 0, and d, whose bit 3 is
  // cleared, so one word names positions 2 and 3.
  const Step steps[] = {
      {"00 01 00 02 00 08", {}},
      {"00 01 00 07 00 08", {1}},
      {"00 01 00 07 00 00", {2, 3}},
      {"00 05 00 07 00 00", {0}},
      {"00 05 00 07 00 00", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.words);
    reply(step.words);
    EXPECT_EQ(handOff(), std::make_pair(version, step.positions));
  }
  EXPECT_EQ(handOff(), std::make_pair(version, std::vector<uint32_t>{})) << "no reply: nothing changed";

  // Another point list: every position is new.
  Configure({Point(L"c", L"1", L"12", L"3"), Point(L"a", L"1", L"10", L"3")}, 502);
  reply("00 01 00 02 00 08");
  const auto [newVersion, positions] = handOff();
  EXPECT_NE(newVersion, version);
  EXPECT_EQ(positions, std::vector<uint32_t>{99}) << "every position";
  const DriverValueSet pairs = CurrentPairs(m_master);
  ASSERT_GE(pairs.size(), 2u);
  // The pairs follow the order of the point list and not of the registers: c comes first with the
  // third word of the reply, then a with the first.
  EXPECT_EQ(pairs[0], (std::pair<std::wstring, std::wstring>(L"c", L"8")));
  EXPECT_EQ(pairs[1], (std::pair<std::wstring, std::wstring>(L"a", L"1")));
}

TEST_F(ModbusTcpCtrlRawPeerTest, SilentDeviceIsReconnectedAfterSixtyFailedRounds) {
  ConnectTo({Point(L"a", L"1", L"10", L"3")});
  // ConnectTo was used for its configuration. The link is dropped so that Init opens its own and
  // the master's threads do the polling.
  m_master.Disconnect();
  m_peer.Close();
  // Each failed round lasts one time-out, so a short one lets the limit of 60 be reached well
  // within the wait below.
  m_master.SetTimeout(5);
  m_master.SetPeriodsForTesting(100, 1);
  ASSERT_TRUE(m_master.Init());
  ASSERT_TRUE(m_peer.Accept());
  // The device takes every request and answers none; the master gives the link up itself.
  EXPECT_TRUE(m_peer.WaitForClose(15000));
  ASSERT_TRUE(m_peer.Accept(5000)) << "the master connected again";
  EXPECT_TRUE(WaitUntil([&] { return m_master.GetFailureCount() < 60; }, 30000)) << "the counter starts afresh";
}

TEST_F(ModbusTcpCtrlRawPeerTest, DebugLevelPrintsFramesAndFilesAcceptedReplies) {
  const std::string folder = testenv::ScratchDir("modbus_debug").string();
  // Sends the log into a scratch folder; the setting is process-wide and is reset at the end of
  // the test.
  platform::files::SetProgramFolderForTesting(folder);
  ConnectTo({Point(L"a", L"1", L"10", L"3")});
  m_master.SetDebugLevel(1);
  std::future<int> round = StartRound();
  Request();
  Send("0A 00 00 00 00 05 01 03 02 00 07");
  EXPECT_EQ(round.get(), 1);
  const SystemTime today = platform::time::LocalNow();
  const std::string file = folder + platform::text::Format("/log/modbus_debug_%d_%02d_%02d.log", today.wYear,
                                                           today.wMonth, today.wDay);
  // The file name carries the local date, and the accepted frame stands in brackets with a space
  // after its last byte.
  EXPECT_NE(e2e::ReadFileText(file).find(" [0A 00 00 00 00 05 01 03 02 00 07 ]\n"), std::string::npos) << file;
  platform::files::SetProgramFolderForTesting("");
}

}  // namespace
