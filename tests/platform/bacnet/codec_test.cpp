#include <gtest/gtest.h>

#include <functional>

#include "platform/bacnet/apdu.h"
#include "platform/bacnet/bvlc.h"
#include "platform/bacnet/npdu.h"
#include "platform/bacnet/services.h"
#include "platform/bacnet/tags.h"
#include "platform/bacnet/texts.h"
#include "tests/platform/bacnet/hex.h"

namespace {

using namespace platform::bacnet;
using bacnettest::Hex;
using bacnettest::ToHex;

using Bytes = std::vector<uint8_t>;

// Splits a BACnet/IP datagram down to the service data.
struct Layers {
  BvlcFrame bvlc;
  Npdu npdu;
  ApduHeader apdu;
  std::span<const uint8_t> service;
};

bool Peel(const Bytes& datagram, Layers& l) {
  std::span<const uint8_t> apdu;
  return DecodeBvlc(datagram, l.bvlc) && DecodeNpdu(l.bvlc.npdu, l.npdu, apdu) && DecodeApdu(apdu, l.apdu, l.service);
}

template <typename Encode>
Bytes Encoded(Encode encode) {
  Bytes out;
  ByteWriter w(out);
  encode(w);
  EXPECT_TRUE(w.Ok());
  return out;
}

// Captured from node-bacnet: a global Who-Is without range, and ReadProperty of device 1234's
// object-name with invoke id 1.
const Bytes kWhoIsCapture = Hex("810a000801001008");
const Bytes kReadPropertyCapture = Hex("810a0011 0104 0005010c 0c020004d2 194d");

TEST(BacnetFrames, GoldenWhoIsCaptureDecodes) {
  Layers l;
  ASSERT_TRUE(Peel(kWhoIsCapture, l));
  EXPECT_EQ(l.bvlc.function, bvlc::kOriginalUnicastNpdu);
  EXPECT_FALSE(l.npdu.hasDestination);
  EXPECT_EQ(l.apdu.type, PduType::kUnconfirmedRequest);
  EXPECT_EQ(l.apdu.serviceChoice, service::kWhoIs);
  std::optional<WhoIsLimits> limits{WhoIsLimits{}};
  EXPECT_EQ(DecodeWhoIs(l.service, limits), 0);
  EXPECT_FALSE(limits.has_value());
}

TEST(BacnetFrames, GoldenReadPropertyCaptureDecodesAndOurEncoderMatchesIt) {
  Layers l;
  ASSERT_TRUE(Peel(kReadPropertyCapture, l));
  EXPECT_TRUE(l.npdu.expectingReply);
  EXPECT_EQ(l.apdu.type, PduType::kConfirmedRequest);
  EXPECT_EQ(l.apdu.invokeId, 1);
  EXPECT_EQ(l.apdu.maxApdu, 1476);
  EXPECT_EQ(l.apdu.serviceChoice, service::kReadProperty);
  ReadPropertyRequest rp;
  ASSERT_EQ(DecodeReadPropertyRequest(l.service, rp), 7);
  EXPECT_EQ(rp.object, (ObjectId{objecttype::kDevice, 1234}));
  EXPECT_EQ(rp.property, property::kObjectName);
  EXPECT_EQ(rp.arrayIndex, kAllElements);

  const Bytes npdu = Encoded([&](ByteWriter& w) {
    Address unicast = BipAddress(0x0300007f, 0xc0ba);
    EncodeNpdu(w, &unicast, nullptr, true);
    EncodeReadPropertyRequest(w, 1, rp);
  });
  EXPECT_EQ(ToHex(EncodeOriginalUnicast(npdu)), ToHex(kReadPropertyCapture));
}

TEST(BacnetFrames, EncodersWriteTheStandardsLayouts) {
  Address global;
  global.net = kBroadcastNetwork;
  struct Case {
    const char* name;
    std::function<void(ByteWriter&)> encode;
    const char* hex;
  } cases[] = {
      // Global broadcast: DNET 0xFFFF, DLEN 0, hop count 255.
      {"who-is global", [&](ByteWriter& w) { EncodeNpdu(w, &global, nullptr, false); EncodeWhoIs(w, std::nullopt); },
       "0120ffff00ff 1008"},
      {"who-is ranged", [](ByteWriter& w) { EncodeWhoIs(w, WhoIsLimits{3, 300}); }, "1008 0903 1a012c"},
      {"who-is limit above 4194303 drops both", [](ByteWriter& w) { EncodeWhoIs(w, WhoIsLimits{0, 4194304}); }, "1008"},
      {"i-am", [](ByteWriter& w) { EncodeIAm(w, IAm{1234, 1476, 3, 999}); }, "1000 c4020004d2 2205c4 9103 2203e7"},
      {"write-property real at priority 8",
       [](ByteWriter& w) {
         WritePropertyRequest q;
         q.object = {objecttype::kAnalogValue, 1};
         q.value = ApplicationValue::Real(21.7f);
         q.priority = 8;
         EncodeWritePropertyRequest(w, 3, q);
       },
       "0005030f 0c00800001 1955 3e 4441ad999a 3f 4908"},
      {"write-property without priority",
       [](ByteWriter& w) {
         WritePropertyRequest q;
         q.object = {objecttype::kBinaryOutput, 2};
         q.value = ApplicationValue::Enumerated(1);
         EncodeWritePropertyRequest(w, 4, q);
       },
       "0005040f 0c01000002 1955 3e 9101 3f"},
      {"read-property-multiple",
       [](ByteWriter& w) {
         const ReadAccessSpec specs[] = {{{objecttype::kAnalogInput, 1}, {{}}}, {{objecttype::kMultiStateValue, 7}, {{}}}};
         EncodeReadPropertyMultipleRequest(w, 9, specs);
       },
       "0005090e 0c00000001 1e 0955 1f 0c04c00007 1e 0955 1f"},
      {"error", [](ByteWriter& w) { EncodeError(w, 5, service::kReadProperty, 1, 31); }, "50050c 9101 911f"},
      {"reject", [](ByteWriter& w) { EncodeReject(w, 5, rejectreason::kUnrecognizedService); }, "600509"},
      {"abort from server", [](ByteWriter& w) { EncodeAbort(w, 5, abortreason::kSegmentationNotSupported, true); }, "710504"},
      {"routed destination", [](ByteWriter& w) {
         Address routed;
         routed.macLen = 6;
         routed.net = 5;
         routed.len = 1;
         routed.adr[0] = 0x0a;
         EncodeNpdu(w, &routed, nullptr, true);
       }, "0124 0005 010a ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(Encoded(c.encode)), ToHex(Hex(c.hex)));
  }
  EXPECT_EQ(ToHex(EncodeRegisterForeignDevice(65535)), "81050006ffff");
}

TEST(BacnetFrames, AcknowledgementsDecode) {
  // ReadProperty ack: analog-value 1 present-value REAL 21.8.
  ApduHeader h;
  std::span<const uint8_t> data;
  const Bytes rpAck = Hex("30010c 0c00800001 1955 3e 4441ae6666 3f");
  ASSERT_TRUE(DecodeApdu(rpAck, h, data));
  EXPECT_EQ(h.type, PduType::kComplexAck);
  ReadPropertyAck ack;
  ASSERT_EQ(DecodeReadPropertyAck(data, ack), static_cast<int>(data.size()));
  EXPECT_EQ(ack.object, (ObjectId{objecttype::kAnalogValue, 1}));
  ApplicationValue v;
  ASSERT_EQ(DecodeApplicationValue(ack.value, v), 5);
  EXPECT_EQ(v.tag, kTagReal);
  EXPECT_FLOAT_EQ(v.real, 21.8f);

  // ReadPropertyMultiple ack: AI 1 with a value, AV 99 with an error, AI 2 with two values.
  const Bytes rpmAck = Hex(
      "0c00000001 1e 2955 4e 4442280000 4f 1f"
      "0c00800063 1e 2955 5e 9101 911f 5f 1f"
      "0c00000002 1e 2955 4e 2101 9102 4f 1f");
  std::vector<ReadAccessResult> results;
  ASSERT_EQ(DecodeReadPropertyMultipleAck(rpmAck, results), static_cast<int>(rpmAck.size()));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].object, (ObjectId{objecttype::kAnalogInput, 1}));
  ASSERT_EQ(results[0].results.size(), 1u);
  EXPECT_FLOAT_EQ(results[0].results[0].values.at(0).real, 42.0f);
  EXPECT_TRUE(results[1].results.at(0).isError);
  EXPECT_EQ(results[1].results[0].errorClass, 1u);
  EXPECT_EQ(results[1].results[0].errorCode, 31u);
  EXPECT_EQ(results[2].results.at(0).values.size(), 2u);

