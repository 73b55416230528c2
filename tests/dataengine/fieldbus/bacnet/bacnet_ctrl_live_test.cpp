// The BACnet client against the node-bacnet device on 127.0.0.3:47808, ours on 127.0.0.2:47808.
// Each test is one scenario on one driver: a driver lives through its discovery phase (10 s with
// BACNET_APDU_TIMEOUT=0) before Exit returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <arpa/inet.h>

#include "dataengine/fieldbus/bacnet/bacnet_ctrl.h"
#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"
#include "dataengine/remote/network_comm.h"
#include "platform/bacnet/bvlc.h"
#include "platform/bacnet/byte_cursor.h"
#include "platform/bacnet/services.h"
#include "platform/bacnet/udp.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "tests/dataengine/fieldbus/bacnet/bacnet_ctrl_support.h"
#include "tests/dataengine/fieldbus/bacnet/bacnet_peer.h"
#include "tests/platform/bacnet/hex.h"
#include "tests/support/test_env.h"

namespace {

using Zaftdatalink::BacnetIpDatalink;
using bacnettest::BacnetPoint;

const char* const kVariables[] = {"BACNET_IP_PORT", "BACNET_APDU_TIMEOUT", "BACNET_BROADCAST_IP", "BACNET_IFACE",
                                  "BACNET_INVOKE_ID", "BACNET_BBMD_PORT", "BACNET_BBMD_TIMETOLIVE",
                                  "BACNET_BBMD_ADDRESS", "BACNET_BBMD_LIST"};

class LiveBacnetClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(bacnettest::BacnetPortIsFree(why)) << why;
    platform::console::SetEnabled(false);
    for (const char* name : kVariables) ::unsetenv(name);
    BacnetIpDatalink::ResetForTests();
    BacnetIpDatalink::SetOutputForTests([](int, const std::string&) {});
    m_folder = testenv::ScratchDir("live_bacnet_client").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    CNetworkComm::GetInstance()->MarkActiveNode();
    ::setenv("BACNET_IFACE", "127.0.0.2", 1);
    ::setenv("BACNET_BROADCAST_IP", "127.0.0.3", 1);
    ::setenv("BACNET_APDU_TIMEOUT", "0", 1);
  }

  void TearDown() override {
    if (ctrl) ctrl->Exit();
    ctrl.reset();
    device.Stop();
    BacnetIpDatalink::ResetForTests();
    BacnetIpDatalink::SetOutputForTests(nullptr);
    for (const char* name : kVariables) ::unsetenv(name);
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
    CNetworkComm::GetInstance()->MarkActiveNode();
  }

  // The manager's start order: points, Init, 1 s, groups.
  void Start(const std::vector<DataPointEntry>& points, int answerWaitMs = CBacnetCtrl::kAnswerWaitMs) {
    ctrl = std::make_unique<CBacnetCtrl>(1, 0, 0, 0, 2, 20, 8);
    ctrl->SetAnswerWaitForTesting(answerWaitMs);
    ctrl->SetPointList(points);
    ASSERT_TRUE(ctrl->Init());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ctrl->BuildReadGroups();
  }

  std::map<std::wstring, std::wstring> Values() {
    CBacnetCtrl::ValueSet set;
    ctrl->GetValueSet(set);
    return {set.begin(), set.end()};
  }

  // Polls until done() holds, up to seconds.
  static bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  std::string DebugFiles() {
    std::string all;
    if (!std::filesystem::exists(m_folder + "/log")) return all;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder + "/log")) {
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  bacnettest::BacnetDevicePeer device;
  std::unique_ptr<CBacnetCtrl> ctrl;
  std::string m_folder;
};

