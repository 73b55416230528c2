// The qorS7Test run over a scripted controller, and the tool's address decoding.
#include "tools/s7_test_routine.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>

#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "tests/support/test_env.h"
#include "tools/plc_connection.h"

namespace {

using tools::IPlcOperations;

// Answers connects and reads from scripts; records every call.
struct Script {
  std::vector<std::pair<int, int>> connectAnswers;  // pairs that connect; empty: every pair does
  // While this is true every pair connects, whatever connectAnswers holds, because ConnectPlc ORs
  // the two. A test that wants only listed pairs to connect, or none at all, sets it to false
  // first.
  bool connectAll = true;
  // One answer is taken from the front per connected read; once the queue runs dry, reads succeed
  // again.
  std::deque<bool> readAnswers;  // empty: reads succeed
  double readValue = 12.5;
  bool writeAnswer = true;
  std::vector<std::string> calls;
  std::wstring pointType;
};

// Holds the script by reference, so the call log outlives the controller object that the tool is
// handed and the test can inspect it after the run. The connection state lives here instead, so
// each new controller starts unconnected.
class ScriptedPlc final : public IPlcOperations {
 public:
  explicit ScriptedPlc(Script& script) : m_script(script) {}
  bool ConnectPlc(const std::wstring& ip, int rack, int slot) override {
    // Copying wide characters one by one into a narrow string is enough for the plain ASCII
    // addresses used here.
    m_script.calls.push_back("connect " + std::string(ip.begin(), ip.end()) + " " + std::to_string(rack) + "," +
                             std::to_string(slot));
    bool ok = m_script.connectAll;
    for (const auto& pair : m_script.connectAnswers) ok = ok || pair == std::make_pair(rack, slot);
    // A failed attempt also clears an earlier connection, so the last attempt decides whether
    // reads and writes can work.
    m_connected = ok;
    return ok;
  }
  bool WritePlcPoint(double value, const std::wstring& address) override {
    // Logged before the connection is checked, so Count("write") counts attempts, including failed
    // ones.
    m_script.calls.push_back("write " + std::to_string(value) + " " + std::string(address.begin(), address.end()));
    return m_connected && m_script.writeAnswer;
  }
  bool ReadPLCData(const std::wstring&, double& value) override {
    m_script.calls.push_back("read");
    // Returning before the queue is touched means that a read without a connection uses up no
    // scripted answer.
    if (!m_connected) return false;
    bool ok = true;
    if (!m_script.readAnswers.empty()) {
      ok = m_script.readAnswers.front();
      m_script.readAnswers.pop_front();
    }
    // On failure the caller's value is left untouched.
    if (ok) value = m_script.readValue;
    return ok;
  }
  void DisconnectPlc() override { m_script.calls.push_back("disconnect"); }

 private:
  Script& m_script;
  bool m_connected = false;
};

class S7TestRoutine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console switch outlives a single test, so TearDown turns it back on.
    platform::console::SetEnabled(false);
    m_path = (testenv::ScratchDir("s7_test_routine") / "config.ini").string();
  }
  void TearDown() override { platform::console::SetEnabled(true); }

  // Writes the input section as given (raw lines) and runs the tool.
  void Run(const std::string& inputLines) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it. Each run rewrites the whole file, with 9 as a marker in rack and slot
    // that shows whether the tool changed them. The input lines must end in a newline, or the
    // output header would join the last of them.
    std::ofstream(m_path) << "[input]\n" << inputLines << "[output]\nrack=9\nslot=9\n";
    tools::S7TestEnvironment environment;
    environment.configPath = m_path;
    environment.makePlc = [this](const std::wstring& pointType) {
      m_script.pointType = pointType;
      return std::make_unique<ScriptedPlc>(m_script);
    };
    // Recording the pause instead of sleeping keeps the tests fast and lets them check its length.
    environment.pause = [this](int ms) { m_pauses.push_back(ms); };
    EXPECT_EQ(tools::RunS7Test(environment), 0);
  }
  std::string Output(const wchar_t* key) {
    const auto value = platform::ini::ReadProfileValue(L"output", key, m_path);
    // Tells an absent key apart from one that is present but empty, which gives "".
    if (!value) return "<missing>";
    return std::string(value->begin(), value->end());
  }
  int Count(const std::string& call) {
    int n = 0;
    // A match must start at position 0, so "connect" does not count "disconnect" entries. The
    // comparison adds 1 or 0.
    for (const std::string& c : m_script.calls) n += c.rfind(call, 0) == 0;
    return n;
  }

  std::string m_path;
  Script m_script;
  std::vector<int> m_pauses;
};

TEST_F(S7TestRoutine, ReadCountBelowOneReadsOnce) {
  for (const char* count : {"", "0", "-2", "abc"}) {
    SCOPED_TRACE(count);
    // The script and the pauses belong to the fixture and would otherwise add up over the loop's
    // runs.
    m_script.calls.clear();
    m_pauses.clear();
    Run(std::string("ip=10.0.0.1\nrack=0\nslot=1\naddress=DB1,REAL0\nreadCount=") + count + "\n");
    EXPECT_EQ(Count("read"), 1);
    EXPECT_EQ(Output(L"value"), "12.500000");
    // Even the last successful read is followed by a pause, so a single read gives one.
    EXPECT_EQ(m_pauses, std::vector<int>{1000});
  }
}