  // Error, Reject, Abort.
  uint32_t cls = 0, code = 0;
  const Bytes error = Hex("50010c 9102 9120"), abort = Hex("710104"), reject = Hex("600109");
  ASSERT_TRUE(DecodeApdu(error, h, data));
  ASSERT_TRUE(DecodeErrorService(data, cls, code));
  EXPECT_EQ(ErrorClassText(cls) + ":" + ErrorCodeText(code), "property:unknown-property");
  ASSERT_TRUE(DecodeApdu(abort, h, data));
  EXPECT_EQ(h.type, PduType::kAbort);
  EXPECT_TRUE(h.fromServer);
  EXPECT_EQ(AbortReasonText(h.reason), "segmentation-not-supported");
  ASSERT_TRUE(DecodeApdu(reject, h, data));
  EXPECT_EQ(RejectReasonText(h.reason), "unrecognized-service");
}

TEST(BacnetFrames, EnumerationTexts) {
  EXPECT_EQ(ErrorClassText(1), "object");
  EXPECT_EQ(ErrorClassText(7), "communication");
  EXPECT_EQ(ErrorCodeText(31), "unknown-object");
  EXPECT_EQ(ErrorCodeText(42), "invalid-array-index");
  EXPECT_EQ(ErrorCodeText(50), "property-is-not-an-array");
  EXPECT_EQ(ErrorCodeText(33), "reserved");
  EXPECT_EQ(ErrorCodeText(300), "proprietary");
  EXPECT_EQ(AbortReasonText(11), "apdu-too-long");
  EXPECT_EQ(AbortReasonText(200), "proprietary");
}

