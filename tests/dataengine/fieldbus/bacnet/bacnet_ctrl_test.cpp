// The BACnet client without a device: point lists, device keys, groups, the I-Am read limit,
// application values, answer matching, the cycle report, the Who-Is limiter, the value set, the
// write paths that fail before anything goes out, the debug file and the port-owner check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "dataengine/fieldbus/bacnet/bacnet_ctrl.h"
#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"
#include "dataengine/remote/network_comm.h"
#include "platform/bacnet/byte_cursor.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/fieldbus/bacnet/bacnet_ctrl_support.h"
#include "tests/platform/bacnet/hex.h"
#include "tests/support/test_env.h"

namespace {

using Zaftdatalink::BacnetIpDatalink;
using namespace platform::bacnet;
using bacnettest::BacnetPoint;

class BacnetCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    BacnetIpDatalink::ResetForTests();
    m_folder = testenv::ScratchDir("bacnet_ctrl").string();
    platform::files::SetProgramFolderForTesting(m_folder);
  }
  void TearDown() override {
    BacnetIpDatalink::ResetForTests();
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }
  // Everything the driver wrote to its debug files.
  std::string DebugFiles() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/log")) {
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  std::string m_folder;
};

Address Source(uint8_t lastOctet) { return BipAddress(htonl(0x7F000000u | lastOctet), htons(47808)); }

std::vector<uint8_t> IAmData(uint32_t device, uint32_t maxApdu) {
  std::vector<uint8_t> buffer;
  ByteWriter writer(buffer);
  IAm iam;
  iam.deviceInstance = device;
  iam.maxApdu = maxApdu;
  EncodeIAm(writer, iam);
  // The service data follows the two header bytes of the unconfirmed request.
  return std::vector<uint8_t>(buffer.begin() + 2, buffer.end());
}

TEST_F(BacnetCtrlTest, ReadModeFromTheFirstPointAndDeviceKeys) {
  struct Case {
    const wchar_t* first;
    int constructedMode;
    int mode;
  };
  const Case cases[] = {
      {L"192.168.1.20", 0, 1}, {L"2001", 1, 0}, {L"192.168.1.20/7", 0, 2}, {L"a/b/c", 1, 1}, {L"", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    CBacnetCtrl ctrl(30, 1000, 500, c.constructedMode, 2, 20, 0);
    ctrl.SetPointList({BacnetPoint(1, L"p", c.first, L"AI", L"1")});
    EXPECT_EQ(ctrl.GetReadMode(), c.mode);
  }

  CBacnetCtrl byInstance(30, 1000, 500, 0, 2, 20, 0);
  byInstance.SetPointList({BacnetPoint(1, L"a", L"2001", L"AI", L"1"), BacnetPoint(2, L"b", L"2001", L"AV", L"1"),
                           BacnetPoint(3, L"c", L"x7", L"BI", L"1"), BacnetPoint(4, L"d", L"12", L"ai", L"1")});
  EXPECT_EQ(byInstance.GetDeviceKeys(), (std::vector<int>{2001, 0, 12})) << "once each; a rejected type keeps its key";
  EXPECT_EQ(byInstance.GetPointList(CBacnetCtrl::kAI).size(), 1u);
  EXPECT_EQ(byInstance.GetPointList(CBacnetCtrl::kAV).size(), 1u);
  EXPECT_EQ(byInstance.GetPointList(CBacnetCtrl::kBI).size(), 1u);
  EXPECT_NE(DebugFiles().find("ERROR: bacnet type not in AI/AO/BI/BO/AV/BV/MI/MO/MV   -> d \r\n"), std::string::npos);

  CBacnetCtrl byAddress(30, 1000, 500, 0, 2, 20, 0);
  byAddress.SetPointList({BacnetPoint(1, L"a", L"192.168.1.20", L"AI", L"1"), BacnetPoint(2, L"b", L"host-a", L"AI", L"2")});
  uint32_t address = 0;
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.20", &address), 1);
  EXPECT_EQ(byAddress.GetDeviceKeys(), (std::vector<int>{static_cast<int>(address), -1}));

  CBacnetCtrl byText(30, 1000, 500, 0, 2, 20, 0);
  byText.SetPointList({BacnetPoint(1, L"a", L"192.168.1.20/7", L"AI", L"1"),
                       BacnetPoint(2, L"b", L"192.168.1.21/7", L"AI", L"2"),
                       BacnetPoint(3, L"c", L"192.168.1.20/7", L"AI", L"3")});
  EXPECT_EQ(byText.GetDeviceKeys(), (std::vector<int>{1, 2}));
  // An I-Am from 192.168.1.21, instance 7, binds key 2.
  uint16_t maxApdu = 0;
  Address reserved;
  BacnetIpDatalink::Stack().AddressBindRequest(2, maxApdu, reserved);
  const Address from = BipAddress(htonl(0xC0A80115u), htons(47808));
  const std::vector<uint8_t> iam = IAmData(7, 1476);
  byText.MyIAMHandler(iam, from);
  uint32_t key = 0;
  EXPECT_TRUE(BacnetIpDatalink::Stack().AddressKeyOf(from, key));
  EXPECT_EQ(key, 2u);
}

TEST_F(BacnetCtrlTest, GroupsPerDeviceOfAtMostTheReadLimit) {
  std::vector<DataPointEntry> points;
  for (int i = 0; i < 45; ++i) points.push_back(BacnetPoint(i, L"ai" + std::to_wstring(i), L"5", L"AI", std::to_wstring(i)));
  points.push_back(BacnetPoint(100, L"other", L"6", L"AI", L"1"));
  points.push_back(BacnetPoint(101, L"bv", L"5", L"BV", L"1"));
  CBacnetCtrl ctrl(30, 1000, 500, 0, 2, 20, 0);
  ctrl.SetPointList(points);
  ctrl.BuildReadGroups();
  std::vector<std::size_t> sizes;
  for (const auto& group : ctrl.GetGroupList(CBacnetCtrl::kAI)) sizes.push_back(group.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5, 1}));
  EXPECT_EQ(ctrl.GetGroupList(CBacnetCtrl::kAI)[3][0].name, L"other");
  EXPECT_EQ(ctrl.GetGroupList(CBacnetCtrl::kBV).size(), 1u);
  EXPECT_TRUE(ctrl.GetGroupList(CBacnetCtrl::kMV).empty());
}

