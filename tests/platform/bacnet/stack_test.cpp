#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "platform/bacnet/bvlc.h"
#include "platform/bacnet/stack.h"
#include "platform/bacnet/texts.h"
#include "tests/platform/bacnet/hex.h"
#include "tests/support/test_env.h"

namespace {

using namespace platform::bacnet;
using bacnettest::Hex;
using bacnettest::ToHex;
using Bytes = std::vector<uint8_t>;

// Keeps what the stack sends; sends can be made to fail.
class RecordingLink final : public IDatalink {
 public:
  struct Sent {
    Address dest;
    Bytes npdu;
  };
  int Send(const Address& dest, std::span<const uint8_t> npdu) override {
    if (fail) return -1;
    sent.push_back({dest, Bytes(npdu.begin(), npdu.end())});
    return static_cast<int>(npdu.size());
  }
  int Receive(Address&, std::vector<uint8_t>&, int) override { return 0; }

  std::vector<Sent> sent;
  bool fail = false;
};

Address Device(uint8_t last) { return BipAddress(0x0000007f | (uint32_t{last} << 24), 0xc0ba); }

class BacnetStack : public ::testing::Test {
 protected:
  void SetUp() override { stack.AddressAdd(1234, 1476, Device(3)); }

  // The last sent NPDU's APDU (after the 2-byte header of a local NPDU).
  std::string LastApdu() {
    const Bytes& npdu = link.sent.back().npdu;
    return ToHex(Bytes(npdu.begin() + 2, npdu.end()));
  }

  RecordingLink link;
  CBacnetStack stack{&link};
};

TEST_F(BacnetStack, ConfirmedRequestsGoToTheBoundAddressWithFreshInvokeIds) {
  ASSERT_EQ(stack.SendReadProperty(1234, {objecttype::kDevice, 1234}, property::kObjectName), 1);
  EXPECT_EQ("810a0011" + ToHex(link.sent.back().npdu), ToHex(Hex("810a0011 0104 0005010c 0c020004d2 194d")));
  EXPECT_EQ(link.sent.back().dest, Device(3));

  const ReadAccessSpec specs[] = {{{objecttype::kAnalogInput, 1}, {{}}}};
  EXPECT_EQ(stack.SendReadPropertyMultiple(1234, specs), 2);
  EXPECT_EQ(stack.SendWriteProperty(1234, {objecttype::kAnalogValue, 1}, property::kPresentValue,
                                    ApplicationValue::Real(21.7f), 0), 3);
  EXPECT_EQ(LastApdu(), "0005030f0c0080000119553e4441ad999a3f");

  // Unknown key: nothing sent, the key reserved; an I-Am binding then makes it sendable.
  const std::size_t before = link.sent.size();
  EXPECT_EQ(stack.SendReadProperty(77, {objecttype::kDevice, 77}, property::kObjectName), 0);
  uint16_t maxApdu = 0;
  Address address;
  EXPECT_FALSE(stack.AddressBindRequest(77, maxApdu, address));
  stack.AddressAddBinding(77, 480, Device(4));
  EXPECT_TRUE(stack.AddressBindRequest(77, maxApdu, address));
  EXPECT_EQ(maxApdu, 480);
  EXPECT_EQ(link.sent.size(), before);
  EXPECT_EQ(stack.SendReadProperty(77, {objecttype::kDevice, 77}, property::kObjectName), 4);
}

TEST_F(BacnetStack, InvokeIdsWrapSkipZeroAndRunOut) {
  stack.SetNextInvokeId(255);
  EXPECT_EQ(stack.SendReadProperty(1234, {objecttype::kDevice, 1}, 77), 255);
  EXPECT_EQ(stack.SendReadProperty(1234, {objecttype::kDevice, 1}, 77), 1);
  for (int i = 0; i < 253; ++i) ASSERT_NE(stack.SendReadProperty(1234, {objecttype::kDevice, 1}, 77), 0);
  EXPECT_EQ(stack.SendReadProperty(1234, {objecttype::kDevice, 1}, 77), 0);
  stack.ReleaseAllTransactions();
  EXPECT_NE(stack.SendReadProperty(1234, {objecttype::kDevice, 1}, 77), 0);
  stack.SetNextInvokeId(0);
  EXPECT_EQ(stack.NextInvokeId(), 1);
}

// A silent device must not use up the invoke ids of every device: an unanswered request gives
// its id back after the transaction time-out, and a late answer to it counts for nothing.
TEST_F(BacnetStack, UnansweredRequestsGiveTheirInvokeIdBackAfterTheTimeout) {
  auto now = CInvokeIdTable::Clock::time_point{} + std::chrono::hours(1);
  stack.SetClockForTests([&] { return now; });
  stack.AddressAdd(2000, 1476, Device(4));  // answers
  int acks = 0;
  stack.SetComplexAckHandler(service::kReadProperty, [&](auto, auto&, auto&) { ++acks; });

  for (int i = 0; i < 255; ++i) {
    ASSERT_NE(stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85), 0) << i;
    now += std::chrono::milliseconds(10);
  }
  EXPECT_EQ(stack.ActiveTransactionCount(), 255);
  EXPECT_EQ(stack.SendReadProperty(2000, {objecttype::kAnalogValue, 1}, 85), 0) << "every id held";