TEST_F(LiveBacnetClient, DiscoversReadsWritesAndStopsPollingWhenPassive) {
  ASSERT_TRUE(device.Start("127.0.0.3", 47808, 1234, 1476, "127.255.255.255")) << device.Output();
  Start({BacnetPoint(1, L"ai", L"1234", L"AI", L"1"), BacnetPoint(2, L"av", L"1234", L"AV", L"1"),
         BacnetPoint(3, L"bi", L"1234", L"BI", L"1"), BacnetPoint(4, L"bo", L"1234", L"BO", L"1"),
         BacnetPoint(5, L"mv", L"1234", L"MV", L"1"), BacnetPoint(6, L"bo_new", L"1234", L"BO", L"2"),
         BacnetPoint(7, L"far", L"999", L"AI", L"1")});

  ASSERT_TRUE(WaitUntil([&] { return Values().count(L"mv") != 0; }, 15)) << device.Output();
  std::map<std::wstring, std::wstring> values = Values();
  EXPECT_EQ(values[L"ai"], L"12.5");
  EXPECT_EQ(values[L"av"], L"21.5");
  EXPECT_EQ(values[L"bi"], L"1");
  EXPECT_EQ(values[L"bo"], L"0");
  EXPECT_EQ(values[L"mv"], L"3");
  EXPECT_EQ(values.count(L"bo_new"), 0u) << "answered with an error";
  EXPECT_EQ(values.count(L"far"), 0u);
  EXPECT_EQ(values[L"time_update_bacnet"].size(), 19u);
  EXPECT_EQ(values.count(L"log_engine_bacnet"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Values()[L"log_engine_bacnet"].rfind(L"Read(", 0) == 0; }, 5));

  CBacnetCtrl::NetworkStatus status;
  ctrl->GetNetworkStatus(status);
  EXPECT_EQ(status[L"BacnetDevice"], L"1234|");
  EXPECT_EQ(status[L"BacnetIP"], L"127.0.0.2");
  EXPECT_EQ(status[L"BacnetBroadIP"], L"127.0.0.3");
  EXPECT_EQ(status[L"BacnetFind"] + status[L"BacnetSend"] + status[L"BacnetResponse"], L"111");

  // The unbound device: its key is asked for by a ranged Who-Is.
  EXPECT_NE(device.WaitFor("who-is 999 999"), "") << device.Output();
  EXPECT_NE(DebugFiles().find("ERROR: Bacnet address_bind_request:999 failed.\r\n"), std::string::npos);

  ASSERT_TRUE(ctrl->SetValue(L"av", 21.7));
  const std::string write = device.WaitFor("write 2:1");
  EXPECT_EQ(write.rfind("write 2:1 value 21.7", 0), 0u) << device.Output();
  EXPECT_NE(write.find(" tag 4 priority 8"), std::string::npos) << write;
  EXPECT_NE(device.WaitFor("read 2:1 85"), "") << "read back";
  EXPECT_TRUE(WaitUntil([&] { return Values()[L"av"] == L"21.7"; }, 5));

  // Never read: the present-value type of a binary object, not NULL.
  ctrl->SetValue(L"bo_new", 1);
  EXPECT_EQ(device.WaitFor("write 4:2"), "write 4:2 value 1 tag 9 priority 8") << device.Output();
  EXPECT_TRUE(WaitUntil([&] { return DebugFiles().find("ERROR: Bacnet Error object:unknown-object") != std::string::npos; }, 5));

  CNetworkComm::GetInstance()->SetNodeFlag(CUpperMachineComm::kActiveNode, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a cycle in flight ends
  const std::size_t before = Count(device.Output(), "rpm ");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Count(device.Output(), "rpm "), before) << "no ReadPropertyMultiple while passive";
  CNetworkComm::GetInstance()->MarkActiveNode();

  ctrl->Exit();
  EXPECT_EQ(BacnetIpDatalink::Socket(), -1);
  ctrl->Exit();
  EXPECT_TRUE(ctrl->GetPointList(CBacnetCtrl::kAI).empty());
}

