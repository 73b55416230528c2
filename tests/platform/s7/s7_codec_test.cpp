#include "platform/s7/s7_codec.h"

#include <gtest/gtest.h>

#include <span>

#include "tests/platform/s7/s7_test_frames.h"

using namespace platform::s7;
using s7frames::Hex;

namespace {

// The S7 PDU inside a whole frame (checked).
std::vector<uint8_t> S7Of(std::string_view frameHex) {
  const auto frame = Hex(frameHex);
  Tpdu tpdu;
  EXPECT_EQ(DecodeTpdu(frame, tpdu), kOk);
  EXPECT_EQ(tpdu.type, kCotpData);
  return {tpdu.payload.begin(), tpdu.payload.end()};
}

std::vector<ItemAddress> Read19Items() {
  std::vector<ItemAddress> items;
  for (int i = 0; i < 19; ++i) {
    const int start = i * 3;
    switch (i % 4) {
      case 0: items.push_back(ByteItem(0x84, 1, start, 1)); break;
      case 1: items.push_back(ByteItem(0x84, 1, start, 2)); break;
      case 2: items.push_back(ByteItem(0x84, 1, start, 4)); break;
      default: items.push_back(BitItem(0x84, 1, start * 8 + i % 8)); break;
    }
  }
  return items;
}

std::vector<ItemAddress> ReadErrorItems() {
  return {ByteItem(0x84, 7, 0, 2), ByteItem(0x84, 1, 100, 4), ByteItem(0x84, 10, 0, 4)};
}

uint8_t Db1Byte(int i) { return static_cast<uint8_t>(i * 7 + 1); }

TEST(S7Codec, ConnectRequestsPerProtocol) {
  uint16_t local = 0, remote = 0;
  ASSERT_TRUE(TsapsFor(kProtoIsoTcp, 0, 1, 2, local, remote));
  EXPECT_EQ(EncodeConnectRequest(local, remote), Hex(s7frames::kConnectRequest));
  ASSERT_TRUE(TsapsFor(kProtoIsoTcp, 1, 3, 2, local, remote));
  EXPECT_EQ(remote, 0x0223);  // rack * 32 + slot
  // The CP243 form ignores rack and slot.
  ASSERT_TRUE(TsapsFor(kProtoIsoTcp243, 5, 9, 2, local, remote));
  EXPECT_EQ(EncodeConnectRequest(local, remote), Hex(s7frames::kConnectRequest243));
  EXPECT_FALSE(TsapsFor(124, 0, 1, 2, local, remote));
}

TEST(S7Codec, ConfirmAndDisconnectTpdus) {
  Tpdu tpdu;
  EXPECT_EQ(DecodeTpdu(Hex(s7frames::kConnectConfirm), tpdu), kOk);
  EXPECT_EQ(tpdu.type, kCotpConnectConfirm);
  EXPECT_EQ(DecodeTpdu(Hex("0300000b06800000000100"), tpdu), kOk);
  EXPECT_EQ(tpdu.type, kCotpDisconnectRequest);
  // Length indicator beyond the frame, TPKT length not the frame's, wrong version.
  for (const char* bad : {"0300000b09800000000100", "0300000c06800000000100", "0200000b06800000000100"}) {
    EXPECT_EQ(DecodeTpdu(Hex(bad), tpdu), kErrMalformed) << bad;
  }
  EXPECT_EQ(TpktLength(Hex("03000005")), kErrMalformed);
  EXPECT_EQ(TpktLength(Hex("030000f7")), 0xF7);
}

TEST(S7Codec, SetupAsksFor960AndKeepsTheAnswer) {
  EXPECT_EQ(WrapData(EncodeSetup(1)), Hex(s7frames::kSetup));
  uint16_t pdu = 0;
  EXPECT_EQ(DecodeSetupReply(S7Of(s7frames::kSetupReply), 1, pdu), kOk);
  EXPECT_EQ(pdu, 960);
  // A smaller offer is kept as it is.
  auto reply = S7Of(s7frames::kSetupReply);
  reply[reply.size() - 2] = 0x01;
  reply[reply.size() - 1] = 0xE0;
  EXPECT_EQ(DecodeSetupReply(reply, 1, pdu), kOk);
  EXPECT_EQ(pdu, 480);
  EXPECT_EQ(DecodeSetupReply(S7Of(s7frames::kSetupReply), 2, pdu), kErrMalformed);  // PDU reference
}

TEST(S7Codec, ReadNineteenMixedItems) {
  const auto items = Read19Items();
  EXPECT_EQ(WrapData(EncodeReadRequest(2, items)), Hex(s7frames::kRead19));
  EXPECT_EQ(ReadRequestSize(items.size()), S7Of(s7frames::kRead19).size());
  EXPECT_EQ(ReadReplySize(items), S7Of(s7frames::kRead19Reply).size());

  std::vector<ItemResult> results;
  ASSERT_EQ(DecodeReadReply(S7Of(s7frames::kRead19Reply), 2, items, results), kOk);
  ASSERT_EQ(results.size(), 19u);
  for (int i = 0; i < 19; ++i) {
    SCOPED_TRACE(i);
    const ItemResult& r = results[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.code, kOk);
    const int start = i * 3;
    if (i % 4 == 3) {
      ASSERT_EQ(r.data.size(), 1u);
      EXPECT_EQ(r.data[0], (Db1Byte(start) >> (i % 8)) & 1);
    } else {
      const std::size_t size = i % 4 == 0 ? 1 : i % 4 == 1 ? 2 : 4;
      ASSERT_EQ(r.data.size(), size);
      for (std::size_t b = 0; b < size; ++b) EXPECT_EQ(r.data[b], Db1Byte(start + static_cast<int>(b)));
    }
  }
}

TEST(S7Codec, FillBytesAreSkippedWhateverTheyHold) {
  std::vector<ItemAddress> items;
  for (int k = 0; k < 19; ++k) {
    const int at = 36 + k;
    switch (k % 4) {
      case 0: items.push_back(ByteItem(0x84, 1, at, 1)); break;
      case 2: items.push_back(BitItem(0x84, 1, at * 8 + k % 8)); break;
      default: items.push_back(ByteItem(0x84, 1, at, 2)); break;
    }
  }
  std::vector<ItemResult> results;
  ASSERT_EQ(DecodeReadReply(S7Of(s7frames::kReadNonZeroFillReply), 2, items, results), kOk);
  ASSERT_EQ(results.size(), 19u);
  EXPECT_EQ(results[2].data, Hex("00"));  // followed by the fill byte 01
  EXPECT_EQ(results[3].data, Hex("1219"));
  EXPECT_EQ(results[18].data, Hex("00"));
}

TEST(S7Codec, ReadItemErrorsComeBackPerItem) {
  const auto items = ReadErrorItems();
  EXPECT_EQ(WrapData(EncodeReadRequest(3, items)), Hex(s7frames::kReadErrors));
  std::vector<ItemResult> results;
  ASSERT_EQ(DecodeReadReply(S7Of(s7frames::kReadErrorsReply), 3, items, results), kOk);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].code, 0x0A);
  EXPECT_EQ(results[1].code, 0x05);
  EXPECT_EQ(results[2].code, kOk);
  EXPECT_EQ(results[2].data, Hex("00000000"));
  EXPECT_NE(ErrorText(0x0A), ErrorText(0x05));
}