  // The first request went out 2550 ms ago; at 3000 ms its id is free again, and only its own.
  now += std::chrono::milliseconds(449);
  EXPECT_EQ(stack.SendReadProperty(2000, {objecttype::kAnalogValue, 1}, 85), 0);
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(stack.InvokeIdActive(1));
  EXPECT_TRUE(stack.InvokeIdActive(2));
  ASSERT_EQ(stack.SendReadProperty(2000, {objecttype::kAnalogValue, 1}, 85), 1);
  stack.HandleNpdu(Device(4), Hex("0100 30010c 0c00800001 1955 3e 4441ae6666 3f"));
  EXPECT_EQ(acks, 1) << "the new request's answer is taken";

  // The silent device's answer to id 2 after its time-out is dropped.
  now += std::chrono::milliseconds(10);
  stack.HandleNpdu(Device(3), Hex("0100 30020c 0c00800001 1955 3e 4441ae6666 3f"));
  EXPECT_EQ(acks, 1);
  now += std::chrono::seconds(3);
  EXPECT_EQ(stack.ActiveTransactionCount(), 0);

  // The time-out follows the setting; 0 keeps the default.
  stack.SetTransactionTimeout(std::chrono::milliseconds(500));
  const uint8_t id = stack.SendReadProperty(2000, {objecttype::kAnalogValue, 1}, 85);  // the silent one's binding went
  ASSERT_NE(id, 0);
  now += std::chrono::milliseconds(500);
  EXPECT_FALSE(stack.InvokeIdActive(id));
  stack.SetTransactionTimeout(std::chrono::milliseconds(0));
  EXPECT_EQ(stack.TransactionTimeout(), CBacnetStack::kDefaultTransactionTimeout);
}

TEST_F(BacnetStack, RequestsThatCannotGoOutReturnZeroAndFreeTheirId) {
  // A device taking 50-byte APDUs cannot take ten objects in one request.
  stack.AddressAdd(50, 50, Device(5));
  std::vector<ReadAccessSpec> specs(10, ReadAccessSpec{{objecttype::kAnalogInput, 1}, {{}}});
  EXPECT_EQ(stack.SendReadPropertyMultiple(50, specs), 0);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_FALSE(stack.InvokeIdActive(1));
  specs.resize(3);
  EXPECT_EQ(stack.SendReadPropertyMultiple(50, specs), 2);
  link.fail = true;
  EXPECT_EQ(stack.SendReadProperty(1234, {objecttype::kDevice, 1}, 77), 0);
  EXPECT_FALSE(stack.InvokeIdActive(3));
  link.fail = false;
  EXPECT_EQ(stack.SendReadProperty(1234, {objecttype::kDevice, 1}, 77), 4);
}

TEST_F(BacnetStack, WhoIsGoesToTheGlobalBroadcast) {
  ASSERT_TRUE(stack.SendWhoIs(std::nullopt));
  EXPECT_EQ(link.sent.back().dest.macLen, 0);
  EXPECT_EQ(ToHex(link.sent.back().npdu), "0120ffff00ff1008");
  ASSERT_TRUE(stack.SendWhoIs(WhoIsLimits{1234, 1234}));
  EXPECT_EQ(ToHex(link.sent.back().npdu), "0120ffff00ff1008" "0a04d21a04d2");
}

