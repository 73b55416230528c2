#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"
#include "dataengine/transport/socket_io.h"
#include "platform/bacnet/udp.h"

namespace {

using Zaftdatalink::BacnetIpDatalink;
namespace udp = platform::bacnet::udp;

const char* const kVariables[] = {"BACNET_IP_PORT", "BACNET_APDU_TIMEOUT", "BACNET_BROADCAST_IP", "BACNET_IFACE",
                                  "BACNET_INVOKE_ID", "BACNET_BBMD_PORT", "BACNET_BBMD_TIMETOLIVE",
                                  "BACNET_BBMD_ADDRESS", "BACNET_BBMD_LIST"};

std::string Dotted(uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

uint32_t Address(const std::string& text) {
  uint32_t a = 0;
  EXPECT_TRUE(fieldbus::sockio::ParseIPv4(text, a)) << text;
  return a;
}

uint16_t HostPort(uint16_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Every test starts from a fresh process state with no BACNET_* variable and the lines caught.
class DatalinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) m_saved[name] = value;
      ::unsetenv(name);
    }
    BacnetIpDatalink::ResetForTests();
    BacnetIpDatalink::SetOutputForTests([this](int stream, const std::string& text) {
      (stream == 2 ? err : out) += text;
    });
  }
  void TearDown() override {
    BacnetIpDatalink::ResetForTests();
    BacnetIpDatalink::SetOutputForTests(nullptr);
    BacnetIpDatalink::SetNetworkForTests(nullptr, nullptr);
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : m_saved) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  // One adapter holding 192.168.1.20/24, loopback beside it.
  static void FakeNetwork() {
    BacnetIpDatalink::SetNetworkForTests(
        [] {
          platform::net::AdapterInfo lo{"lo", {"127.0.0.1"}, {"255.0.0.0"}, true, true};
          platform::net::AdapterInfo eth{"eth0", {"192.168.1.20"}, {"255.255.255.0"}, false, true};
          return std::vector<platform::net::AdapterInfo>{lo, eth};
        },
        [] { return std::vector<std::string>{"127.0.1.1", "192.168.1.20"}; });
  }

  std::string out;
  std::string err;

 private:
  std::map<std::string, std::string> m_saved;
};

using BacnetDatalink = DatalinkFixture;
using LiveBacnetDatalink = DatalinkFixture;

TEST_F(BacnetDatalink, SocketErrorTexts) {
  const int numbers[] = {10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10038, 10039, 10040,
                         10041, 10042, 10043, 10044, 10045, 10046, 10047, 10048, 10049, 10050, 10051,
                         10052, 10053, 10054, 10055, 10056, 10057, 10058, 10059, 10060, 10061, 10062,
                         10063, 10064, 10065, 10091, 10092, 10093, 10101, 11001, 11002, 11003, 11004};
  static_assert(std::size(numbers) == 44);
  for (int n : numbers) EXPECT_NE(BacnetIpDatalink::SocketErrorText(n), "unknown") << n;
  EXPECT_EQ(BacnetIpDatalink::SocketErrorText(10013), "Permission denied.");
  EXPECT_EQ(BacnetIpDatalink::SocketErrorText(10048), "Address already in use.");
  EXPECT_EQ(BacnetIpDatalink::SocketErrorText(10049), "Cannot assign requested address.");
  EXPECT_EQ(BacnetIpDatalink::SocketErrorText(10051), "Network is unreachable.");
  EXPECT_EQ(BacnetIpDatalink::SocketErrorText(10091),
            "Returned by WSAStartup(), indicating that the network subsystem is unusable.");
  EXPECT_EQ(BacnetIpDatalink::SocketErrorText(11001),
            "Host not found. This message indicates that the key (name, address, and so on) was not found.");
  for (int n : {0, 10000, 10037, 10066, 11005, -1}) EXPECT_EQ(BacnetIpDatalink::SocketErrorText(n), "unknown") << n;
}

TEST_F(BacnetDatalink, AddressesMaskAndBroadcastFromTheAdapters) {
  FakeNetwork();
  EXPECT_EQ(Dotted(BacnetIpDatalink::GetAdapterMask(Address("192.168.1.20"))), "255.255.255.0");
  EXPECT_EQ(Dotted(BacnetIpDatalink::GetAdapterMask(Address("192.168.1.21"))), "255.255.255.255");
  // The host name's loopback answer is skipped.
  EXPECT_EQ(Dotted(BacnetIpDatalink::GetLocalHostAddress()), "192.168.1.20");
  EXPECT_NE(out.find(" at 192.168.1.20\n"), std::string::npos) << out;
  BacnetIpDatalink::SetInterface("192.168.1.20");
  EXPECT_EQ(Dotted(BacnetIpDatalink::LocalAddress()), "192.168.1.20");
  EXPECT_EQ(Dotted(BacnetIpDatalink::NetworkMask()), "255.255.255.0");
  EXPECT_EQ(Dotted(BacnetIpDatalink::BroadcastAddress()), "192.168.1.255");
  EXPECT_NE(err.find("INFO : Interface: 192.168.1.20\n"), std::string::npos);
  EXPECT_NE(out.find("Bacnet IP Mask: 255.255.255.0\n"), std::string::npos);
  // Set once, the local address stays.
  BacnetIpDatalink::SetInterface("10.0.0.1");
  EXPECT_EQ(Dotted(BacnetIpDatalink::LocalAddress()), "192.168.1.20");
}