TEST_F(LiveBacnetClient, AStopDuringTheDeviceDiscoveryEndsAtOnce) {
  ctrl = std::make_unique<CBacnetCtrl>(1, 0, 0, 0, 2, 20, 8);
  ctrl->SetPointList({BacnetPoint(1, L"bn_silent", L"4321", L"AI", L"1")});
  ASSERT_TRUE(ctrl->Init());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto begin = std::chrono::steady_clock::now();
  ctrl->Exit();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  // The discovery phase lasts the APDU time-out plus 10 s; a stop inside it must not wait that out.
  EXPECT_LT(took.count(), 3000) << "Exit took " << took.count() << " ms";
}

TEST_F(LiveBacnetClient, SmallDeviceGetsSmallGroupsAndASilentDeviceDropsItsPoints) {
  ASSERT_TRUE(device.Start("127.0.0.3", 47808, 1234, 206, "127.255.255.255")) << device.Output();
  std::vector<DataPointEntry> points;
  for (int i = 0; i < 14; ++i) points.push_back(BacnetPoint(i + 1, L"t" + std::to_wstring(i), L"1234", L"AI", L"1"));
  Start(points, 300);
  std::vector<std::size_t> sizes;
  for (const auto& group : ctrl->GetGroupList(CBacnetCtrl::kAI)) sizes.push_back(group.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{13, 1}));
  EXPECT_NE(device.WaitFor("rpm 13", 10000), "") << device.Output();
  ASSERT_TRUE(WaitUntil([&] { return Values().size() == 16; }, 10)) << "every point of the one object answered";

  device.Command("silence");
  ASSERT_NE(device.WaitFor("ok silence"), "");
  EXPECT_TRUE(WaitUntil([&] { return DebugFiles().find("ERROR: NOT RESPONSE POINTS LIST:t0,t1,") != std::string::npos; }, 10));
  EXPECT_TRUE(WaitUntil([&] { return Values().empty(); }, 40)) << "gone after ten unanswered requests";
  EXPECT_NE(DebugFiles().find("ERROR: Bacnet UnResponse(1234).\r\n"), std::string::npos);
}

namespace udp = platform::bacnet::udp;

// The resident set of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::vector<uint8_t> IAmDatagram(uint32_t instance) {
  std::vector<uint8_t> npdu = {0x01, 0x00};
  platform::bacnet::ByteWriter writer(npdu);
  platform::bacnet::IAm iam;
  iam.deviceInstance = instance;
  iam.maxApdu = 1476;
  platform::bacnet::EncodeIAm(writer, iam);
  return platform::bacnet::EncodeOriginalUnicast(npdu);
}

// A ReadPropertyMultiple answer "AI 1 = 888" for invoke id, said to come from the device at
// 127.0.0.3:47808 but forwarded by a host that is no BBMD of ours.
std::vector<uint8_t> ForgedForwardedAnswer(uint8_t invokeId) {
  const std::vector<uint8_t> npdu = {0x01, 0x00, 0x30, invokeId, 0x0e, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x1e, 0x29,
                                     0x55, 0x4e, 0x44, 0x44, 0x5e, 0x00, 0x00, 0x4f, 0x1f};
  return platform::bacnet::EncodeForwardedNpdu(::inet_addr("127.0.0.3"), htons(47808), npdu);
}

std::size_t FileBytes(const std::string& folder) {
  std::size_t total = 0;
  if (!std::filesystem::exists(folder)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) total += entry.file_size();
  return total;
}