TEST_F(BacnetStack, AnswersEndTheirTransactionOnlyFromTheAskedDevice) {
  int acks = 0, errors = 0, rejects = 0, aborts = 0;
  std::string errorText;
  stack.SetComplexAckHandler(service::kReadProperty, [&](auto, auto&, auto&) { ++acks; });
  stack.SetErrorHandler(service::kReadProperty, [&](auto&, uint8_t, uint32_t c, uint32_t e) {
    ++errors;
    errorText = ErrorClassText(c) + ":" + ErrorCodeText(e);
  });
  stack.SetRejectHandler([&](auto&, uint8_t, uint8_t) { ++rejects; });
  stack.SetAbortHandler([&](auto&, uint8_t, uint8_t, bool) { ++aborts; });
  for (int i = 0; i < 4; ++i) ASSERT_EQ(stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85), i + 1);

  const Bytes ack1 = Hex("0100 30010c 0c00800001 1955 3e 4441ae6666 3f");
  stack.HandleNpdu(Device(9), ack1);                                     // another station
  stack.HandleNpdu(Device(3), Hex("0100 30070c 0c00800001 1955 3e 4441ae6666 3f"));  // unknown invoke id
  stack.HandleNpdu(Device(3), Hex("0100 38010001 0c 0c00800001 1955 3e 4441ae6666 3f"));  // segmented
  stack.HandleNpdu(Device(3), Hex("0100 30010c 0c00800001 1955 3e 4441ae66"));              // cut off
  EXPECT_EQ(acks, 0);
  EXPECT_TRUE(stack.InvokeIdActive(1));
  stack.HandleNpdu(Device(3), ack1);
  stack.HandleNpdu(Device(3), ack1);  // a repeat finds the id free
  EXPECT_EQ(acks, 1);
  EXPECT_FALSE(stack.InvokeIdActive(1));

  stack.HandleNpdu(Device(3), Hex("0100 50020c 9101 911f"));
  stack.HandleNpdu(Device(3), Hex("0100 600309"));
  stack.HandleNpdu(Device(3), Hex("0100 710404"));
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(errorText, "object:unknown-object");
  EXPECT_EQ(rejects, 1);
  EXPECT_EQ(aborts, 1);
  for (uint8_t id = 1; id <= 4; ++id) EXPECT_FALSE(stack.InvokeIdActive(id));
}

TEST_F(BacnetStack, RoutedNetworkMessagesAndForeignNetworksAreDropped) {
  std::vector<Address> from;
  stack.SetUnconfirmedHandler(service::kIAm, [&](auto, const Address& a) { from.push_back(a); });
  stack.HandleNpdu(Device(3), Hex("0108 0005 010a 1000 c4020004d2 2205c4 9103 2203e7"));  // via a router
  stack.HandleNpdu(Device(3), Hex("0180 00 0005"));                                        // network message
  stack.HandleNpdu(Device(3), Hex("0120 0007 0101 ff 1000 c4020004d2 2205c4 9103 2203e7"));  // for network 7
  stack.HandleNpdu(Device(3), Hex("0100 1000 c4020004d2 2205c4"));                          // passed on as is
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(from[0].net, 5);
  EXPECT_EQ(from[0].len, 1);
  EXPECT_EQ(from[0].adr[0], 0x0a);
  EXPECT_EQ(from[0].mac, Device(3).mac);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(BacnetStack, LocalDeviceAnswersReadPropertyAndRejectsOtherServices) {
  struct Case {
    const char* name;
    const char* request;
    const char* reply;  // APDU
  } cases[] = {
      {"object-name", "0005070c 0c023fffff 194d", "30070c0c023fffff194d3e75100071 6f722073697465207365727665723f"},
      {"vendor-identifier", "0005070c 0c023fffff 1978", "30070c0c023fffff19783e21003f"},
      {"object-list length", "0005070c 0c023fffff 194c 2900", "30070c0c023fffff194c29003e21013f"},
      {"object-list element 2", "0005070c 0c023fffff 194c 2902", "50070c9102912a"},
      {"array index on a scalar", "0005070c 0c023fffff 194d 2901", "50070c91029132"},
      {"unknown object", "0005070c 0c00000001 1955", "50070c9101911f"},
      {"unknown property", "0005070c 0c023fffff 1955", "50070c91029120"},
      {"malformed request", "0005070c 0c023fffff", "600704"},
      {"write-property", "0005070f 0c023fffff 194d 3e 7500 3f", "600709"},
      {"segmented request", "0c05070100 0c 0c023fffff 194d", "710704"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.sent.clear();
    stack.HandleNpdu(Device(6), Hex(std::string("0104") + c.request));
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].dest, Device(6));
    EXPECT_EQ(LastApdu(), ToHex(Hex(c.reply)));
  }
  // Every required property answers.
  for (uint32_t p : {75u, 77u, 79u, 112u, 121u, 120u, 70u, 44u, 12u, 98u, 139u, 97u, 96u, 76u, 62u, 107u, 11u,
                     73u, 30u, 155u}) {
    SCOPED_TRACE(p);
    std::vector<ApplicationValue> values;
    uint32_t cls = 0, code = 0;
    EXPECT_TRUE(stack.Device().ReadProperty({{objecttype::kDevice, kMaxInstance}, p, kAllElements}, values, cls, code));
  }
}