TEST_F(BacnetDatalink, HostAddressFallsBackToAdaptersThenLoopback) {
  const auto adapters = [](std::vector<std::string> addresses) {
    return [addresses] {
      return std::vector<platform::net::AdapterInfo>{{"x", addresses, std::vector<std::string>(addresses.size(), "255.0.0.0"), false, true}};
    };
  };
  const auto hosts = [](std::vector<std::string> addresses) { return [addresses] { return addresses; }; };
  BacnetIpDatalink::SetNetworkForTests(adapters({"127.0.0.1", "0.0.0.0", "10.1.2.3"}), hosts({"127.0.1.1"}));
  EXPECT_EQ(Dotted(BacnetIpDatalink::GetLocalHostAddress()), "10.1.2.3");
  BacnetIpDatalink::SetNetworkForTests(adapters({"127.0.0.1"}), hosts({"127.0.1.1"}));
  EXPECT_EQ(Dotted(BacnetIpDatalink::GetLocalHostAddress()), "127.0.1.1");
  BacnetIpDatalink::SetNetworkForTests(adapters({}), hosts({}));
  EXPECT_EQ(BacnetIpDatalink::GetLocalHostAddress(), BacnetIpDatalink::kNoAddress);
  // Init then fails with its message and opens nothing.
  EXPECT_FALSE(BacnetIpDatalink::Init(nullptr));
  EXPECT_NE(out.find("Get host address failed\n error code: "), std::string::npos) << out;
  EXPECT_EQ(BacnetIpDatalink::Socket(), -1);
}

TEST_F(BacnetDatalink, AnAddressNoAdapterHoldsFailsToBind) {
  Set("BACNET_IFACE", "192.0.2.1");
  Set("BACNET_IP_PORT", "0");
  Set("BACNET_BBMD_ADDRESS", "127.0.0.1");
  BacnetIpDatalink::InitFromEnvironment();
  EXPECT_EQ(Dotted(BacnetIpDatalink::NetworkMask()), "255.255.255.255");
  EXPECT_EQ(Dotted(BacnetIpDatalink::BroadcastAddress()), "192.0.2.1");
  EXPECT_EQ(BacnetIpDatalink::Socket(), -1);
  EXPECT_NE(err.find("ERROR: bip: failed to bind to 192.0.2.1 port 0\n"), std::string::npos) << err;
  // Stopped there: no registration.
  EXPECT_EQ(err.find("Registering with BBMD"), std::string::npos);
}

TEST_F(BacnetDatalink, EnvironmentSettingsAndTheRegistrationFrame) {
  int bbmd = udp::Open();
  ASSERT_TRUE(udp::Bind(bbmd, Address("127.0.0.1"), 0));
  const uint16_t bbmdPort = HostPort(udp::LocalPort(bbmd));

  Set("BACNET_IFACE", "127.0.0.2");
  Set("BACNET_IP_PORT", "0");
  Set("BACNET_BROADCAST_IP", "127.0.0.3");
  Set("BACNET_APDU_TIMEOUT", "0x1388");
  Set("BACNET_INVOKE_ID", "256");
  Set("BACNET_BBMD_ADDRESS", "127.0.0.1");
  Set("BACNET_BBMD_PORT", std::to_string(bbmdPort));
  Set("BACNET_BBMD_TIMETOLIVE", "100000");
  BacnetIpDatalink::InitFromEnvironment();

  ASSERT_NE(BacnetIpDatalink::Socket(), -1) << err;
  EXPECT_EQ(BacnetIpDatalink::ApduTimeoutMs(), 5000);
  EXPECT_NE(err.find("INFO : BACNET_APDU_TIMEOUT=0x1388\r\n"), std::string::npos);
  // A broadcast address given: no mask computed.
  EXPECT_EQ(Dotted(BacnetIpDatalink::NetworkMask()), "0.0.0.0");
  EXPECT_EQ(Dotted(BacnetIpDatalink::BroadcastAddress()), "127.0.0.3");
  EXPECT_EQ(BacnetIpDatalink::Stack().NextInvokeId(), 1);
  EXPECT_NE(err.find("INFO : Bacnet IP Address: 127.0.0.2\n"), std::string::npos);
  EXPECT_NE(err.find("INFO : Bacnet IP Broadcast Address: 127.0.0.3\n"), std::string::npos);
  EXPECT_NE(err.find("INFO : Bacnet UDP Port: 0x0000 [0]\n"), std::string::npos);
  EXPECT_NE(err.find("INFO : Registering with BBMD at 127.0.0.1:" + std::to_string(bbmdPort) + " for 65535 seconds\n"),
            std::string::npos) << err;

  uint8_t frame[64];
  const udp::Received r = udp::ReceiveFrom(bbmd, -1, 0, frame, sizeof frame, 2000);
  ASSERT_EQ(r.length, 6);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 6), (std::vector<uint8_t>{0x81, 0x05, 0x00, 0x06, 0xff, 0xff}));
  EXPECT_EQ(Dotted(r.sourceAddress), "127.0.0.2");
  udp::Close(bbmd);

  BacnetIpDatalink::Cleanup();
  EXPECT_EQ(BacnetIpDatalink::Socket(), -1);
  BacnetIpDatalink::Cleanup();  // twice is harmless
}