TEST_F(BacnetCtrlTest, IAmMaxApduLowersTheReadLimit) {
  const std::pair<uint32_t, int> cases[] = {{480, 20}, {206, 13}, {128, 6}, {50, 20}, {60, 1}};
  for (const auto& [maxApdu, limit] : cases) {
    SCOPED_TRACE(maxApdu);
    // Fresh stack each round: an I-Am from an address already bound changes nothing.
    BacnetIpDatalink::ResetForTests();
    CBacnetCtrl steady(30, 1000, 500, 0, 2, 20, 0);
    steady.MyIAMHandler(IAmData(1, maxApdu), Source(3));
    EXPECT_EQ(steady.GetReadLimit(), limit);
    CBacnetCtrl discovery(30, 1000, 500, 0, 2, 20, 0);
    discovery.OnIAm(IAmData(1, maxApdu), Source(3));
    EXPECT_EQ(discovery.GetReadLimit(), limit);
  }
  // Discovery enters every device; the steady handler binds only keys the cache holds.
  uint32_t key = 0;
  EXPECT_TRUE(BacnetIpDatalink::Stack().AddressKeyOf(Source(3), key));
  EXPECT_EQ(key, 1u);
  CBacnetCtrl steady(30, 1000, 500, 0, 2, 20, 0);
  steady.MyIAMHandler(IAmData(77, 1476), Source(4));
  EXPECT_FALSE(BacnetIpDatalink::Stack().AddressKeyOf(Source(4), key));
}

TEST(BacnetAppValueTest, NumbersBecomeTheValueOfTheTag) {
  struct Case {
    double number;
    int tag;
    uint8_t outTag;
    bool boolean;
    uint64_t unsignedValue;
    int64_t signedValue;
  };
  const Case cases[] = {
      {0.05, kTagBoolean, kTagBoolean, false, 0, 0},
      {0.2, kTagBoolean, kTagBoolean, true, 0, 0},
      {-1, kTagUnsigned, kTagUnsigned, false, 4294967295u, 0},
      {7.9, kTagUnsigned, kTagUnsigned, false, 7, 0},
      {1, kTagEnumerated, kTagEnumerated, false, 1, 0},
      {0.05, kTagEnumerated, kTagEnumerated, false, 0, 0},
      {-3.7, kTagSigned, kTagSigned, false, 0, -3},
      {1e12, kTagSigned, kTagSigned, false, 0, 2147483647},
      {1, kTagNull, kTagNull, false, 0, 0},
      {1, kTagCharacterString, kTagCharacterString, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " tag " << c.tag);
    const ApplicationValue v = CBacnetCtrl::MakeAppValue(c.number, c.tag);
    EXPECT_EQ(v.tag, c.outTag);
    EXPECT_EQ(v.boolean, c.boolean);
    EXPECT_EQ(v.unsignedValue, c.unsignedValue);
    EXPECT_EQ(v.signedValue, c.signedValue);
    EXPECT_TRUE(v.bytes.empty());
  }
  EXPECT_FLOAT_EQ(CBacnetCtrl::MakeAppValue(21.7, kTagReal).real, 21.7f);
  EXPECT_DOUBLE_EQ(CBacnetCtrl::MakeAppValue(21.7, kTagDouble).dbl, 21.7);
  EXPECT_EQ(CBacnetCtrl::PresentValueTag(objecttype::kAnalogValue), kTagReal);
  EXPECT_EQ(CBacnetCtrl::PresentValueTag(objecttype::kBinaryOutput), kTagEnumerated);
  EXPECT_EQ(CBacnetCtrl::PresentValueTag(objecttype::kMultiStateValue), kTagUnsigned);
}

ReadAccessResult Answer(uint16_t type, uint32_t instance, const ApplicationValue& value) {
  ReadAccessResult result;
  result.object = {type, instance};
  PropertyResult property;
  property.property = property::kPresentValue;
  property.values.push_back(value);
  result.results.push_back(property);
  return result;
}