// An I-Am does not move a device whose binding answers; a learned binding whose request timed
// out with no answer from it since is dropped and its device searched for by a ranged Who-Is, so
// that the device (wherever it is now) binds itself again. Static bindings stay.
TEST_F(BacnetStack, ATimedOutBindingIsDroppedAndSearchedForAClaimMovesNothing) {
  auto now = CInvokeIdTable::Clock::time_point{} + std::chrono::hours(1);
  stack.SetClockForTests([&] { return now; });
  std::vector<std::string> dropped;
  stack.SetBindingDroppedHandler([&](uint32_t key, uint32_t instance, const Address& a) {
    dropped.push_back(std::to_string(key) + "/" + std::to_string(instance) + "@" + std::to_string(a.mac[3]));
  });
  const std::filesystem::path dir = testenv::ScratchDir("bacnet_stack_static");
  std::ofstream(dir / "address_cache") << "77 7f:0:0:8:ba:c0 0 0 1476\n";
  ASSERT_EQ(stack.AddressLoadStaticFile((dir / "address_cache").string()), 1);
  ASSERT_TRUE(stack.AddressAdd(1001, 1476, Device(5), 1001));
  const Address spoofer = Device(6);
  EXPECT_EQ(stack.AddressAddBinding(1001, 1476, spoofer, 1001), CAddressCache::Binding::kKept);
  EXPECT_FALSE(stack.AddressAdd(1001, 1476, spoofer, 1001));
  uint16_t maxApdu = 0;
  Address a;
  const auto boundAt = [&](uint32_t key) { return stack.AddressLookup(key, maxApdu, a) ? int{a.mac[3]} : -1; };
  EXPECT_EQ(boundAt(1001), 5);

  // Unanswered, but a later request was answered before the time-out: the binding stays.
  const uint8_t first = stack.SendReadProperty(1001, {objecttype::kAnalogValue, 1}, 85);
  now += std::chrono::seconds(1);
  const uint8_t second = stack.SendReadProperty(1001, {objecttype::kAnalogValue, 1}, 85);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  stack.HandleNpdu(Device(5), Hex("0100 30" + ToHex({second}) + "0c 0c00800001 1955 3e 4441ae6666 3f"));
  now += std::chrono::seconds(5);
  EXPECT_EQ(stack.ActiveTransactionCount(), 0);
  EXPECT_EQ(boundAt(1001), 5);
  EXPECT_TRUE(dropped.empty());

  // Nothing answered since: dropped, reserved, searched for with a ranged Who-Is.
  link.sent.clear();
  ASSERT_NE(stack.SendReadProperty(1001, {objecttype::kAnalogValue, 1}, 85), 0);
  ASSERT_NE(stack.SendReadProperty(77, {objecttype::kAnalogValue, 1}, 85), 0);
  now += std::chrono::milliseconds(2999);
  EXPECT_EQ(boundAt(1001), 5);
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(stack.AddressBindRequest(1001, maxApdu, a));
  EXPECT_EQ(dropped, std::vector<std::string>{"1001/1001@5"});
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(ToHex(link.sent.back().npdu), "0120ffff00ff1008" "0a03e91a03e9");
  EXPECT_EQ(boundAt(77), 8) << "a static binding keeps its address";
  // The device's next I-Am binds it where it is now; one key without a known instance gets a
  // global Who-Is.
  EXPECT_EQ(stack.AddressAddBinding(1001, 1476, Device(7), 1001), CAddressCache::Binding::kBound);
  EXPECT_EQ(boundAt(1001), 7);
  ASSERT_NE(stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85), 0);
  now += std::chrono::seconds(3);
  stack.ReceiveAndHandle(0);
  EXPECT_EQ(dropped.back(), std::to_string(1234) + "/" + std::to_string(CAddressCache::kNoInstance) + "@3");
  EXPECT_EQ(ToHex(link.sent.back().npdu), "0120ffff00ff1008");
}

