#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"
#include "platform/bacnet/services.h"
#include "platform/bacnet/tags.h"
#include "platform/bacnet/texts.h"
#include "tests/dataengine/fieldbus/bacnet/bacnet_peer.h"
#include "tests/support/test_env.h"

namespace {

using Zaftdatalink::BacnetIpDatalink;
using namespace platform::bacnet;

constexpr unsigned kDevice = 1234;
const char* const kVariables[] = {"BACNET_IP_PORT", "BACNET_APDU_TIMEOUT", "BACNET_BROADCAST_IP", "BACNET_IFACE",
                                  "BACNET_INVOKE_ID", "BACNET_BBMD_PORT", "BACNET_BBMD_TIMETOLIVE",
                                  "BACNET_BBMD_ADDRESS"};

std::string Mac(const Address& a) {
  char text[3];
  std::string out;
  for (int i = 0; i < a.macLen; ++i) {
    std::snprintf(text, sizeof text, "%02x", a.mac[i]);
    out += text;
  }
  return out;
}

// The stack under test on 127.0.0.2:47808 with a receive thread, against the node-bacnet device
// on 127.0.0.3:47808. What the handlers see becomes event lines.
class LiveBacnetPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(bacnettest::BacnetPortIsFree(why)) << why;
    for (const char* name : kVariables) ::unsetenv(name);
    BacnetIpDatalink::ResetForTests();
    BacnetIpDatalink::SetOutputForTests([](int, const std::string&) {});
    InstallHandlers();
  }

  void TearDown() override {
    m_stop = true;
    if (m_receiver.joinable()) m_receiver.join();
    device.Stop();
    BacnetIpDatalink::ResetForTests();
    BacnetIpDatalink::SetOutputForTests(nullptr);
    for (const char* name : kVariables) ::unsetenv(name);
  }

  // Device and datalink up; our broadcasts go to broadcastIp.
  void Begin(const std::string& broadcastIp) {
    ASSERT_TRUE(device.Start("127.0.0.3", 47808, kDevice, 1476, "127.255.255.255")) << device.Output();
    ::setenv("BACNET_IFACE", "127.0.0.2", 1);
    ::setenv("BACNET_BROADCAST_IP", broadcastIp.c_str(), 1);
    BacnetIpDatalink::InitFromEnvironment();
    ASSERT_NE(BacnetIpDatalink::Socket(), -1);
    m_receiver = std::thread([this] {
      while (!m_stop) BacnetIpDatalink::Stack().ReceiveAndHandle(100);
    });
  }

  void InstallHandlers() {
    CBacnetStack& stack = BacnetIpDatalink::Stack();
    stack.SetUnconfirmedHandler(service::kIAm, [this](std::span<const uint8_t> data, const Address& source) {
      IAm iam;
      if (DecodeIAm(data, iam) <= 0) return Event("bad-i-am");
      m_lastIAmSource = source;
      m_lastIAmMaxApdu = static_cast<uint16_t>(iam.maxApdu);
      Event("i-am " + std::to_string(iam.deviceInstance) + " " + std::to_string(iam.maxApdu) + " " + Mac(source));
    });
    stack.SetComplexAckHandler(service::kReadProperty, [this](std::span<const uint8_t> data, const Address&,
                                                              const ApduHeader& h) {
      ReadPropertyAck ack;
      ApplicationValue v;
      if (DecodeReadPropertyAck(data, ack) <= 0 || DecodeApplicationValue(ack.value, v) < 0) return Event("bad-rp-ack");
      Event("rp-ack " + std::to_string(h.invokeId) + " tag " + std::to_string(v.tag) + " " + std::to_string(v.real));
    });
    stack.SetComplexAckHandler(service::kReadPropertyMultiple, [this](std::span<const uint8_t> data, const Address&,
                                                                      const ApduHeader&) {
      std::vector<ReadAccessResult> results;
      if (DecodeReadPropertyMultipleAck(data, results) <= 0) return Event("bad-rpm-ack");
      std::string line = "rpm-ack";
      for (const ReadAccessResult& r : results) {
        line += " " + std::to_string(r.object.type) + ":" + std::to_string(r.object.instance) + "=";
        for (const PropertyResult& p : r.results)
          line += p.isError ? ErrorCodeText(p.errorCode) : std::to_string(p.values.size()) + "values";
      }
      Event(line);
    });
    stack.SetSimpleAckHandler(service::kWriteProperty, [this](const Address&, uint8_t id) {
      Event("write-ack " + std::to_string(id));
    });
    stack.SetErrorHandler(service::kReadProperty, [this](const Address&, uint8_t, uint32_t cls, uint32_t code) {
      Event("error " + ErrorClassText(cls) + ":" + ErrorCodeText(code));
    });
    stack.SetAbortHandler([this](const Address&, uint8_t, uint8_t reason, bool) {
      Event("abort " + AbortReasonText(reason));
    });
  }

  void Event(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.push_back(line);
    m_changed.notify_all();
  }

  // The first event from index `from` on that starts with prefix, waiting up to 5 s; "" when none.
  std::string WaitEvent(const std::string& prefix, std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(m_lock);
    std::string found;
    m_changed.wait_for(lock, std::chrono::seconds(5), [&] {
      for (std::size_t i = from; i < m_events.size(); ++i)
        if (m_events[i].rfind(prefix, 0) == 0) return found = m_events[i], true;
      return false;
    });
    return found;
  }

  std::size_t EventCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events.size();
  }

  // Who-Is for the device and its I-Am entered into the address cache.
  void BindDevice() {
    ASSERT_TRUE(BacnetIpDatalink::Stack().SendWhoIs(WhoIsLimits{kDevice, kDevice}));
    ASSERT_NE(WaitEvent("i-am "), "") << device.Output();
    std::lock_guard<std::mutex> guard(m_lock);
    BacnetIpDatalink::Stack().AddressAdd(kDevice, m_lastIAmMaxApdu, m_lastIAmSource);
  }

  bacnettest::BacnetDevicePeer device;

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_receiver;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  Address m_lastIAmSource;
  uint16_t m_lastIAmMaxApdu = 0;
};