TEST_F(BacnetCtrlTest, AnswersMatchPendingPointsInTurnAndFillTheValueSet) {
  CBacnetCtrl ctrl(30, 1000, 500, 0, 2, 20, 0);
  DataPointEntry scaled = BacnetPoint(3, L"scaled", L"1234", L"AI", L"1");
  scaled.param4 = L"10";
  ctrl.SetPointList({BacnetPoint(1, L"a", L"1234", L"AV", L"1"), BacnetPoint(2, L"b", L"1234", L"AV", L"1"), scaled,
                     BacnetPoint(4, L"text", L"1234", L"MV", L"1"), BacnetPoint(5, L"silent", L"1234", L"BI", L"1")});
  const Address device = Source(3);
  BacnetIpDatalink::Stack().AddressAdd(1234, 1476, device);

  CBacnetCtrl::ValueSet values;
  ctrl.GetValueSet(values);
  EXPECT_TRUE(values.empty()) << "nothing before the first answer";

  ctrl.AddPendingForTesting(5, {L"a", L"b", L"scaled", L"text", L"silent"});
  ReadAccessResult refused;
  refused.object = {objecttype::kBinaryInput, 1};
  refused.results.push_back(PropertyResult{property::kPresentValue, kAllElements, true, 1, 31, {}});
  const std::vector<ReadAccessResult> list = {
      Answer(objecttype::kAnalogValue, 1, ApplicationValue::Real(1.5f)),
      Answer(objecttype::kAnalogValue, 1, ApplicationValue::Real(2.5f)),
      Answer(objecttype::kAnalogInput, 1, ApplicationValue::Real(215.0f)),
      Answer(objecttype::kMultiStateValue, 1, ApplicationValue::CharacterString("on")),
      Answer(objecttype::kAnalogValue, 99, ApplicationValue::Real(9.0f)),
      refused,
  };
  EXPECT_FALSE(ctrl.OnReceiveReadMultiple(list, nullptr, 5));
  const Address stranger = Source(9);
  EXPECT_FALSE(ctrl.OnReceiveReadMultiple(list, &stranger, 5)) << "no device key for the sender";
  EXPECT_TRUE(ctrl.OnReceiveReadMultiple(list, &device, 5));
  int requested = 0, responses = 0, updated = 0;
  ctrl.GetCycleCounters(requested, responses, updated);
  EXPECT_EQ(responses, 6);
  EXPECT_EQ(updated, 5) << "the unknown instance counts as a response only";
  EXPECT_EQ(ctrl.GetPointList(CBacnetCtrl::kBI)[0].failCount, 99) << "an error answer is no value";

  const std::vector<DataPointEntry> av = ctrl.GetPointList(CBacnetCtrl::kAV);
  EXPECT_EQ(av[0].value, 1.5);
  EXPECT_EQ(av[1].value, 2.5) << "the second answer goes to the other point";
  const DataPointEntry text = ctrl.GetPointList(CBacnetCtrl::kMV)[0];
  EXPECT_EQ(text.value, 0.0);
  EXPECT_EQ(text.lastAppTag, kTagCharacterString);

  ctrl.GetValueSet(values);
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0], (std::pair<std::wstring, std::wstring>{L"scaled", L"21.5"})) << "AI first, converted";
  EXPECT_EQ(values[1].first, L"a");
  EXPECT_EQ(values[2].first, L"b");
  EXPECT_EQ(values[3].first, L"text");
  EXPECT_EQ(values[4].first, L"time_update_bacnet");
  EXPECT_EQ(values[4].second.size(), 19u);
  EXPECT_EQ(values[5], (std::pair<std::wstring, std::wstring>{L"log_engine_bacnet", L""}));

  ctrl.UpdatePointValue(L"a", 7.25);
  ctrl.UpdatePointValue(L"nobody", 1);
  values.clear();
  ctrl.GetValueSet(values);
  EXPECT_EQ(values[1], (std::pair<std::wstring, std::wstring>{L"a", L"7.25"}));
}

TEST_F(BacnetCtrlTest, CycleReportLineAndUnansweredDevices) {
  CBacnetCtrl ctrl(30, 1000, 500, 0, 2, 20, 0);
  ctrl.SetPointList({BacnetPoint(1, L"a", L"1234", L"AV", L"1"), BacnetPoint(2, L"b", L"77", L"AV", L"2")});
  BacnetIpDatalink::Stack().AddressAdd(1234, 1476, Source(3));
  ctrl.AddPendingForTesting(1, {L"a"});
  ctrl.SetCycleCountersForTesting(12, 11, 10);
  const Address device = Source(3);
  ASSERT_TRUE(ctrl.OnReceiveReadMultiple({Answer(objecttype::kAnalogValue, 1, ApplicationValue::Real(1))}, &device, 1));
  ctrl.ReportCycle();
  EXPECT_EQ(ctrl.GetEngineLogText(), "Read(12) Response(12) UpdatePoint(11)");
  EXPECT_NE(DebugFiles().find("ERROR: Bacnet UnResponse(77).\r\n"), std::string::npos);
  int requested = -1, responses = -1, updated = -1;
  ctrl.GetCycleCounters(requested, responses, updated);
  EXPECT_EQ(requested + responses + updated, 0);

  ctrl.SetCycleCountersForTesting(12, 14, 11);
  ctrl.ReportCycle();
  EXPECT_EQ(ctrl.GetEngineLogText(), "Read(12) Response(11) UpdatePoint(11)") << "more responses than requests";
  ctrl.ReportCycle();
  EXPECT_EQ(ctrl.GetEngineLogText(), "Read(12) Response(11) UpdatePoint(11)") << "nothing requested: kept";
}