TEST_F(S7TestRoutine, FailedReadIsNoneWithoutPause) {
  m_script.readAnswers = {true, false, true};
  Run("ip=10.0.0.1\nrack=0\nslot=1\naddress=DB1,REAL0\nreadCount=3\npointType =VT_R8\n");
  EXPECT_EQ(Output(L"value"), "12.500000,None,12.500000");
  // Three reads with the second failing leave two pauses, one per success.
  EXPECT_EQ(m_pauses, (std::vector<int>{1000, 1000}));
  EXPECT_EQ(Output(L"connect"), "1");
  // A manual connection leaves the found rack and slot of an earlier run as they were.
  EXPECT_EQ(Output(L"rack"), "9");
  EXPECT_EQ(Output(L"slot"), "9");
  EXPECT_EQ(m_script.calls.front(), "connect 10.0.0.1 0,1");
  EXPECT_EQ(m_script.calls.back(), "disconnect");
  // The point-type key is found with or without its trailing blank.
  EXPECT_EQ(m_script.pointType, L"VT_R8");
}

TEST_F(S7TestRoutine, NoConnectionGivesNoneForEveryRead) {
  m_script.connectAll = false;
  Run("ip=10.0.0.1\nrack=0\nslot=1\naddress=DB1,REAL0\nreadCount=3\nwriteEnabled=1\nwriteValue=5\n");
  EXPECT_EQ(Output(L"connect"), "0");
  EXPECT_EQ(Output(L"value"), "None,None,None");
  EXPECT_TRUE(m_pauses.empty());
  // The write is still tried, and fails.
  EXPECT_EQ(Count("write"), 1);
  EXPECT_EQ(Output(L"writeSuccess"), "0");
}

TEST_F(S7TestRoutine, AutoConnectTriesEveryPairInOrder) {
  // With no pairs listed, this makes every attempt fail, so the search has to run to its end.
  m_script.connectAll = false;
  // Only the rack is given; without a slot the tool searches all pairs and does not keep to rack
  // 1.
  Run("ip=10.0.0.2\nrack=1\naddress=DB1,REAL0\n");
  std::vector<std::string> expected;
  for (int rack = 0; rack < 4; ++rack) {
    // Slots run downwards within each rack, so the order starts 0,3 then 0,2 and ends with 3,0.
    for (int slot = 3; slot >= 0; --slot) {
      expected.push_back("connect 10.0.0.2 " + std::to_string(rack) + "," + std::to_string(slot));
    }
  }
  // Four racks by four slots make 16 attempts; anything logged after them is left out of the
  // comparison.
  EXPECT_EQ(std::vector<std::string>(m_script.calls.begin(), m_script.calls.begin() + 16), expected);
  EXPECT_EQ(Output(L"connect"), "0");
  // A failed search empties both keys, replacing the 9 that Run wrote.
  EXPECT_EQ(Output(L"rack"), "");
  EXPECT_EQ(Output(L"slot"), "");

  m_script.calls.clear();
  m_script.connectAnswers = {{1, 2}};
  Run("ip=10.0.0.2\nslot=1\n");
  // Rack 0 fails on slots 3, 2, 1 and 0, then rack 1 fails on 3 and connects on 2: six attempts,
  // after which the search stops.
  EXPECT_EQ(Count("connect"), 6);
  EXPECT_EQ(Output(L"connect"), "1");
  EXPECT_EQ(Output(L"rack"), "1");
  EXPECT_EQ(Output(L"slot"), "2");
  // No address: no reads, and value stays empty.
  EXPECT_EQ(Count("read"), 0);
  EXPECT_EQ(Output(L"value"), "");
}