TEST_F(LiveBacnetPeer, IAmAfterRangedAndGlobalWhoIs) {
  Begin("127.0.0.3");
  CBacnetStack& stack = BacnetIpDatalink::Stack();
  ASSERT_TRUE(stack.SendWhoIs(WhoIsLimits{1000, 2000}));
  EXPECT_EQ(WaitEvent("i-am "), "i-am 1234 1476 7f000003bac0") << device.Output();
  EXPECT_NE(device.WaitFor("who-is 1000 2000"), "");
  const std::size_t seen = EventCount();
  ASSERT_TRUE(stack.SendWhoIs(std::nullopt));
  EXPECT_EQ(WaitEvent("i-am ", seen), "i-am 1234 1476 7f000003bac0") << device.Output();
  EXPECT_NE(device.WaitFor("who-is - -"), "");
}

TEST_F(LiveBacnetPeer, BroadcastIAmReachesTheBroadcastReceiver) {
  Begin("127.255.255.255");
  device.Command("iam-broadcast");
  EXPECT_NE(device.WaitFor("i-am-sent broadcast"), "");
  EXPECT_EQ(WaitEvent("i-am "), "i-am 1234 1476 7f000003bac0") << device.Output();
}

TEST_F(LiveBacnetPeer, ReadPropertyAndReadPropertyMultiple) {
  Begin("127.0.0.3");
  BindDevice();
  CBacnetStack& stack = BacnetIpDatalink::Stack();
  const uint8_t id = stack.SendReadProperty(kDevice, {objecttype::kAnalogValue, 1}, property::kPresentValue);
  ASSERT_NE(id, 0);
  EXPECT_EQ(WaitEvent("rp-ack"), "rp-ack " + std::to_string(id) + " tag 4 21.500000") << device.Output();
  EXPECT_FALSE(stack.InvokeIdActive(id));

  const ReadAccessSpec specs[] = {{{objecttype::kAnalogInput, 1}, {{}}},
                                  {{objecttype::kAnalogValue, 99}, {{}}},
                                  {{objecttype::kMultiStateValue, 1}, {{}}}};
  ASSERT_NE(stack.SendReadPropertyMultiple(kDevice, specs), 0);
  EXPECT_EQ(WaitEvent("rpm-ack"), "rpm-ack 0:1=1values 2:99=unknown-object 19:1=1values") << device.Output();
}