TEST(S7Codec, ReadReplyRejections) {
  const auto items = Read19Items();
  const auto good = S7Of(s7frames::kRead19Reply);
  std::vector<ItemResult> results;
  // Every truncation, with the lengths left as declared and with the data length corrected.
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(DecodeReadReply(cut, 2, items, results), kErrMalformed) << n;
    EXPECT_TRUE(results.empty());
    if (n >= 14) {
      cut[8] = static_cast<uint8_t>((n - 14) >> 8);
      cut[9] = static_cast<uint8_t>(n - 14);
      EXPECT_EQ(DecodeReadReply(cut, 2, items, results), kErrMalformed) << n;
    }
  }
  struct Mutation {
    const char* what;
    std::size_t at;
    uint8_t value;
    int expected;
  };
  const Mutation mutations[] = {
      {"protocol id", 0, 0x31, kErrMalformed},
      {"message type job", 1, 0x01, kErrMalformed},
      {"PDU reference", 5, 0x03, kErrMalformed},
      {"parameter length", 7, 0x03, kErrMalformed},
      {"function", 12, 0x05, kErrMalformed},
      {"item count", 13, 18, kErrMalformed},
      {"first item's transport size", 15, 0x03, kErrMalformed},
      {"first item's length in bits", 17, 0x07, kErrMalformed},
      {"bit item as bytes", 14 + 6 + 6 + 8 + 1, 0x04, kErrMalformed},
      {"job error", 10, 0x85, 0x8500},
      {"undefined item return code", 14, 0x04, kErrMalformed},
  };
  for (const Mutation& m : mutations) {
    auto bad = good;
    bad[m.at] = m.value;
    EXPECT_EQ(DecodeReadReply(bad, 2, items, results), m.expected) << m.what;
    EXPECT_TRUE(results.empty()) << m.what;
  }
  // A return code other than ok marks only that item.
  auto bad = good;
  bad[14] = 0x0A;
  ASSERT_EQ(DecodeReadReply(bad, 2, items, results), kOk);
  EXPECT_EQ(results[0].code, 0x0A);
  EXPECT_EQ(results[1].code, kOk);
  // Bytes beyond the last item, and a missing fill byte after an odd item.
  auto longer = good;
  longer.push_back(0);
  longer[9] = static_cast<uint8_t>(longer[9] + 1);
  EXPECT_EQ(DecodeReadReply(longer, 2, items, results), kErrMalformed);
  const auto oneByte = std::vector<ItemAddress>{ByteItem(0x84, 1, 0, 1), ByteItem(0x84, 1, 1, 1)};
  EXPECT_EQ(DecodeReadReply(Hex("3203000000020002000a000004 02 ff04000801 ff04000802"), 2, oneByte, results),
            kErrMalformed);
  EXPECT_EQ(DecodeReadReply(Hex("3203000000020002000b000004 02 ff0400080100 ff04000802"), 2, oneByte, results),
            kOk);
}