TEST(BacnetFrames, BvlcFunctionsAndForwardedSource) {
  BvlcFrame f;
  const Bytes forwarded = Hex("81040013 c0a80105 bac0 0100 1000c4020004d2");
  ASSERT_TRUE(DecodeBvlc(forwarded, f));
  EXPECT_EQ(f.function, bvlc::kForwardedNpdu);
  EXPECT_EQ(ToHex(Bytes(reinterpret_cast<uint8_t*>(&f.forwardedAddress), reinterpret_cast<uint8_t*>(&f.forwardedAddress) + 4)), "c0a80105");
  EXPECT_EQ(ToHex(Bytes(f.npdu.begin(), f.npdu.end())), "01001000c4020004d2");
  ASSERT_TRUE(DecodeBvlc(Hex("810000060030"), f));
  EXPECT_EQ(f.resultCode, 0x30);
  EXPECT_TRUE(f.npdu.empty());
  // Wrong type, length field against the datagram, BVLC-Result without its code.
  for (const char* bad : {"820a000801001008", "810a000901001008", "810a000701001008", "81000004"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBvlc(Hex(bad), f));
  }
}

TEST(BacnetFrames, NpduRoutingFields) {
  Npdu n;
  std::span<const uint8_t> apdu;
  // Both networks: DNET ffff broadcast, SNET 5 SADR 0a, hop count 254.
  const Bytes routed = Hex("0128 ffff00 0005010a fe 1008"), network = Hex("0180 80 0102");
  ASSERT_TRUE(DecodeNpdu(routed, n, apdu));
  EXPECT_TRUE(n.hasDestination);
  EXPECT_EQ(n.dnet, 0xFFFF);
  EXPECT_EQ(n.snet, 5);
  EXPECT_EQ(n.slen, 1);
  EXPECT_EQ(n.sadr[0], 0x0a);
  EXPECT_EQ(n.hopCount, 0xfe);
  EXPECT_EQ(ToHex(Bytes(apdu.begin(), apdu.end())), "1008");
  // Network layer message with a proprietary type carries a vendor id.
  ASSERT_TRUE(DecodeNpdu(network, n, apdu));
  EXPECT_TRUE(n.networkMessage);
  EXPECT_EQ(n.vendorId, 0x0102);
  // Version 2, SLEN 0, SNET ffff, DLEN longer than kept, DADR cut off.
  for (const char* bad : {"0200", "0108 0005 00", "0108 ffff 0101", "0120 0005 08 0102030405060708 ff", "0120 0005 02 01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeNpdu(Hex(bad), n, apdu));
  }
}

TEST(BacnetFrames, ApplicationValuesRoundTrip) {
  std::vector<ApplicationValue> values = {
      ApplicationValue::Null(),          ApplicationValue::Boolean(true),
      ApplicationValue::Boolean(false),  ApplicationValue::Unsigned(0),
      ApplicationValue::Unsigned(4294967295u), ApplicationValue::Unsigned(uint64_t{1} << 40),
      ApplicationValue::Signed(-1),      ApplicationValue::Signed(-129),
      ApplicationValue::Signed(8388607), ApplicationValue::Real(-3.5f),
      ApplicationValue::Double(1e300),   ApplicationValue::Enumerated(300),
      ApplicationValue::Object({objecttype::kDevice, 4194303}),
      ApplicationValue::CharacterString(std::string(300, 'x')),
      ApplicationValue::BitString({true, false, true}),
  };
  ApplicationValue date;
  date.tag = kTagDate;
  date.bytes = {124, 3, 5, 2};
  values.push_back(date);
  for (const ApplicationValue& v : values) {
    SCOPED_TRACE(static_cast<int>(v.tag));
    const Bytes bytes = Encoded([&](ByteWriter& w) { EncodeApplicationValue(w, v); });
    ApplicationValue back;
    ASSERT_EQ(DecodeApplicationValue(bytes, back), static_cast<int>(bytes.size()));
    EXPECT_EQ(back.tag, v.tag);
    EXPECT_EQ(back.boolean, v.boolean);
    EXPECT_EQ(back.unsignedValue, v.unsignedValue);
    EXPECT_EQ(back.signedValue, v.signedValue);
    EXPECT_EQ(back.real, v.real);
    EXPECT_EQ(back.dbl, v.dbl);
    EXPECT_EQ(back.objectId, v.objectId);
    EXPECT_EQ(back.bytes, v.bytes);
  }
  // Signed -129 needs two bytes, unsigned 4294967295 four.
  EXPECT_EQ(ToHex(Encoded([](ByteWriter& w) { EncodeApplicationValue(w, ApplicationValue::Signed(-129)); })), "32ff7f");
  EXPECT_EQ(ToHex(Encoded([](ByteWriter& w) { EncodeApplicationValue(w, ApplicationValue::Unsigned(4294967295u)); })),
            "24ffffffff");
}

TEST(BacnetFrames, ServicesRoundTrip) {
  WritePropertyRequest wp;
  wp.object = {objecttype::kMultiStateOutput, 77};
  wp.arrayIndex = 3;
  wp.value = ApplicationValue::Unsigned(4294967295u);
  wp.priority = 16;
  Bytes bytes = Encoded([&](ByteWriter& w) { EncodeWritePropertyRequest(w, 7, wp); });
  ApduHeader h;
  std::span<const uint8_t> data;
  ASSERT_TRUE(DecodeApdu(bytes, h, data));
  WritePropertyRequest wpBack;
  ASSERT_GT(DecodeWritePropertyRequest(data, wpBack), 0);
  EXPECT_EQ(wpBack.object, wp.object);
  EXPECT_EQ(wpBack.arrayIndex, 3u);
  EXPECT_EQ(wpBack.value.unsignedValue, 4294967295u);
  EXPECT_EQ(wpBack.priority, 16);

  const std::vector<ReadAccessResult> results = {
      {{objecttype::kBinaryInput, 4}, {{property::kPresentValue, kAllElements, false, 0, 0, {ApplicationValue::Enumerated(1)}}}},
      {{objecttype::kAnalogOutput, 5}, {{property::kPresentValue, 2, true, 2, 32, {}}}},
  };
  bytes = Encoded([&](ByteWriter& w) { EncodeReadPropertyMultipleAck(w, 9, results); });
  ASSERT_TRUE(DecodeApdu(bytes, h, data));
  std::vector<ReadAccessResult> back;
  ASSERT_GT(DecodeReadPropertyMultipleAck(data, back), 0);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].results[0].values[0].unsignedValue, 1u);
  EXPECT_EQ(back[1].results[0].arrayIndex, 2u);
  EXPECT_EQ(back[1].results[0].errorCode, 32u);

  IAm iam;
  bytes = Encoded([&](ByteWriter& w) { EncodeIAm(w, IAm{4194303, 480, 0, 65535}); });
  ASSERT_TRUE(DecodeApdu(bytes, h, data));
  ASSERT_GT(DecodeIAm(data, iam), 0);
  EXPECT_EQ(iam.deviceInstance, 4194303u);
  EXPECT_EQ(iam.maxApdu, 480u);
  EXPECT_EQ(iam.vendorId, 65535);
}