// About 30,000 I-Am a second for 8 s from 64 addresses of 127.0.0.3, each I-Am naming a new
// device, with forged forwarded answers among them: the learned texts, the address cache, this
// process's memory and the debug file stay bounded, the forged value never shows, and the device
// is still written and read during the flood.
TEST_F(LiveBacnetClient, IAmFloodAndForgedForwardedAnswersLeaveTheKnownDeviceRead) {
  ASSERT_TRUE(device.Start("127.0.0.3", 47808, 1234, 1476, "127.255.255.255")) << device.Output();
  Start({BacnetPoint(1, L"ai", L"1234", L"AI", L"1"), BacnetPoint(2, L"av", L"1234", L"AV", L"1")}, 500);
  ASSERT_TRUE(WaitUntil([&] { return Values().count(L"av") != 0; }, 15)) << device.Output();
  ctrl->UpdatePointValue(L"av", 0);  // so that the write below is seen as a change
  const long residentBefore = ResidentKiB();
  const std::size_t logBefore = FileBytes(m_folder + "/log");

  constexpr int kSources = 64;
  constexpr int kPerBurst = 300;  // every 10 ms
  constexpr auto kFloodTime = std::chrono::seconds(8);
  // On a busy machine 8 s of bursts may send fewer: the flood goes on until it has sent this many
  // (within the debug file's one-line-a-minute window).
  constexpr long kFloodDatagrams = 100000;
  constexpr auto kLongestFlood = std::chrono::seconds(45);
  std::vector<int> sockets;
  for (int i = 0; i < kSources; ++i) {
    int fd = udp::Open();
    ASSERT_TRUE(fd >= 0 && udp::Bind(fd, ::inet_addr("127.0.0.3"), 0));
    sockets.push_back(fd);
  }
  std::atomic<long> sent{0};
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const auto start = std::chrono::steady_clock::now();
    uint32_t instance = 100000;
    for (auto now = start; now < start + kLongestFlood && (now < start + kFloodTime || sent.load() <= kFloodDatagrams);
         now = std::chrono::steady_clock::now()) {
      for (int i = 0; i < kPerBurst; ++i, ++instance) {
        const std::vector<uint8_t> datagram =
            i % 30 == 0 ? ForgedForwardedAnswer(static_cast<uint8_t>(instance % 255 + 1)) : IAmDatagram(instance);
        if (udp::SendTo(sockets[instance % kSources], ::inet_addr("127.0.0.2"), htons(47808), datagram.data(),
                        datagram.size()) > 0)
          ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done.store(true);
  });

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool written = ctrl->SetValue(L"av", 33.5);
  const bool readBack = WaitUntil([&] { return Values()[L"av"] == L"33.5"; }, 6);
  const bool floodStillOn = !done.load();
  // The forged value is watched for until the flood is over.
  bool forgedShown = false;
  WaitUntil([&] {
    forgedShown = forgedShown || Values()[L"ai"] == L"888";
    return done.load();
  }, 60);
  flood.join();
  for (int& fd : sockets) udp::Close(fd);
  forgedShown = forgedShown || Values()[L"ai"] == L"888";

  EXPECT_TRUE(written);
  EXPECT_TRUE(readBack) << "the device is written and read back during the flood";
  EXPECT_TRUE(floodStillOn);
  EXPECT_FALSE(forgedShown) << "a forwarded answer from an outsider was taken";
  EXPECT_EQ(Count(DebugFiles(), "Forwarded-NPDU from 127.0.0.3:"), 1u) << "dropped with one line a minute";
  EXPECT_EQ(Values()[L"ai"], L"12.5");
  EXPECT_GT(sent.load(), kFloodDatagrams);
  EXPECT_LE(ctrl->GetDeviceTextCount(), CBacnetCtrl::kLearnedTextLimit + 1);
  EXPECT_LE(BacnetIpDatalink::Stack().AddressBoundCount(), platform::bacnet::CAddressCache::kCapacity);
  const long grownKiB = ResidentKiB() - residentBefore;
  EXPECT_LT(grownKiB, 16 * 1024) << "memory grew by " << grownKiB << " KiB";
  const std::size_t logGrown = FileBytes(m_folder + "/log") - logBefore;
  EXPECT_LT(logGrown, 16u * 1024u) << "debug file grew by " << logGrown << " bytes";
  std::cout << "flood: " << sent.load() << " datagrams, memory +" << grownKiB << " KiB, debug file +" << logGrown
            << " bytes\n";
}

}  // namespace

