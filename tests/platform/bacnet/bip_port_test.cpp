#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>

#include "platform/bacnet/bip_port.h"
#include "platform/bacnet/bvlc.h"
#include "platform/bacnet/udp.h"
#include "tests/platform/bacnet/hex.h"

namespace {

using namespace platform::bacnet;
using bacnettest::Hex;
using bacnettest::ToHex;

uint32_t Ip(const char* text) { return ::inet_addr(text); }

// Our datalink on 127.0.0.2 (free port) with its broadcast receiver, and a peer on 127.0.0.3.
class BacnetBipPort : public ::testing::Test {
 protected:
  void SetUp() override {
    state.localAddress = Ip("127.0.0.2");
    state.broadcastAddress = Ip("127.255.255.255");
    state.socket = udp::Open();
    ASSERT_TRUE(udp::SetReuseAddress(state.socket) && udp::SetBroadcast(state.socket));
    ASSERT_TRUE(udp::Bind(state.socket, state.localAddress, 0));
    state.port = udp::LocalPort(state.socket);
    state.broadcastSocket = udp::OpenBroadcastReceiver(state.port);
    ASSERT_GE(state.broadcastSocket, 0);
    peer = udp::Open();
    ASSERT_TRUE(udp::SetBroadcast(peer) && udp::Bind(peer, Ip("127.0.0.3"), 0));
  }
  void TearDown() override {
    udp::Close(state.socket);
    udp::Close(state.broadcastSocket);
    udp::Close(peer);
  }
  void PeerSends(const char* to, const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(udp::SendTo(peer, Ip(to), state.port, datagram.data(), datagram.size()),
              static_cast<long>(datagram.size()));
  }
  // What our port hands up next: "sender-mac-hex/npdu-hex", or "" for nothing.
  std::string Next(int timeoutMs = 1000) {
    Address source;
    std::vector<uint8_t> npdu;
    if (port.Receive(source, npdu, timeoutMs) <= 0) return "";
    return ToHex(std::vector<uint8_t>(source.mac.begin(), source.mac.begin() + source.macLen)) + "/" + ToHex(npdu);
  }

  BipState state;
  CBipPort port{state};
  int peer = -1;
};

TEST_F(BacnetBipPort, ReceivesUnicastBroadcastAndForwardedFrames) {
  const std::string peerMac = ToHex(Hex("7f000003")) + ToHex({static_cast<uint8_t>(ntohs(udp::LocalPort(peer)) >> 8),
                                                               static_cast<uint8_t>(ntohs(udp::LocalPort(peer)))});
  PeerSends("127.0.0.2", Hex("810a000801001008"));
  EXPECT_EQ(Next(), peerMac + "/01001008");
  PeerSends("127.255.255.255", Hex("810b000801001008"));
  EXPECT_EQ(Next(), peerMac + "/01001008");
  // Forwarded by the BBMD we registered with: the source is the original sender.
  state.bbmdAddress = Ip("127.0.0.3");
  state.bbmdPort = udp::LocalPort(peer);
  PeerSends("127.0.0.2", Hex("8104000e c0a80105bac0 01001008"));
  EXPECT_EQ(Next(), "c0a80105bac0/01001008");
  // BVLC-Result, a broken length, and a datagram for another local address reaching the wildcard
  // socket are dropped.
  PeerSends("127.0.0.2", Hex("810000060030"));
  PeerSends("127.0.0.2", Hex("810a000901001008"));
  PeerSends("127.0.0.5", Hex("810a000801001008"));
  EXPECT_EQ(Next(200), "");
}

// A Forwarded-NPDU names its own source: taken only from our BBMD (address and port), else
// dropped with a line, so that no outsider can answer for a device or rebind it.
TEST_F(BacnetBipPort, ForwardedNpduOnlyFromTheBbmdWeRegisteredWith) {
  std::vector<std::string> dropped;
  port.SetDropReport([&](const std::string& line) { dropped.push_back(line); });
  const std::vector<uint8_t> forwardedAck = Hex("8104 0016 7f000003bac0 0100 30010c0c00800001194e");
  int outsider = udp::Open();
  ASSERT_TRUE(udp::Bind(outsider, Ip("127.0.0.4"), 0));
  const auto outsiderSends = [&] {
    ASSERT_EQ(udp::SendTo(outsider, state.localAddress, state.port, forwardedAck.data(), forwardedAck.size()),
              static_cast<long>(forwardedAck.size()));
  };

  outsiderSends();  // no BBMD registered at all
  EXPECT_EQ(Next(200), "");
  state.bbmdAddress = Ip("127.0.0.3");
  state.bbmdPort = udp::LocalPort(peer);
  outsiderSends();  // registered, but with another host
  EXPECT_EQ(Next(200), "");
  state.bbmdAddress = Ip("127.0.0.4");  // the right host on another port
  outsiderSends();
  EXPECT_EQ(Next(200), "");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].rfind("Forwarded-NPDU from 127.0.0.4:", 0), 0u) << dropped[0];

  state.bbmdAddress = Ip("127.0.0.3");
  PeerSends("127.0.0.2", forwardedAck);
  EXPECT_EQ(Next(), "7f000003bac0/010030010c0c00800001194e");
  EXPECT_EQ(dropped.size(), 3u);
  udp::Close(outsider);
}