TEST(BacnetFrames, FramingRoundTrips) {
  const Bytes npdu = Hex("01001008");
  BvlcFrame f;
  const Bytes unicast = EncodeOriginalUnicast(npdu), broadcast = EncodeOriginalBroadcast(npdu);
  ASSERT_TRUE(DecodeBvlc(unicast, f));
  EXPECT_EQ(f.function, bvlc::kOriginalUnicastNpdu);
  EXPECT_EQ(Bytes(f.npdu.begin(), f.npdu.end()), npdu);
  ASSERT_TRUE(DecodeBvlc(broadcast, f));
  EXPECT_EQ(f.function, bvlc::kOriginalBroadcastNpdu);
  const Bytes forwarded = EncodeForwardedNpdu(0x0501a8c0, 0xc1ba, npdu);
  ASSERT_TRUE(DecodeBvlc(forwarded, f));
  EXPECT_EQ(f.forwardedAddress, 0x0501a8c0u);
  EXPECT_EQ(f.forwardedPort, 0xc1ba);
  EXPECT_EQ(Bytes(f.npdu.begin(), f.npdu.end()), npdu);
  ASSERT_TRUE(DecodeBvlc(EncodeRegisterForeignDevice(60000), f));
  EXPECT_EQ(f.timeToLive, 60000);
  ASSERT_TRUE(DecodeBvlc(EncodeBvlcResult(0x30), f));
  EXPECT_EQ(f.resultCode, 0x30);
  EXPECT_TRUE(EncodeOriginalUnicast(Bytes(bvlc::kMaxDatagram, 0)).empty());

  // NPDU with both networks and an APDU behind it.
  Address dest, src;
  dest.macLen = 6;
  dest.net = 7;
  dest.len = 2;
  dest.adr = {0x11, 0x22};
  src.net = 9;
  src.len = 1;
  src.adr = {0x33};
  const Bytes routed = Encoded([&](ByteWriter& w) {
    EncodeNpdu(w, &dest, &src, true, 3);
    EncodeReadPropertyRequest(w, 42, ReadPropertyRequest{{objecttype::kAnalogOutput, 3}, property::kObjectList, 0});
  });
  Npdu n;
  std::span<const uint8_t> apdu, data;
  ASSERT_TRUE(DecodeNpdu(routed, n, apdu));
  EXPECT_TRUE(n.expectingReply);
  EXPECT_EQ(n.priority, 3);
  EXPECT_EQ(n.dnet, 7);
  EXPECT_EQ(n.dlen, 2);
  EXPECT_EQ(n.dadr[1], 0x22);
  EXPECT_EQ(n.snet, 9);
  EXPECT_EQ(n.sadr[0], 0x33);
  EXPECT_EQ(n.hopCount, kDefaultHopCount);
  ApduHeader h;
  ASSERT_TRUE(DecodeApdu(apdu, h, data));
  EXPECT_EQ(h.invokeId, 42);
  ReadPropertyRequest rp;
  ASSERT_GT(DecodeReadPropertyRequest(data, rp), 0);
  EXPECT_EQ(rp.object, (ObjectId{objecttype::kAnalogOutput, 3}));
  EXPECT_EQ(rp.arrayIndex, 0u);

  // ReadProperty ack with two values; Who-Is with limits.
  const ApplicationValue values[] = {ApplicationValue::Unsigned(2), ApplicationValue::CharacterString("ab")};
  const Bytes rpAck = Encoded([&](ByteWriter& w) {
    EncodeReadPropertyAck(w, 5, ReadPropertyRequest{{objecttype::kDevice, 9}, property::kObjectName, kAllElements}, values);
  });
  ASSERT_TRUE(DecodeApdu(rpAck, h, data));
  ReadPropertyAck ack;
  ASSERT_GT(DecodeReadPropertyAck(data, ack), 0);
  EXPECT_EQ(ToHex(Bytes(ack.value.begin(), ack.value.end())), "2102" "73006162");
  const Bytes whoIs = Encoded([](ByteWriter& w) { EncodeWhoIs(w, WhoIsLimits{0, 4194303}); });
  ASSERT_TRUE(DecodeApdu(whoIs, h, data));
  std::optional<WhoIsLimits> limits;
  ASSERT_GT(DecodeWhoIs(data, limits), 0);
  EXPECT_EQ(limits->high, 4194303u);
}