namespace {

// The bound address of key: "a.b.c.d", or "" when not bound.
std::string BoundAddress(uint32_t key) {
  uint16_t maxApdu = 0;
  platform::bacnet::Address a;
  if (!BacnetIpDatalink::Stack().AddressLookup(key, maxApdu, a)) return "";
  return std::to_string(a.mac[0]) + "." + std::to_string(a.mac[1]) + "." + std::to_string(a.mac[2]) + "." +
         std::to_string(a.mac[3]);
}

// A UDP socket on a loopback address and port beside the others on that port.
int BoundSocket(const char* address, uint16_t port) {
  int fd = udp::Open();
  if (fd < 0) return -1;
  if (!udp::SetReuseAddress(fd) || !udp::Bind(fd, ::inet_addr(address), htons(port))) {
    udp::Close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Device 1001 moves its values every second. From 127.0.0.6:47808 its I-Am is forged once a second
// for 60 s, from the start-up search on: the device stays bound where it is (or, when a forged
// I-Am came first in the search, is bound again within a few read cycles) and its points keep
// moving. Then the device really moves to 127.0.0.4: its binding at 127.0.0.3 stops answering, is
// dropped, and the device's own I-Am binds it at the new address.
TEST_F(LiveBacnetClient, ForgedIAmsTakeNoDeviceAwayAndADeviceThatMovedIsFollowed) {
  ::setenv("BACNET_DEVICE_MODE", "demo", 1);
  const bool started = device.Start("127.0.0.3", 47808, 1001, 1476, "127.255.255.255");
  ::unsetenv("BACNET_DEVICE_MODE");
  ASSERT_TRUE(started) << device.Output();
  int spoofer = BoundSocket("127.0.0.6", 47808);
  ASSERT_GE(spoofer, 0);
  const std::vector<uint8_t> forged = bacnettest::Hex("810a001401001000c4020003e92205c491032107");
  std::atomic<bool> stop{false};
  std::atomic<int> forgedSent{0};
  std::atomic<bool> forgerDone{false};
  // 60 forged I-Ams a second apart (a little longer on a busy machine), however long that takes.
  std::thread forger([&] {
    for (int attempts = 0; !stop.load() && forgedSent.load() < 60 && attempts < 600; ++attempts) {
      if (udp::SendTo(spoofer, ::inet_addr("127.0.0.2"), htons(47808), forged.data(), forged.size()) > 0) ++forgedSent;
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    forgerDone.store(true);
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, forger};

  Start({BacnetPoint(1, L"ai", L"1001", L"AI", L"1"), BacnetPoint(2, L"mv", L"1001", L"MV", L"1")});
  ASSERT_TRUE(WaitUntil([&] { return Values().count(L"mv") != 0; }, 20)) << device.Output();
  // Sampled while the forged I-Ams come: the longest time without a new request at the device
  // and without a new value of the point that steps every 5 s.
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastRequest = Clock::now(), lastChange = Clock::now();
  long longestRequestGapMs = 0, longestChangeGapMs = 0;
  std::size_t requests = Count(device.Output(), "rpm ");
  std::wstring mv = Values()[L"mv"];
  std::set<std::string> boundAt;
  while (!forgerDone.load() && !HasFatalFailure()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = Clock::now();
    const std::size_t r = Count(device.Output(), "rpm ");
    if (r != requests) lastRequest = now, requests = r;
    const std::wstring v = Values()[L"mv"];
    if (v != mv) lastChange = now, mv = v;
    longestRequestGapMs = std::max<long>(longestRequestGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRequest).count());
    longestChangeGapMs = std::max<long>(longestChangeGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastChange).count());
    boundAt.insert(BoundAddress(1001));
    if (std::chrono::duration_cast<std::chrono::seconds>(now - lastRequest).count() > 60) break;
  }
  stop.store(true);
  forger.join();
  udp::Close(spoofer);
  std::cout << "forged I-Am: " << forgedSent.load() << ", longest gap between requests " << longestRequestGapMs
            << " ms, between value changes " << longestChangeGapMs << " ms\n";
  EXPECT_GE(forgedSent.load(), 60);
  EXPECT_EQ(boundAt, std::set<std::string>{"127.0.0.3"});
  // Three read cycles (2 s answer wait and 1 s interval each) and the Who-Is wait would allow a
  // recovery; the device is read without a break here.
  EXPECT_LT(longestRequestGapMs, 15000);
  EXPECT_LT(longestChangeGapMs, 20000) << "the point keeps moving";
  EXPECT_EQ(Values().count(L"ai"), 1u);
  // A forged I-Am that comes before the device's own answer in the start-up search is taken; the
  // forger does not answer the reads, so the device is bound again before its first value.
  const std::string debug = DebugFiles();
  std::cout << "the forger won the start-up search: " << (debug.find("MAC: 127.0.0.6") != std::string::npos ? "yes" : "no")
            << "\n";
  EXPECT_NE(debug.find(" not taken: it stays at 127.0.0."), std::string::npos) << debug;

  // The device moves; our Who-Is goes to 127.0.0.3 only, so it announces itself to us.
  device.Stop();
  bacnettest::BacnetDevicePeer moved;
  ASSERT_TRUE(moved.Start("127.0.0.4", 47808, 1001, 1476, "127.0.0.2")) << moved.Output();
  int polls = 0;
  const bool followed = WaitUntil([&] {
    if (polls++ % 10 == 0) moved.Command("iam-broadcast");
    return moved.Seen("rpm ");
  }, 40);
  EXPECT_TRUE(followed) << moved.Output() << DebugFiles();
  EXPECT_EQ(BoundAddress(1001), "127.0.0.4");
  // The line is written once a minute: the first drop may be the forger's binding.
  EXPECT_NE(DebugFiles().find("did not answer: binding dropped, Who-Is 1001 sent."), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return Values().count(L"mv") != 0; }, 10));
}

// A Forwarded-NPDU from a BBMD of BACNET_BBMD_LIST (here the BBMD of our own subnet, with which we
// do not register) is taken: the I-Am it forwards for a device of another subnet binds the device,
// which is then read directly. Our own Who-Is does not reach the device.
TEST_F(LiveBacnetClient, ForwardedIAmFromATrustedBbmdBindsADeviceOfAnotherSubnet) {
  ASSERT_TRUE(device.Start("127.0.0.3", 47808, 1234, 1476, "127.255.255.255")) << device.Output();
  ::setenv("BACNET_BROADCAST_IP", "127.0.0.9", 1);
  ::setenv("BACNET_BBMD_LIST", "127.0.0.8, 127.0.0.7:47809", 1);
  int bbmd = BoundSocket("127.0.0.7", 47809);
  ASSERT_GE(bbmd, 0);
  std::vector<uint8_t> npdu = {0x01, 0x00};
  platform::bacnet::ByteWriter writer(npdu);
  platform::bacnet::IAm iam;
  iam.deviceInstance = 1234;
  iam.maxApdu = 1476;
  platform::bacnet::EncodeIAm(writer, iam);
  const std::vector<uint8_t> forwarded = platform::bacnet::EncodeForwardedNpdu(::inet_addr("127.0.0.3"), htons(47808), npdu);
  std::atomic<bool> stop{false};
  std::thread forwarder([&] {
    while (!stop.load()) {
      udp::SendTo(bbmd, ::inet_addr("127.0.0.2"), htons(47808), forwarded.data(), forwarded.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  Start({BacnetPoint(1, L"ai", L"1234", L"AI", L"1")}, 500);
  const bool read = WaitUntil([&] { return Values()[L"ai"] == L"12.5"; }, 30);
  stop.store(true);
  forwarder.join();
  udp::Close(bbmd);
  EXPECT_TRUE(read) << device.Output() << DebugFiles();
  EXPECT_EQ(BoundAddress(1234), "127.0.0.3");
  EXPECT_FALSE(device.Seen("who-is")) << "found through the BBMD only";
  EXPECT_EQ(DebugFiles().find("Forwarded-NPDU from 127.0.0.7"), std::string::npos);
}