// BACNET_BBMD_LIST: the BBMDs whose Forwarded-NPDUs are taken beside the registered one.
TEST_F(BacnetDatalink, TrustedBbmdList) {
  std::vector<std::string> bad;
  const auto list = BacnetIpDatalink::ParseBbmdList(
      " 10.0.0.1,10.0.1.1:47809; 192.168.5.1:0 host.example 10.0.2.1:x 10.0.3.1:70000 10.0.4.1: 0.0.0.0\t10.0.5.1 ", bad);
  std::vector<std::string> taken;
  for (const auto& e : list) taken.push_back(Dotted(e.address) + ":" + std::to_string(HostPort(e.port)));
  EXPECT_EQ(taken, (std::vector<std::string>{"10.0.0.1:47808", "10.0.1.1:47809", "10.0.5.1:47808"}));
  EXPECT_EQ(bad, (std::vector<std::string>{"192.168.5.1:0", "host.example", "10.0.2.1:x", "10.0.3.1:70000",
                                           "10.0.4.1:", "0.0.0.0"}));
  std::string many;
  for (int i = 0; i < 100; ++i) many += "10.1.0." + std::to_string(i + 1) + " ";
  EXPECT_EQ(BacnetIpDatalink::ParseBbmdList(many, bad).size(), BacnetIpDatalink::kMaxTrustedBbmds);

  // Read at start-up with the registration settings, with or without a registration.
  Set("BACNET_IFACE", "127.0.0.2");
  Set("BACNET_IP_PORT", "0");
  Set("BACNET_BROADCAST_IP", "127.0.0.3");
  Set("BACNET_BBMD_LIST", "127.0.0.7:47809,nonsense");
  BacnetIpDatalink::InitFromEnvironment();
  ASSERT_EQ(BacnetIpDatalink::TrustedBbmds().size(), 1u);
  EXPECT_EQ(Dotted(BacnetIpDatalink::TrustedBbmds()[0].address), "127.0.0.7");
  EXPECT_NE(err.find("INFO : Forwarded-NPDUs taken from BBMD 127.0.0.7:47809\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR: BACNET_BBMD_LIST entry \"nonsense\" is not an IPv4 address"), std::string::npos) << err;
  EXPECT_EQ(err.find("Registering with BBMD"), std::string::npos);
}

TEST_F(BacnetDatalink, InvokeIdTakesTheLowByte) {
  Set("BACNET_IFACE", "127.0.0.2");
  Set("BACNET_IP_PORT", "0");
  Set("BACNET_BROADCAST_IP", "127.0.0.3");
  Set("BACNET_INVOKE_ID", "0x105");
  BacnetIpDatalink::InitFromEnvironment();
  EXPECT_EQ(BacnetIpDatalink::Stack().NextInvokeId(), 5);
}

// These bind the BACnet ports 47808 and 47809.
TEST_F(LiveBacnetDatalink, NothingSetBindsTheHostAddressOnPort47808) {
  BacnetIpDatalink::InitFromEnvironment();
  ASSERT_NE(BacnetIpDatalink::Socket(), -1) << err;
  EXPECT_EQ(HostPort(BacnetIpDatalink::Port()), 47808);
  EXPECT_NE(err.find("INFO : Bacnet UDP Port: 0xBAC0 [47808]\n"), std::string::npos);
  // Where the machine has a non-loopback address, that one is taken.
  bool hasOther = false;
  for (const auto& adapter : platform::net::ListAdapters())
    for (const std::string& a : adapter.addresses) hasOther |= a.rfind("127.", 0) != 0 && a != "0.0.0.0";
  const std::string local = Dotted(BacnetIpDatalink::LocalAddress());
  EXPECT_EQ(local.rfind("127.", 0) != 0, hasOther) << local;
  const uint32_t mask = BacnetIpDatalink::NetworkMask();
  EXPECT_EQ(BacnetIpDatalink::BroadcastAddress(), (BacnetIpDatalink::LocalAddress() & mask) | ~mask);
}

TEST_F(LiveBacnetDatalink, HexadecimalPort) {
  Set("BACNET_IFACE", "127.0.0.2");
  Set("BACNET_BROADCAST_IP", "127.0.0.3");
  Set("BACNET_IP_PORT", "0xBAC1");
  BacnetIpDatalink::InitFromEnvironment();
  ASSERT_NE(BacnetIpDatalink::Socket(), -1) << err;
  EXPECT_EQ(HostPort(BacnetIpDatalink::Port()), 47809);
  EXPECT_EQ(HostPort(udp::LocalPort(BacnetIpDatalink::Socket())), 47809);
}

}  // namespace