TEST_F(BacnetCtrlTest, WhoIsLimiterCountsPerClockHour) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2024, 3, 5, 10, 0, 0));
  platform::time::SetClock(&clock);
  CBacnetCtrl ctrl(30, 1000, 500, 0, 2, 20, 0);
  for (int i = 0; i < 601; ++i) {
    ctrl.SendWhoIsLimited();
    clock.AdvanceMs(5000);  // 601 calls in 50 minutes
  }
  EXPECT_EQ(ctrl.GetWhoIsCount(), 600) << "the 601st within the hour sends none";
  clock.Set(platform::time::MakeSystemTime(2024, 3, 5, 11, 0, 1));
  ctrl.SendWhoIsLimited();
  EXPECT_EQ(ctrl.GetWhoIsCount(), 1);
  platform::time::SetClock(nullptr);
}

TEST_F(BacnetCtrlTest, RequestsForAnUnboundDeviceAgeItsPointsAndAPassiveNodeSendsNothing) {
  CNetworkComm::GetInstance()->MarkActiveNode();
  CBacnetCtrl ctrl(30, 0, 0, 0, 2, 20, 0);
  ctrl.SetPointList({BacnetPoint(1, L"a", L"99", L"AV", L"1"), BacnetPoint(2, L"b", L"99", L"AV", L"2")});
  ctrl.BuildReadGroups();
  ctrl.ReadAllPoints();
  EXPECT_EQ(ctrl.GetWhoIsCount(), 1) << "no bound device: only the limited Who-Is";
  EXPECT_EQ(ctrl.GetPointList(CBacnetCtrl::kAV)[0].failCount, 99) << "no requests without a bound device";

  BacnetIpDatalink::Stack().AddressAdd(1234, 1476, Source(3));  // some device is bound
  bool unbound = false;
  EXPECT_FALSE(ctrl.SendReadPropertyMultiple(unbound, ctrl.GetGroupList(CBacnetCtrl::kAV)[0]));
  EXPECT_TRUE(unbound);
  int requested = 0, responses = 0, updated = 0;
  ctrl.GetCycleCounters(requested, responses, updated);
  EXPECT_EQ(requested, 2);
  EXPECT_EQ(ctrl.GetPointList(CBacnetCtrl::kAV)[1].failCount, 100);
  EXPECT_NE(DebugFiles().find("ERROR: Bacnet address_bind_request:99 failed.\r\n"), std::string::npos);

  CNetworkComm::GetInstance()->SetNodeFlag(CUpperMachineComm::kActiveNode, 0);
  unbound = false;
  EXPECT_FALSE(ctrl.SendReadPropertyMultiple(unbound, ctrl.GetGroupList(CBacnetCtrl::kAV)[0]));
  EXPECT_FALSE(unbound);
  EXPECT_EQ(ctrl.GetPointList(CBacnetCtrl::kAV)[1].failCount, 100) << "passive: nothing counted";
  CNetworkComm::GetInstance()->MarkActiveNode();
}

TEST_F(BacnetCtrlTest, WritesThatCannotGoOut) {
  CBacnetCtrl ctrl(30, 1000, 500, 0, 2, 20, 8);
  ctrl.SetPointList({BacnetPoint(1, L"bound", L"1234", L"AV", L"1"), BacnetPoint(2, L"unbound", L"99", L"BO", L"1")});
  EXPECT_FALSE(ctrl.SetValue(L"nobody", 1));
  EXPECT_FALSE(ctrl.SetValue(L"unbound", 1));
  // Bound, but the datalink has no socket: the write gets no invoke id and is reported.
  BacnetIpDatalink::Stack().AddressAdd(1234, 1476, Source(3));
  EXPECT_FALSE(ctrl.SetValue(L"bound", 21.7));
  EXPECT_NE(DebugFiles().find("WriteProperty of bound not sent"), std::string::npos);
  EXPECT_EQ(ctrl.GetPendingCount(), 0u) << "no read-back for a write that was not sent";
}

TEST_F(BacnetCtrlTest, DebugFileByDateAndLevel) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9));
  platform::time::SetClock(&clock);
  CBacnetCtrl::WriteDebugLog(L"kept\r\n", 0);
  CBacnetCtrl::WriteDebugLog(L"console only\r\n", 2);
  platform::time::SetClock(nullptr);
  std::ifstream in(m_folder + "/log/bacnet_debug_2024_03_05.log");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "2024-03-05 07:08:09::kept\r\n");
}