TEST(S7Codec, WritesAndTheirAnswers) {
  uint8_t word[2];
  Put16(word, 258);
  EXPECT_EQ(WrapData(EncodeWriteRequest(4, ByteItem(0x84, 10, 4, 2), word)), Hex(s7frames::kWriteInt));
  const uint8_t bit = 1;
  EXPECT_EQ(WrapData(EncodeWriteRequest(5, BitItem(0x84, 10, 6 * 8 + 5), {&bit, 1})), Hex(s7frames::kWriteBit));
  EXPECT_EQ(DecodeWriteReply(S7Of(s7frames::kWriteIntReply), 4), kOk);
  EXPECT_EQ(DecodeWriteReply(S7Of(s7frames::kWriteBitReply), 5), kOk);
  EXPECT_EQ(DecodeWriteReply(S7Of(s7frames::kWriteMissingReply), 6), 0x0A);
  EXPECT_EQ(DecodeWriteReply(S7Of(s7frames::kWriteIntReply), 5), kErrMalformed);
  const auto good = S7Of(s7frames::kWriteIntReply);
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(DecodeWriteReply({good.data(), n}, 4), kErrMalformed) << n;
  }
  auto twoItems = good;
  twoItems[13] = 2;
  EXPECT_EQ(DecodeWriteReply(twoItems, 4), kErrMalformed);
}

TEST(S7Codec, AreasWithoutATestPeer) {
  struct Case {
    ItemAddress item;
    const char* hex;
  };
  const Case cases[] = {
      {ByteItem(0x05, 0, 28, 1), "120a100200010000050000e0"},  // SMB28
      {BitItem(0x05, 0, 1), "120a10010001000005000001"},        // SM0.1
      {ByteItem(0x06, 0, 2, 2), "120a10020002000006000010"},    // AIW2
      {ByteItem(0x07, 0, 4, 2), "120a10020002000007000020"},    // AQW4
      {ByteItem(0x80, 0, 256, 2), "120a10020002000080000800"},  // PIW256
      {ByteItem(0x86, 0, 3, 1), "120a10020001000086000018"},    // SB3
      {ByteItem(0x1E, 0, 10, 2), "120a101e000100001e00000a"},   // C10: element number, 2-byte elements
      {ByteItem(0x1F, 0, 37, 2), "120a101f000100001f000025"},   // T37
  };
  for (const Case& c : cases) {
    const auto request = EncodeReadRequest(9, std::span<const ItemAddress>(&c.item, 1));
    EXPECT_EQ(std::vector<uint8_t>(request.begin() + 12, request.end()), Hex(c.hex)) << c.hex;
  }
  EXPECT_EQ(ItemDataBytes(ByteItem(0x1F, 0, 37, 2)), 2u);
}

TEST(S7Codec, BigEndianValues) {
  uint8_t buffer[4];
  Put16(buffer, static_cast<uint32_t>(-1));
  EXPECT_EQ(buffer[0], 0xFF);
  EXPECT_EQ(buffer[1], 0xFF);
  PutFloat(buffer, 123.0f);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), Hex("42f60000"));
  EXPECT_EQ(LoadFloat(buffer), 123.0f);
  Put32(buffer, 0x80000001u);
  EXPECT_EQ(Load32(buffer), 0x80000001u);
}

}  // namespace

namespace {

// Random corruption of real answers: the decoders never read outside the bytes and never hand back
// results that do not match the request.
TEST(S7Codec, RandomCorruptionIsContained) {
  const auto items = Read19Items();
  const auto base = S7Of(s7frames::kRead19Reply);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  std::vector<ItemResult> results;
  for (int round = 0; round < 20000; ++round) {
    auto bytes = base;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int f = 0; f < flips; ++f) bytes[next() % bytes.size()] = static_cast<uint8_t>(next());
    if (next() % 4 == 0) bytes.resize(next() % bytes.size());
    if (DecodeReadReply(bytes, 2, items, results) == kOk) {
      ASSERT_EQ(results.size(), items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (results[i].code == kOk) {
          EXPECT_EQ(results[i].data.size(), ItemDataBytes(items[i]));
        }
      }
    }
    Tpdu tpdu;
    std::vector<uint8_t> frame = WrapData(bytes);
    frame[next() % frame.size()] = static_cast<uint8_t>(next());
    (void)DecodeTpdu(frame, tpdu);
    uint16_t pdu = 0;
    (void)DecodeSetupReply(bytes, 2, pdu);
    (void)DecodeWriteReply(bytes, 2);
  }
}

}  // namespace