// A false claim that came first (a forged I-Am before the device's own in the start-up search) is
// bound, contested by the device's I-Am and dropped when it does not answer; that address may not
// claim the key again until the key answers, however often it repeats its I-Am. A binding that
// nobody contested leaves no mark (a device that was down comes back at its address).
TEST_F(BacnetStack, AFalseClaimThatWasBoundFirstCannotWinAgain) {
  auto now = CInvokeIdTable::Clock::time_point{} + std::chrono::hours(1);
  stack.SetClockForTests([&] { return now; });
  const Address forger = Device(6), device = Device(5);
  uint16_t maxApdu = 0;
  Address a;
  ASSERT_TRUE(stack.AddressAdd(1001, 1476, forger, 1001));
  EXPECT_FALSE(stack.AddressAdd(1001, 1476, device, 1001));
  ASSERT_NE(stack.SendReadProperty(1001, {objecttype::kAnalogValue, 1}, 85), 0);
  now += std::chrono::seconds(3);
  EXPECT_FALSE(stack.AddressBindRequest(1001, maxApdu, a));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(stack.AddressAddBinding(1001, 1476, forger, 1001), CAddressCache::Binding::kRefused);
  EXPECT_FALSE(stack.AddressAdd(1001, 1476, forger, 1001));
  EXPECT_EQ(stack.AddressAddBinding(1001, 1476, device, 1001), CAddressCache::Binding::kBound);
  const uint8_t id = stack.SendReadProperty(1001, {objecttype::kAnalogValue, 1}, 85);
  stack.HandleNpdu(device, Hex("0100 30" + ToHex({id}) + "0c 0c00800001 1955 3e 4441ae6666 3f"));
  EXPECT_FALSE(stack.AddressRefusesClaim(1001, forger)) << "forgotten once the key answers";

  ASSERT_TRUE(stack.AddressAdd(2000, 1476, Device(7), 2000));
  ASSERT_NE(stack.SendReadProperty(2000, {objecttype::kAnalogValue, 1}, 85), 0);
  now += std::chrono::seconds(3);
  EXPECT_FALSE(stack.AddressBindRequest(2000, maxApdu, a));
  EXPECT_FALSE(stack.AddressRefusesClaim(2000, Device(7)));
  EXPECT_EQ(stack.AddressAddBinding(2000, 1476, Device(7), 2000), CAddressCache::Binding::kBound);
}