TEST_F(BacnetCtrlTest, NetworkStatusBeforeAnyRequest) {
  CBacnetCtrl ctrl(30, 1000, 500, 0, 2, 20, 0);
  CBacnetCtrl::NetworkStatus status{{L"BacnetFind", L"stale"}};
  ctrl.GetNetworkStatus(status);
  EXPECT_EQ(status.size(), 8u);
  EXPECT_EQ(status[L"BacnetFind"], L"0");
  EXPECT_EQ(status[L"BacnetSend"], L"0");
  EXPECT_EQ(status[L"BacnetResponse"], L"0");
  EXPECT_EQ(status[L"BacnetDevice"], L"");
  EXPECT_EQ(status[L"BacnetIP"], L"0.0.0.0");
  EXPECT_NE(status[L"EthIP"].find(L"127.0.0.1|"), std::wstring::npos);
  EXPECT_TRUE(HasLocalIPAddress());
}

// Binds 47808: runs under the machine-wide lock with the live tests.
TEST(LiveBacnetPortOwner, FindsTheProcessHoldingThePort) {
  std::string owner = "stale";
  ASSERT_FALSE(CBacnetCtrl::FindPortOwner(owner)) << "port held by " << owner;
  EXPECT_EQ(owner, "");

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47808);
  a.sin_addr.s_addr = htonl(0x7F000009u);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::ifstream comm("/proc/self/comm");
  std::string self;
  std::getline(comm, self);
  EXPECT_TRUE(CBacnetCtrl::FindPortOwner(owner));
  EXPECT_EQ(owner, self);
  ::close(fd);
  EXPECT_FALSE(CBacnetCtrl::FindPortOwner(owner));
}

}  // namespace

namespace {

std::string OwnName() {
  std::ifstream comm("/proc/self/comm");
  std::string self;
  std::getline(comm, self);
  return self;
}

// A datagram socket bound to text (IPv4, or IPv6 when it holds ':'), port 0: the kernel's choice.
int BoundSocket(const char* text, uint16_t& port) {
  const bool v6 = std::string(text).find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  port = v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port : reinterpret_cast<sockaddr_in*>(&storage)->sin_port;
  return fd;
}

uint32_t Ipv4(const char* text) {
  uint32_t address = 0;
  inet_pton(AF_INET, text, &address);
  return address;
}

}  // namespace