TEST_F(LiveBacnetPeer, WritePropertyWithAndWithoutPriority) {
  Begin("127.0.0.3");
  BindDevice();
  CBacnetStack& stack = BacnetIpDatalink::Stack();
  ASSERT_NE(stack.SendWriteProperty(kDevice, {objecttype::kAnalogValue, 1}, property::kPresentValue,
                                    ApplicationValue::Real(21.7f), 8), 0);
  std::string line = device.WaitFor("write 2:1");
  EXPECT_EQ(line.rfind("write 2:1 value 21.7", 0), 0u) << device.Output();
  EXPECT_NE(line.find(" tag 4 priority 8"), std::string::npos) << line;
  EXPECT_NE(WaitEvent("write-ack"), "");

  const std::size_t seen = EventCount();
  ASSERT_NE(stack.SendWriteProperty(kDevice, {objecttype::kAnalogValue, 1}, property::kPresentValue,
                                    ApplicationValue::Real(21.7f), 0), 0);
  EXPECT_NE(WaitEvent("write-ack", seen), "");
  line = device.Output();
  EXPECT_NE(line.find(" tag 4 priority none\n"), std::string::npos) << line;
  ASSERT_NE(stack.SendWriteProperty(kDevice, {objecttype::kBinaryOutput, 1}, property::kPresentValue,
                                    ApplicationValue::Enumerated(1), 0), 0);
  EXPECT_EQ(device.WaitFor("write 4:1"), "write 4:1 value 1 tag 9 priority none") << device.Output();
}

TEST_F(LiveBacnetPeer, ErrorAndAbortTexts) {
  Begin("127.0.0.3");
  BindDevice();
  CBacnetStack& stack = BacnetIpDatalink::Stack();
  ASSERT_NE(stack.SendReadProperty(kDevice, {objecttype::kAnalogValue, 99}, property::kPresentValue), 0);
  EXPECT_EQ(WaitEvent("error"), "error object:unknown-object") << device.Output();
  device.Command("abort 9");
  ASSERT_NE(device.WaitFor("ok abort"), "") << device.Output();
  ASSERT_NE(stack.SendReadProperty(kDevice, {objecttype::kAnalogValue, 1}, property::kPresentValue), 0);
  std::string abort = WaitEvent("abort");
  EXPECT_EQ(abort, "abort out-of-resources") << device.Output();
}

TEST_F(LiveBacnetPeer, NodeBacnetClientReadsOurDeviceAndIsRejectedOnWrite) {
  Begin("127.0.0.3");
  device.Command("read-our-name 127.0.0.2");
  EXPECT_EQ(device.WaitFor("our-name"), "our-name qor site server") << device.Output();
  device.Command("write-our-device 127.0.0.2");
  // node-bacnet reports a Reject like an Abort; the PDU type byte 0x60 tells it was a Reject.
  EXPECT_EQ(device.WaitFor("our-write"), "our-write-error BacnetAbort - Reason:9 pdu 60") << device.Output();
}

TEST_F(LiveBacnetPeer, DeviceFromTheStaticFileIsReadWithoutWhoIs) {
  const std::filesystem::path dir = testenv::ScratchDir("live_bacnet_static");
  std::ofstream(dir / "address_cache") << "; the test device\n" << kDevice << " 7f:0:0:3:ba:c0 0 0 1476\n";
  Begin("127.0.0.3");
  CBacnetStack& stack = BacnetIpDatalink::Stack();
  ASSERT_EQ(stack.AddressLoadStaticFile((dir / "address_cache").string()), 1);
  ASSERT_NE(stack.SendReadProperty(kDevice, {objecttype::kAnalogValue, 1}, property::kPresentValue), 0);
  EXPECT_NE(WaitEvent("rp-ack"), "") << device.Output();
  EXPECT_FALSE(device.Seen("who-is")) << device.Output();
}

}  // namespace