// After its time-out an id is not used again for the same device until the quiet period has
// passed, however often the counter comes round: a late answer is dropped and never taken for a
// newer request. Other devices may use the id at once.
TEST_F(BacnetStack, ALateAnswerNeverMeetsANewRequestUnderItsId) {
  auto now = CInvokeIdTable::Clock::time_point{} + std::chrono::hours(1);
  stack.SetClockForTests([&] { return now; });
  std::vector<uint8_t> acks;
  stack.SetComplexAckHandler(service::kReadProperty, [&](auto, auto&, const ApduHeader& h) { acks.push_back(h.invokeId); });
  const auto answer = [&](const Address& from, uint8_t id) {
    stack.HandleNpdu(from, Hex("0100 30" + ToHex({id}) + "0c 0c00800001 1955 3e 4441ae6666 3f"));
  };
  stack.SetNextInvokeId(7);
  ASSERT_EQ(stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85), 7);
  now += std::chrono::seconds(1);
  ASSERT_EQ(stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85), 8);
  answer(Device(3), 8);  // the device answers, so its binding stays
  now += std::chrono::seconds(3);
  ASSERT_FALSE(stack.InvokeIdActive(7));

  // 300 requests to the device, each answered at once: the counter passes 7 twice without it.
  stack.SetNextInvokeId(7);
  for (int i = 0; i < 300; ++i) {
    const uint8_t id = stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85);
    ASSERT_NE(id, 0) << i;
    ASSERT_NE(id, 7) << i;
    answer(Device(3), id);
  }
  // Another device may have it.
  stack.AddressAdd(2000, 1476, Device(4));
  stack.SetNextInvokeId(7);
  ASSERT_EQ(stack.SendReadProperty(2000, {objecttype::kAnalogValue, 1}, 85), 7);
  // Each time its late answer comes, it is dropped.
  acks.clear();
  answer(Device(3), 7);
  EXPECT_TRUE(acks.empty());
  answer(Device(4), 7);
  EXPECT_EQ(acks, std::vector<uint8_t>{7});

  stack.SetNextInvokeId(7);
  const uint8_t next = stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85);
  EXPECT_EQ(next, 8) << "still resting for the device after another one used it";
  answer(Device(3), next);

  // After the quiet period the id serves the device again.
  now += CInvokeIdTable::kDefaultQuietPeriod;
  stack.SetNextInvokeId(7);
  EXPECT_EQ(stack.SendReadProperty(1234, {objecttype::kAnalogValue, 1}, 85), 7);
}

TEST(BacnetAddressCache, BindingRulesAndCapacity) {
  CAddressCache cache;
  uint16_t maxApdu = 0;
  Address a;
  cache.AddBinding(5, 480, Device(5));  // unknown key: ignored
  EXPECT_EQ(cache.BoundCount(), 0);
  EXPECT_FALSE(cache.BindRequest(5, maxApdu, a));
  EXPECT_TRUE(cache.SlotAt(0).bindRequest);
  cache.AddBinding(5, 480, Device(5));
  ASSERT_TRUE(cache.BindRequest(5, maxApdu, a));
  EXPECT_EQ(a, Device(5));
  uint32_t key = 0;
  ASSERT_TRUE(cache.KeyOf(Device(5), key));
  EXPECT_EQ(key, 5u);
  EXPECT_FALSE(cache.KeyOf(Device(6), key));

  // Any 32-bit key. A full cache makes room by dropping the oldest learned entry; the key that
  // was asked for (5) stays however many devices announce themselves.
  for (uint32_t k = 0; k < CAddressCache::kCapacity - 1; ++k) ASSERT_TRUE(cache.Add(0x80000000u + k, 1476, Device(7)));
  EXPECT_EQ(cache.BoundCount(), CAddressCache::kCapacity);
  EXPECT_TRUE(cache.Add(9, 1476, Device(9)));
  EXPECT_FALSE(cache.Lookup(0x80000000u, maxApdu, a)) << "the oldest learned entry went";
  EXPECT_FALSE(cache.BindRequest(10, maxApdu, a)) << "reserved in the place of the next oldest";
  EXPECT_FALSE(cache.Lookup(0x80000001u, maxApdu, a));
  for (uint32_t k = 0; k < 3 * CAddressCache::kCapacity; ++k) cache.Add(0x90000000u + k, 1476, Device(7));
  EXPECT_EQ(cache.BoundCount(), CAddressCache::kCapacity - 1) << "the reservation of 10 is kept, unbound";
  EXPECT_TRUE(cache.Lookup(5, maxApdu, a));
  cache.AddBinding(10, 480, Device(10));
  EXPECT_TRUE(cache.BindRequest(10, maxApdu, a));
  EXPECT_TRUE(cache.Add(5, 206, Device(5)));  // a known key is refreshed in place
  ASSERT_TRUE(cache.Lookup(5, maxApdu, a));
  EXPECT_EQ(maxApdu, 206);
  // A claim does not move a bound key; a dropped one is bound again by the next I-Am.
  EXPECT_FALSE(cache.Add(5, 1476, Device(8)));
  EXPECT_EQ(cache.AddBinding(5, 1476, Device(8)), CAddressCache::Binding::kKept);
  ASSERT_TRUE(cache.Lookup(5, maxApdu, a));
  EXPECT_EQ(a, Device(5));
  EXPECT_FALSE(cache.Unbind(5, Device(8))) << "only the address it has";
  EXPECT_TRUE(cache.Unbind(5, Device(5)));
  EXPECT_TRUE(cache.AwaitsBinding(5));
  EXPECT_EQ(cache.AddBinding(5, 1476, Device(8)), CAddressCache::Binding::kBound);
  ASSERT_TRUE(cache.Lookup(5, maxApdu, a));
  EXPECT_EQ(a, Device(8));
  cache.Clear();
  EXPECT_EQ(cache.BoundCount(), 0);

  // Nothing but asked-for keys: a learned device finds no room, a request for one more none either.
  for (uint32_t k = 0; k < CAddressCache::kCapacity; ++k) cache.BindRequest(k, maxApdu, a);
  EXPECT_FALSE(cache.Add(0x80000000u, 1476, Device(7)));
  EXPECT_FALSE(cache.BindRequest(0x80000000u, maxApdu, a));
  EXPECT_FALSE(cache.Lookup(0x80000000u, maxApdu, a));
}