// The demo's device holds the port on 127.0.0.3 while we bind 127.0.0.2: no clash. A socket on
// our own address, the IPv4 or IPv6 wildcard or our address mapped into IPv6 is one.
TEST_F(BacnetCtrlTest, PortOwnerCountsOnlySocketsThatClashWithOurAddress) {
  struct Case {
    const char* boundTo;
    const char* ours;
    bool clash;
  };
  const Case cases[] = {
      {"127.0.0.3", "127.0.0.2", false}, {"127.0.0.3", "127.0.0.3", true},  {"0.0.0.0", "127.0.0.2", true},
      {"::", "127.0.0.2", true},         {"::ffff:127.0.0.3", "127.0.0.2", false},
      {"::ffff:127.0.0.3", "127.0.0.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.boundTo) + " against " + c.ours);
    uint16_t port = 0;
    const int fd = BoundSocket(c.boundTo, port);
    ASSERT_GE(fd, 0);
    std::string owner = "stale";
    EXPECT_EQ(CBacnetCtrl::FindPortOwner(owner, Ipv4(c.ours), port), c.clash);
    EXPECT_EQ(owner, c.clash ? OwnName() : "");
    ::close(fd);
  }
}

TEST_F(BacnetCtrlTest, StartUpLinesForThePortAndTheInterface) {
  uint16_t port = 0;
  const int fd = BoundSocket("127.0.0.3", port);
  ASSERT_GE(fd, 0);
  ::setenv("BACNET_IP_PORT", std::to_string(ntohs(port)).c_str(), 1);
  ::setenv("BACNET_IFACE", "127.0.0.2", 1);
  std::string owner = "stale";
  EXPECT_EQ(CBacnetCtrl::PortCheckLine(owner), L"") << "a device on another loopback address";
  EXPECT_EQ(owner, "");
  ::setenv("BACNET_IFACE", "127.0.0.3", 1);
  EXPECT_EQ(CBacnetCtrl::PortCheckLine(owner),
            platform::text::FormatW(L"ERROR: Bacnet UDP Bacnet port (%u) is occupied(%ls).\r\n", ntohs(port),
                                    platform::text::Utf8ToWide(OwnName()).c_str()));
  EXPECT_EQ(owner, OwnName());
  ::unsetenv("BACNET_IP_PORT");
  ::unsetenv("BACNET_IFACE");
  ::close(fd);

  const std::pair<const char*, const wchar_t*> interfaces[] = {
      {"127.0.0.1", L"INFO: BACNET_IFACE(127.0.0.1) found in Local IPList.\r\n"},
      {"127.0.0.2", L"INFO: BACNET_IFACE(127.0.0.2) found in Local IPList.\r\n"},
      {"127.201.3.4", L"INFO: BACNET_IFACE(127.201.3.4) found in Local IPList.\r\n"},
      {"192.0.2.1", L"ERROR: BACNET_IFACE(192.0.2.1) is not Local IP.\r\n"},
      {"not-an-address", L"ERROR: BACNET_IFACE(not-an-address) is not Local IP.\r\n"},
      {"0.0.0.0", L"ERROR: BACNET_IFACE(0.0.0.0) is not Local IP.\r\n"},
      {"224.0.0.1", L"ERROR: BACNET_IFACE(224.0.0.1) is not Local IP.\r\n"},
  };
  for (const auto& [iface, line] : interfaces) EXPECT_EQ(CBacnetCtrl::InterfaceCheckLine(iface), line);
  EXPECT_EQ(CBacnetCtrl::InterfaceCheckLine(nullptr), L"INFO: BACNET_IFACE not found in ENVIRONMENT VARS.\r\n");
}

// readinterval 0 (or empty) and no device bound: the read thread used to spin and spend the hour's
// 600 Who-Is at once. Each turn now takes at least the floor.
TEST_F(BacnetCtrlTest, ReadThreadWithoutIntervalOrDeviceKeepsItsFloor) {
  CBacnetCtrl ctrl(0, 0, 0, 0, 2, 20, 0);
  ctrl.SetPointList({BacnetPoint(1, L"p", L"77", L"AI", L"1")});
  ctrl.BuildReadGroups();
  const auto begin = std::chrono::steady_clock::now();
  ctrl.StartReadThreadForTesting();
  const auto deadline = begin + std::chrono::seconds(5);
  while (ctrl.GetWhoIsCount() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ctrl.Exit();
  EXPECT_GE(ctrl.GetWhoIsCount(), 3);
  EXPECT_LE(ctrl.GetWhoIsCount(), 4) << "one Who-Is a turn";
  EXPECT_GE(elapsed, std::chrono::milliseconds(2 * CBacnetCtrl::kReadTurnFloorMs));
}

TEST(BacnetRepeatedLines, OneLineAMinutePerKindThenTheCount) {
  CRepeatedLines lines;
  const auto t0 = CRepeatedLines::Clock::time_point{} + std::chrono::hours(1);
  std::wstring summary = L"stale";
  EXPECT_TRUE(lines.Admit("a", t0, summary));
  EXPECT_EQ(summary, L"");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(lines.Admit("a", t0 + std::chrono::seconds(i), summary));
  EXPECT_TRUE(lines.Admit("b", t0 + std::chrono::seconds(2), summary)) << "kinds are counted apart";
  EXPECT_FALSE(lines.Admit("a", t0 + std::chrono::seconds(59), summary));
  EXPECT_EQ(lines.HeldBack(), 6);
  EXPECT_TRUE(lines.Admit("a", t0 + std::chrono::seconds(60), summary));
  EXPECT_EQ(summary, L"INFO : 6 more lines of \"a\" in the last minute were not written.\r\n");

  // A count is not held back for ever: Flush hands it out once its minute is over.
  EXPECT_FALSE(lines.Admit("a", t0 + std::chrono::seconds(70), summary));
  EXPECT_TRUE(lines.Flush(t0 + std::chrono::seconds(119)).empty());
  EXPECT_EQ(lines.Flush(t0 + std::chrono::seconds(120)),
            std::vector<std::wstring>{CRepeatedLines::SummaryLine("a", 1)});
  EXPECT_TRUE(lines.Admit("a", t0 + std::chrono::seconds(121), summary));
  EXPECT_EQ(summary, L"");
}

// A flood of I-Am from unknown devices: the learned texts and the address cache stay bounded,
// the device the points name stays bound, an I-Am from its address changes nothing, and the
// binding line is written once for the whole flood.
TEST_F(BacnetCtrlTest, IAmFloodStaysBoundedAndKeepsTheKnownDevice) {
  CBacnetStack& stack = BacnetIpDatalink::Stack();
  CBacnetCtrl ctrl(30, 1000, 500, 2, 2, 20, 0);
  ctrl.SetPointList({BacnetPoint(1, L"p", L"127.0.0.3/1234", L"AI", L"1")});
  const int key = ctrl.GetDeviceKey(L"127.0.0.3/1234");
  uint16_t maxApdu = 0;
  Address address;
  stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, address);
  ctrl.MyIAMHandler(IAmData(1234, 1476), Source(3));
  ASSERT_TRUE(stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, address));

  const int flood = 3 * static_cast<int>(CBacnetCtrl::kLearnedTextLimit);
  for (int i = 0; i < flood; ++i) {
    const Address outsider = BipAddress(htonl(0x7F000004u), htons(static_cast<uint16_t>(10000 + i)));
    ctrl.MyIAMHandler(IAmData(static_cast<uint32_t>(100000 + i), 1476), outsider);
    ctrl.OnIAm(IAmData(static_cast<uint32_t>(200000 + i), 1476), outsider);
  }
  EXPECT_LE(ctrl.GetDeviceTextCount(), CBacnetCtrl::kLearnedTextLimit + 1);
  EXPECT_LE(stack.AddressBoundCount(), CAddressCache::kCapacity);
  EXPECT_EQ(ctrl.GetDeviceKey(L"127.0.0.3/1234"), key) << "the point's text is never dropped";
  uint32_t bound = 0;
  ASSERT_TRUE(stack.AddressKeyOf(Source(3), bound));
  EXPECT_EQ(bound, static_cast<uint32_t>(key));

  ctrl.MyIAMHandler(IAmData(1234, 128), Source(3));
  ctrl.OnIAm(IAmData(1234, 128), Source(3));
  EXPECT_EQ(ctrl.GetReadLimit(), 20) << "an I-Am from a bound address is a no-op";

  const std::string debug = DebugFiles();
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = debug.find(what); at != std::string::npos; at = debug.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("MyIAMHandler address_add_binding"), 1u);
  EXPECT_EQ(count("INFO : Received I-Am Request"), 1u);
  EXPECT_LT(debug.size(), 2000u);
}