TEST(BacnetBipIntake, WhatADatagramHandsUp) {
  BipState state;
  state.localAddress = Ip("127.0.0.2");
  state.port = htons(47808);
  state.bbmdAddress = Ip("10.0.0.1");
  state.bbmdPort = htons(47808);
  state.trustedBbmds = {{Ip("10.0.1.1"), htons(47808)}, {Ip("10.0.2.1"), htons(47809)}};
  struct Case {
    const char* what;
    const char* sender;
    uint16_t port;
    const char* datagram;
    Intake intake;
  };
  const Case cases[] = {
      {"unicast", "127.0.0.3", 47808, "810a000801001008", Intake::kTaken},
      {"our own broadcast", "127.0.0.2", 47808, "810b000801001008", Intake::kDropped},
      {"forwarded by our BBMD", "10.0.0.1", 47808, "8104000e c0a80105bac0 01001008", Intake::kTaken},
      {"forwarded by an outsider", "10.0.0.2", 47808, "8104000e c0a80105bac0 01001008", Intake::kForeignForward},
      {"forwarded from our BBMD's host, other port", "10.0.0.1", 47809, "8104000e c0a80105bac0 01001008",
       Intake::kForeignForward},
      {"forwarded by a trusted BBMD", "10.0.1.1", 47808, "8104000e c0a80105bac0 01001008", Intake::kTaken},
      {"forwarded by a trusted BBMD on its port", "10.0.2.1", 47809, "8104000e c0a80105bac0 01001008", Intake::kTaken},
      {"forwarded from a trusted BBMD's host, other port", "10.0.2.1", 47808, "8104000e c0a80105bac0 01001008",
       Intake::kForeignForward},
      {"forwarded without an NPDU", "10.0.0.1", 47808, "8104000a c0a80105bac0", Intake::kDropped},
      {"BVLC-Result", "10.0.0.1", 47808, "810000060000", Intake::kDropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Address source;
    std::span<const uint8_t> npdu;
    const std::vector<uint8_t> bytes = Hex(c.datagram);
    EXPECT_EQ(TakeDatagram(state, Ip(c.sender), htons(c.port), bytes, source, npdu), c.intake);
  }
  state.bbmdAddress = 0;  // not registered and none trusted: no Forwarded-NPDU at all
  state.trustedBbmds.clear();
  Address source;
  std::span<const uint8_t> npdu;
  EXPECT_EQ(TakeDatagram(state, 0, 0, Hex("8104000e c0a80105bac0 01001008"), source, npdu), Intake::kForeignForward);
}

TEST_F(BacnetBipPort, SendsUnicastAndBroadcastFrames) {
  const uint16_t peerPort = udp::LocalPort(peer);
  ASSERT_GT(port.Send(BipAddress(Ip("127.0.0.3"), peerPort), Hex("01001008")), 0);
  uint8_t buffer[64];
  udp::Received r = udp::ReceiveFrom(peer, -1, 0, buffer, sizeof buffer, 1000);
  ASSERT_EQ(r.length, 8);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(buffer, buffer + 8)), "810a000801001008");
  EXPECT_EQ(r.sourceAddress, Ip("127.0.0.2"));
  EXPECT_EQ(r.sourcePort, state.port);

  // The broadcast address is the peer here, so the broadcast frame can be caught.
  state.broadcastAddress = Ip("127.0.0.3");
  state.port = peerPort;
  ASSERT_GT(port.Send(Address{}, Hex("0120ffff00ff1008")), 0);
  r = udp::ReceiveFrom(peer, -1, 0, buffer, sizeof buffer, 1000);
  ASSERT_EQ(r.length, 12);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(buffer, buffer + 12)), "810b000c0120ffff00ff1008");
}

}  // namespace

namespace {

// A datalink without sockets still paces its receive loop instead of spinning.
TEST(BacnetBipPortClosed, ReceiveWithoutSocketsWaitsItsTime) {
  platform::bacnet::BipState closed;
  platform::bacnet::CBipPort port(closed);
  platform::bacnet::Address source;
  std::vector<uint8_t> npdu;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Receive(source, npdu, 100), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(port.Send(platform::bacnet::Address{}, std::vector<uint8_t>{1, 0}), -1);
}

}  // namespace