TEST(BacnetAddressCache, StaticFileEntries) {
  const std::filesystem::path dir = testenv::ScratchDir("bacnet_address_cache");
  std::ofstream(dir / "address_cache") << "; device  mac  net  adr  apdu\n"
                                          "1234 7f:0:0:3:ba:c0 0 0 1476\n"
                                          "55 c0:a8:1:5:ba:c0 7 0a 480\n"
                                          "66 7f:0:0:3:ba:c0 0 0\n"              // short line
                                          "77 7f:0:0:3:ba:c0:11 0 0 1476\n"      // MAC over 6 bytes
                                          "88 7f:0:100:3:ba:c0 0 0 1476\n"       // byte above ff
                                          "99 7f:0:0:4:ba:c0 0 1:2:3:4:5:6:7 1476\n"  // adr ignored on network 0
                                          "4294967295 7f:0:0:5:ba:c0 0 0 50\n";
  CAddressCache cache;
  EXPECT_EQ(cache.LoadStaticFile((dir / "address_cache").string()), 4);
  EXPECT_EQ(cache.LoadStaticFile((dir / "missing").string()), 0);
  uint16_t maxApdu = 0;
  Address a;
  ASSERT_TRUE(cache.Lookup(1234, maxApdu, a));
  EXPECT_EQ(a, Device(3));
  EXPECT_EQ(maxApdu, 1476);
  ASSERT_TRUE(cache.Lookup(55, maxApdu, a));
  EXPECT_EQ(a.net, 7);
  EXPECT_EQ(a.len, 1);
  EXPECT_EQ(a.adr[0], 0x0a);
  EXPECT_TRUE(cache.Lookup(4294967295u, maxApdu, a));
  EXPECT_FALSE(cache.Lookup(66, maxApdu, a));
  EXPECT_FALSE(cache.Lookup(77, maxApdu, a));
  EXPECT_FALSE(cache.Lookup(88, maxApdu, a));
  // Static entries keep their address against I-Am bindings.
  EXPECT_EQ(cache.AddBinding(1234, 50, Device(9)), CAddressCache::Binding::kIgnored);
  EXPECT_FALSE(cache.Add(1234, 50, Device(9)));
  EXPECT_FALSE(cache.Unbind(1234, Device(3)));
  ASSERT_TRUE(cache.Lookup(1234, maxApdu, a));
  EXPECT_EQ(a, Device(3));
  EXPECT_TRUE(cache.SlotAt(0).isStatic);
}

}  // namespace