// The process stack sending into a list instead of the network, on a clock the test moves.
class BacnetCtrlBindingTest : public BacnetCtrlTest {
 protected:
  class Link final : public IDatalink {
   public:
    int Send(const Address&, std::span<const uint8_t> npdu) override {
      sent.emplace_back(npdu.begin(), npdu.end());
      return static_cast<int>(npdu.size());
    }
    int Receive(Address&, std::vector<uint8_t>&, int) override { return 0; }
    std::vector<std::vector<uint8_t>> sent;
  };
  void SetUp() override {
    BacnetCtrlTest::SetUp();
    stack.SetDatalink(&link);
    stack.SetClockForTests([this] { return now; });
  }
  void TearDown() override {
    stack.SetDatalink(&BacnetIpDatalink::BipPort());
    BacnetCtrlTest::TearDown();
  }
  // The last octet of key's bound address, -1 when not bound.
  int BoundAt(int key) {
    uint16_t maxApdu = 0;
    Address a;
    if (!stack.AddressLookup(static_cast<uint32_t>(key), maxApdu, a)) return -1;
    return a.mac[3] + (a.mac[5] == 0xc0 ? 0 : 1000);  // 1000 + octet for a port other than 47808
  }
  // A request for key that the device at from answers.
  void AnsweredRequest(int key, const Address& from) {
    const uint8_t id = stack.SendReadProperty(static_cast<uint32_t>(key), {objecttype::kAnalogInput, 1}, 85);
    ASSERT_NE(id, 0);
    stack.HandleNpdu(from, bacnettest::Hex("0100 30" + bacnettest::ToHex({id}) + "0c 0c00000001 1955 3e 4441ae6666 3f"));
    ASSERT_FALSE(stack.InvokeIdActive(id));
    now += std::chrono::seconds(1);
  }
  // A read cycle's request for key that nobody answers, and the transaction time-out after it.
  void UnansweredRequest(int key) {
    uint16_t maxApdu = 0;
    Address a;
    ASSERT_TRUE(stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, a));
    ASSERT_NE(stack.SendReadProperty(static_cast<uint32_t>(key), {objecttype::kAnalogInput, 1}, 85), 0);
    now += std::chrono::seconds(3);
    stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, a);
  }

  CBacnetStack& stack = BacnetIpDatalink::Stack();
  Link link;
  CInvokeIdTable::Clock::time_point now = CInvokeIdTable::Clock::time_point{} + std::chrono::hours(1);
};