TEST_F(S7TestRoutine, WriteOnlyWhenEnabledWithValueAndAddress) {
  struct Case {
    const char* input;
    int writes;
    int reads;
    const char* writeSuccess;
  };
  // A quoted blank counts as no value, and only "1" among these spellings enables writing. A write
  // that is not attempted leaves writeSuccess empty instead of "0". Trailing text after a number
  // is ignored, so "12.5abc" writes 12.5.
  const Case cases[] = {
      {"writeEnabled=1\nwriteValue=\" \"\naddress=DB1,REAL0\n", 0, 1, ""},
      {"writeEnabled=yes\nwriteValue=5\naddress=DB1,REAL0\n", 0, 1, ""},
      {"writeEnabled=true\nwriteValue=5\naddress=DB1,REAL0\n", 0, 1, ""},
      {"writeEnabled=1\nwriteValue=5\naddress=\n", 0, 0, ""},
      {"writeEnabled=1\nwriteValue=12.5abc\naddress=DB1,REAL0\n", 1, 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    m_script.calls.clear();
    Run(std::string("ip=10.0.0.1\nrack=0\nslot=1\n") + c.input);
    EXPECT_EQ(Count("write"), c.writes);
    EXPECT_EQ(Count("read"), c.reads);
    EXPECT_EQ(Output(L"writeSuccess"), c.writeSuccess);
    if (c.reads == 0) {
      EXPECT_EQ(Output(L"value"), "");
    }
  }
  // The log still holds the last case. Entry 0 is the connect, so entry 1 shows that the write
  // comes before the read.
  EXPECT_EQ(m_script.calls.at(1), "write 12.500000 DB1,REAL0");
}

TEST(S7TestAddress, ReadPlans) {
  struct Case {
    const wchar_t* address;
    const wchar_t* pointType;
    VARENUM type;
    int area, db, byte, bit;
    bool isBit;
    int bytes;
  };
  // The address gives the location, while a recognised point type overrides the value type and
  // with it the byte count: REAL8 is 4 bytes by itself but 2 as VT_INT. An empty or unrecognised
  // point type falls back to the type in the address. In X3.5, 3 is the byte and 5 the bit. The
  // dotted form DB1.DBD4 yields VT_INT with block and offset 0.
  const Case cases[] = {
      {L"DB5,REAL8", L"VT_INT", VT_INT, 0x84, 5, 8, 0, false, 2},
      {L"DB5,REAL8", L"", VT_R4, 0x84, 5, 8, 0, false, 4},
      {L"DB5,REAL8", L"vt_int", VT_R4, 0x84, 5, 8, 0, false, 4},  // names are exact
      {L"DB2,X3.5", L"", VT_BOOL, 0x84, 2, 3, 5, true, 1},
      {L"DB1.DBD4", L"", VT_INT, 0x84, 0, 0, 0, false, 2},
      {L"VD100", L"", VT_UI4, 0x84, 1, 100, 0, false, 4},
      {L"SMD20", L"", VT_UI4, 0x05, 0, 20, 0, false, 4},
      {L"VW10", L"VT_I2", VT_I2, 0x84, 1, 10, 0, false, 2},
      {L"DB1,REAL0", L"VT_R8", VT_R8, 0x84, 1, 0, 0, false, 8},
      {L"DB1,REAL0", L"VT_UI8", VT_UI8, 0x84, 1, 0, 0, false, 8},
      {L"T37", L"", VT_UI2, 0x1F, 0, 37, 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.address) + L" " + c.pointType);
    const tools::ReadPlan plan = tools::PlanRead(c.address, c.pointType);
    EXPECT_EQ(plan.type, c.type);
    EXPECT_EQ(plan.area, c.area);
    EXPECT_EQ(plan.dbNumber, c.db);
    EXPECT_EQ(plan.byteOffset, c.byte);
    EXPECT_EQ(plan.bitNumber, c.bit);
    EXPECT_EQ(plan.bit, c.isBit);
    EXPECT_EQ(plan.bytes, c.bytes);
  }
}

TEST(S7TestAddress, WritePlansFollowTheAddressOnly) {
  struct Case {
    const wchar_t* address;
    double value;
    VARENUM type;
    std::vector<uint8_t> data;
  };
  // Data is big-endian: 12.5 as a float is 0x41480000, sent high byte first. Fractions are cut
  // towards zero, so -2.9 becomes -2, or 0xFFFE. A value out of range keeps its type but has empty
  // data. For the last row, 2097152 * 8 is 16777216, one more than 24 bits can hold, and there the
  // type is empty too.
  const Case cases[] = {
      {L"DB5,REAL8", 12.5, VT_R4, {0x41, 0x48, 0x00, 0x00}},
      {L"DB1,BYTE4", 255, VT_UI1, {0xFF}},
      {L"DB1,BYTE4", 300, VT_UI1, {}},  // beyond a byte: nothing is sent, never its low byte
      {L"DB1,INT2", -2.9, VT_INT, {0xFF, 0xFE}},
      {L"DB1,WORD2", 65537, VT_UI2, {}},
      {L"VD100", 4294967295.0, VT_UI4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {L"DB1,DINT0", -1, VT_I4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {L"DB2,X3.5", 1, VT_BOOL, {1}},
      // Where the three programs' copies disagreed: one range rule for all.
      {L"VD100", 3e9, VT_UI4, {0xB2, 0xD0, 0x5E, 0x00}},  // was cut to its low 32 bits
      {L"DB2,X3.5", 256, VT_BOOL, {}},                    // was written as 0
      {L"DB5,REAL8", 1e39, VT_R4, {}},                    // was sent as infinity
      {L"DB1,BYTE2097152", 1, VT_EMPTY, {}},              // its bit address would wrap the 24-bit field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.address));
    const tools::WritePlan plan = tools::PlanWrite(c.address, c.value);
    EXPECT_EQ(plan.type, c.type);
    EXPECT_EQ(plan.data, c.data);
  }
  const tools::WritePlan bit = tools::PlanWrite(L"DB2,X3.5", 1);
  EXPECT_TRUE(bit.bit);
  // Byte 3, bit 5 gives 3 * 8 + 5 = 29 as the bit address.
  EXPECT_EQ(bit.byteOffset * 8 + bit.bitNumber, 29);
}

}  // namespace