// Every strict prefix of a complete unit must be refused.
TEST(BacnetFrames, EveryTruncationIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(std::span<const uint8_t>)> decode;
    Bytes whole;
  } cases[] = {
      {"bvlc", [](auto b) { BvlcFrame f; return DecodeBvlc(b, f); }, kReadPropertyCapture},
      {"npdu routed", [](auto b) { Npdu n; std::span<const uint8_t> a; return DecodeNpdu(b, n, a); }, Hex("01a8ffff000005010afe800102")},
      {"confirmed header", [](auto b) { ApduHeader h; std::span<const uint8_t> d; return DecodeApdu(b, h, d); }, Hex("0805010203 0c")},
      {"segmented ack header", [](auto b) { ApduHeader h; std::span<const uint8_t> d; return DecodeApdu(b, h, d); }, Hex("3c010203 0e")},
      {"i-am", [](auto b) { IAm i; return DecodeIAm(b, i) > 0; }, Hex("c4020004d2 2205c4 9103 2203e7")},
      {"read-property request", [](auto b) { ReadPropertyRequest r; return DecodeReadPropertyRequest(b, r) > 0; }, Hex("0c020004d2 194d")},
      {"read-property ack", [](auto b) { ReadPropertyAck a; return DecodeReadPropertyAck(b, a) > 0; }, Hex("0c00800001 1955 3e 4441ae6666 3f")},
      {"read-property-multiple ack", [](auto b) { std::vector<ReadAccessResult> r; return DecodeReadPropertyMultipleAck(b, r) > 0; },
       Hex("0c00000001 1e 2955 4e 4442280000 4f 295d 5e 9102 9120 5f 1f")},
      {"write-property", [](auto b) { WritePropertyRequest w; return DecodeWritePropertyRequest(b, w) > 0; }, Hex("0c00800001 1955 3e 4441ad999a 3f")},
      {"error", [](auto b) { uint32_t c, d; return DecodeErrorService(b, c, d); }, Hex("9101 911f")},
      {"character string", [](auto b) { ApplicationValue v; return DecodeApplicationValue(b, v) > 0; }, Hex("75 05 00 61626364")},
      {"who-is", [](auto b) { std::optional<WhoIsLimits> l; return DecodeWhoIs(b, l) > 0; }, Hex("0903 1a012c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.decode(c.whole));
    for (std::size_t n = 1; n < c.whole.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_FALSE(c.decode(std::span<const uint8_t>(c.whole.data(), n)));
    }
  }
}

TEST(BacnetFrames, LengthsBeyondTheDataAreRefused) {
  ReadPropertyAck ack;
  std::vector<ReadAccessResult> results;
  ApplicationValue v;
  // A character string declaring 16 bytes with 3 present; an extended length of 65535 with 2 bytes.
  EXPECT_LT(DecodeReadPropertyAck(Hex("0c00800001 1955 3e 7510 006162 3f"), ack), 0);
  EXPECT_LT(DecodeApplicationValue(Hex("65feffff 0102"), v), 0);
  EXPECT_LT(DecodeApplicationValue(Hex("65ff7fffffff 01"), v), 0);
  // A second object cut off after its identifier, and an object whose results never close.
  EXPECT_LT(DecodeReadPropertyMultipleAck(Hex("0c00000001 1e 2955 4e 4442280000 4f 1f 0c00000002"), results), 0);
  EXPECT_LT(DecodeReadPropertyMultipleAck(Hex("0c00000001 1e 2955 4e 4442280000 4f"), results), 0);
  // Values whose length does not fit their type: REAL of 3 bytes, boolean 2, unsigned of 9 bytes.
  for (const char* bad : {"43 000000", "12", "25 09 010203040506070809"}) {
    SCOPED_TRACE(bad);
    EXPECT_LT(DecodeApplicationValue(Hex(bad), v), 0);
  }
  // A tag nesting deeper than we follow.
  Bytes deep;
  for (int i = 0; i < 40; ++i) deep.push_back(0x4e);
  EXPECT_LT(DecodeReadPropertyMultipleAck(Hex("0c00000001 1e 2955 4e"), results), 0);
  ByteReader r(deep);
  EXPECT_FALSE(SkipToClosingTag(r, 4));
  // A writer never runs past its limit.
  Bytes small;
  ByteWriter w(small, 3);
  EncodeWhoIs(w, WhoIsLimits{1, 2});
  EXPECT_FALSE(w.Ok());
  EXPECT_LE(small.size(), 3u);
}

}  // namespace