// One forged I-Am (device 1001 from 127.0.0.6, or from the device's host on another port) moves no
// device whose binding answers, in the start-up search and later, in every read mode; a binding
// whose request times out is dropped and searched for with a Who-Is for the instance, and the
// device's next I-Am binds it where it is.
TEST_F(BacnetCtrlBindingTest, AForgedIAmMovesNoAnsweringDeviceATimedOutOneIsFoundAgain) {
  const Address device = Source(3);
  const Address moved = Source(4);
  // 127.0.0.6, and the device's host on another port (the key of the device in every mode).
  const Address outsiders[] = {Source(6), BipAddress(htonl(0x7F000003u), htons(47809))};
  struct Case {
    int mode;
    const wchar_t* param1;
  } cases[] = {{0, L"1001"}, {1, L"127.0.0.3"}, {2, L"127.0.0.3/1001"}};
  for (const Case& c : cases) {
    for (const bool discovery : {true, false}) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << (discovery ? " start-up search" : " steady"));
      BacnetIpDatalink::ResetForTests();
      stack.SetDatalink(&link);
      stack.SetClockForTests([this] { return now; });
      CBacnetCtrl ctrl(1, 0, 0, c.mode, 2, 20, 0);
      ctrl.SetPointList({BacnetPoint(1, L"p", c.param1, L"AI", L"1")});
      const int key = ctrl.GetDeviceKey(c.param1);
      uint16_t maxApdu = 0;
      Address a;
      const auto iam = [&](uint32_t instance, const Address& from, uint32_t maxApdu = 1476) {
        if (discovery) {
          ctrl.OnIAm(IAmData(instance, maxApdu), from);
        } else {
          ctrl.MyIAMHandler(IAmData(instance, maxApdu), from);
        }
      };
      if (!discovery) stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, a);
      iam(1001, device);
      ASSERT_EQ(BoundAt(key), 3);
      iam(1001, outsiders[0]);
      iam(1001, outsiders[1], 206);
      EXPECT_EQ(BoundAt(key), 3);
      EXPECT_EQ(ctrl.GetReadLimit(), 20) << "a claim that is not taken changes nothing";

      // The device stops answering there: dropped, a Who-Is for 1001, and the forged claims still
      // come, but the device's own I-Am from its new address binds it.
      AnsweredRequest(key, device);
      link.sent.clear();
      UnansweredRequest(key);
      EXPECT_EQ(BoundAt(key), -1);
      ASSERT_FALSE(link.sent.empty());
      EXPECT_EQ(bacnettest::ToHex(link.sent.back()), "0120ffff00ff1008" "0a03e91a03e9");
      if (c.mode == 1) {
        // Keyed by the address: only an I-Am from that address binds it.
        iam(1001, moved);
        EXPECT_EQ(BoundAt(key), -1);
        iam(1001, device);
        EXPECT_EQ(BoundAt(key), 3);
      } else if (c.mode == 2) {
        iam(1001, device);
        EXPECT_EQ(BoundAt(key), 3);
      } else {
        iam(1001, moved);
        EXPECT_EQ(BoundAt(key), 4);
      }
      ctrl.Exit();
    }
  }
  // A forged I-Am that came first in the search: bound, contested by the device's own, dropped when
  // it does not answer, and not taken again however often it comes.
  BacnetIpDatalink::ResetForTests();
  stack.SetDatalink(&link);
  stack.SetClockForTests([this] { return now; });
  CBacnetCtrl ctrl(1, 0, 0, 0, 2, 20, 0);
  ctrl.SetPointList({BacnetPoint(1, L"p", L"1001", L"AI", L"1")});
  ctrl.OnIAm(IAmData(1001, 1476), outsiders[0]);
  ctrl.OnIAm(IAmData(1001, 1476), device);
  ASSERT_EQ(BoundAt(1001), 6);
  UnansweredRequest(1001);
  for (int i = 0; i < 50; ++i) {
    ctrl.OnIAm(IAmData(1001, 1476), outsiders[0]);
    ctrl.MyIAMHandler(IAmData(1001, 1476), outsiders[0]);
  }
  EXPECT_EQ(BoundAt(1001), -1);
  ctrl.MyIAMHandler(IAmData(1001, 1476), device);
  EXPECT_EQ(BoundAt(1001), 3);
  EXPECT_NE(DebugFiles().find("INFO : Bacnet I-Am of device 1001 from 127.0.0.6:47808 not taken: that address claimed "
                              "it before and did not answer.\r\n"),
            std::string::npos);
  EXPECT_NE(DebugFiles().find("INFO : Bacnet I-Am of device 1001 from 127.0.0.3:47809 not taken: it stays at 127.0.0.3:47808 until that "
                            "address stops answering.\r\n"), std::string::npos);
}

// A device given a new instance at the same address (points now name the new one) is bound by
// its next I-Am, in the start-up search and later; the new key is not moved if it answers
// elsewhere.
TEST_F(BacnetCtrlBindingTest, ADeviceGivenANewInstanceAtItsAddressIsFollowed) {
  struct Case {
    int mode;
    const wchar_t* param1;
  } cases[] = {{0, L"5678"}, {2, L"127.0.0.3/5678"}};
  for (const Case& c : cases) {
    for (const bool discovery : {true, false}) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << (discovery ? " start-up search" : " steady"));
      BacnetIpDatalink::ResetForTests();
      stack.SetDatalink(&link);
      CBacnetCtrl ctrl(1, 0, 0, c.mode, 2, 20, 0);
      ctrl.SetPointList({BacnetPoint(1, L"p", c.param1, L"AI", L"1")});
      const int key = ctrl.GetDeviceKey(c.param1);
      // The device was 1234 at 127.0.0.3 when the search found it.
      ctrl.OnIAm(IAmData(1234, 1476), Source(3));
      uint16_t maxApdu = 0;
      Address a;
      EXPECT_FALSE(stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, a));
      if (discovery) {
        ctrl.OnIAm(IAmData(5678, 1476), Source(3));
      } else {
        ctrl.MyIAMHandler(IAmData(5678, 1476), Source(3));
      }
      EXPECT_EQ(BoundAt(key), 3);
      ctrl.Exit();
    }
  }
  // Bound at another address that answers: an I-Am of the same instance from a bound address
  // does not take it.
  BacnetIpDatalink::ResetForTests();
  stack.SetDatalink(&link);
  CBacnetCtrl ctrl(1, 0, 0, 0, 2, 20, 0);
  ctrl.SetPointList({BacnetPoint(1, L"p", L"5678", L"AI", L"1")});
  ctrl.OnIAm(IAmData(1234, 1476), Source(3));
  ctrl.OnIAm(IAmData(5678, 1476), Source(4));
  ctrl.MyIAMHandler(IAmData(5678, 1476), Source(3));
  ctrl.OnIAm(IAmData(5678, 1476), Source(3));
  EXPECT_EQ(BoundAt(5678), 4);
}
