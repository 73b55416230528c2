// CO3P frames and FC telegrams as pure functions: golden frames, reply checks, the decode table,
// truncations and bounded random input.
#include <gtest/gtest.h>

#include <random>

#include "dataengine/fieldbus/co3p_frames.h"
#include "dataengine/fieldbus/fc_telegrams.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"

namespace {

using modbustest::Bytes;
using modbustest::Hex;

// A reply as a device sends it: start byte, 0x55, data, check, end byte.
std::vector<unsigned char> Reply(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> reply = {0xDB, 0x55};
  reply.insert(reply.end(), data.begin(), data.end());
  unsigned sum = 0;
  // The start byte is left out of the sum, and the end byte is not there yet. For data 00, 12, 34,
  // 50 the sum is 0x55 + 96 = 181 = 0xB5, so the check is 0x4B and both together end in a zero low
  // byte.
  for (std::size_t i = 1; i < reply.size(); ++i) sum += reply[i];
  // A sum whose low byte is 0 gives 0x100 here, which the mask turns into a check of 0.
  reply.push_back(static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF));
  reply.push_back(0xDD);
  return reply;
}

TEST(CO3PFramesTest, RequestCarriesTheLowBytesAndItsCheck) {
  unsigned char frame[kCO3PRequestBytes];
  BuildCO3PRequest(1, 2, 3, 4, frame);
  // 1 + 2 + 3 + 4 = 0x0A, and 0x100 - 0x0A = 0xF6.
  EXPECT_EQ(Hex(frame, sizeof frame), "DB 01 02 03 04 F6 00 DD");
  BuildCO3PRequest(0, 0, 0, 0, frame);
  EXPECT_EQ(Hex(frame, sizeof frame), "DB 00 00 00 00 00 00 DD");
  // The low bytes 7F + 80 + FF + 00 add up to 0x1FE; its low byte FE needs the check 02. Both the
  // arguments and the sum overflow a byte here.
  BuildCO3PRequest(0x17F, 0x80, 0xFF, 0x100, frame);
  EXPECT_EQ(Hex(frame, sizeof frame), "DB 7F 80 FF 00 02 00 DD") << "only the low bytes travel";
}

TEST(CO3PFramesTest, ReplyChecks) {
  const std::vector<unsigned char> good = Reply({0x00, 12, 34, 50});
  EXPECT_EQ(CheckCO3PReply(good.data(), good.size()), CO3PReplyCheck::kAccepted);
  std::vector<unsigned char> badSum = good;
  // The check stands next to last: 0x4B becomes 0x4A while the data stays intact.
  badSum[badSum.size() - 2] ^= 0x01;
  EXPECT_EQ(CheckCO3PReply(badSum.data(), badSum.size()), CO3PReplyCheck::kBadSum);
  std::vector<unsigned char> notExecuted = good;
  // The check byte is not recomputed, so the sum is wrong too. The expected result therefore also
  // fixes the order: byte 1 is judged before the sum.
  notExecuted[1] = 0x45;
  EXPECT_EQ(CheckCO3PReply(notExecuted.data(), notExecuted.size()), CO3PReplyCheck::kNotExecuted);
  std::vector<unsigned char> otherEnds = good;
  otherEnds.front() = 0x00;
  otherEnds.back() = 0x77;
  EXPECT_EQ(CheckCO3PReply(otherEnds.data(), otherEnds.size()), CO3PReplyCheck::kAccepted)
      << "the first and the last byte are not tested";
  EXPECT_EQ(CheckCO3PReply(good.data(), 3), CO3PReplyCheck::kTooShort);
  // The stated length would be enough for a reply, so this result depends on the pointer being
  // tested.
  EXPECT_EQ(CheckCO3PReply(nullptr, 8), CO3PReplyCheck::kTooShort);
  // Every shorter piece of the reply fails one of the checks.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_NE(CheckCO3PReply(good.data(), n), CO3PReplyCheck::kAccepted) << n << " bytes";
  }
}

// Pieces at the given times (ms) make a reply when complete; Settle at settleMs ends the quiet gap.
TEST(CO3PFramesTest, ReplyAssemblerCases) {
  // Six data bytes make a reply of ten, which is why the piece offsets below run up to 10.
  const std::vector<unsigned char> good = Reply({0x00, 12, 34, 50, 0, 0});
  std::vector<unsigned char> badSum = good;
  badSum[badSum.size() - 2] ^= 0x01;
  std::vector<unsigned char> notExecuted = good;
  notExecuted[1] = 0x45;
  std::vector<unsigned char> otherEnd = good;
  // The sum still holds, but without 0xDD the assembler does not finish at once: it takes this
  // reply after the quiet gap, and Check then accepts it.
  otherEnd.back() = 0x77;
  struct Piece {
    // Offsets are half open: {3, 10} feeds the seven bytes 3 to 9.
    std::size_t from, to;
    int64_t atMs;
  };
  struct Case {
    const char* what;
    const std::vector<unsigned char>* bytes;
    std::vector<Piece> pieces;
    int64_t completeAfterPiece;  // index of the piece that completes it, -1 for none
    int64_t settleMs;            // Settle(settleMs, false) after the pieces
    bool settled;
    // In the not-executed row this is 4, not 10: byte 1 already decided the reply, so the second
    // piece is dropped.
    std::size_t held;
    CO3PReplyCheck check;
  };
  // The rows pin the quiet gap from both sides: a block at 0 ms is still open at 499 and settled
  // at 500. With pieces 400 ms apart the gap is longer: at 1199, 799 ms after the last piece, the
  // reply is still open. Three bytes do not settle even after 10 s.
  const Case cases[] = {
      {"whole", &good, {{0, 10, 0}}, 0, 0, true, 10, CO3PReplyCheck::kAccepted},
      {"3 + 7", &good, {{0, 3, 0}, {3, 10, 100}}, 1, 100, true, 10, CO3PReplyCheck::kAccepted},
      {"byte by byte", &good,
       {{0, 1, 0}, {1, 2, 200}, {2, 3, 400}, {3, 4, 600}, {4, 5, 800}, {5, 6, 1000}, {6, 7, 1200}, {7, 8, 1400},
        {8, 9, 1600}, {9, 10, 1800}},
       9, 1800, true, 10, CO3PReplyCheck::kAccepted},
      {"not executed, known at 4 bytes", &notExecuted, {{0, 4, 0}, {4, 10, 50}}, 0, 50, true, 4,
       CO3PReplyCheck::kNotExecuted},
      {"bad sum waits for the quiet gap", &badSum, {{0, 10, 0}}, -1, 499, false, 10, CO3PReplyCheck::kBadSum},
      {"bad sum after the quiet gap", &badSum, {{0, 10, 0}}, -1, 500, true, 10, CO3PReplyCheck::kBadSum},
      {"slow pieces widen the gap", &badSum, {{0, 5, 0}, {5, 10, 400}}, -1, 1199, false, 10,
       CO3PReplyCheck::kBadSum},
      {"other end byte after the quiet gap", &otherEnd, {{0, 10, 0}}, -1, 500, true, 10, CO3PReplyCheck::kAccepted},
      {"three bytes are no reply", &good, {{0, 3, 0}}, -1, 10000, false, 3, CO3PReplyCheck::kTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CO3PReplyAssembler reply;
    reply.Start();
    int64_t completedAt = -1;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece& p = c.pieces[i];
      // Feed stands first in the condition so that it runs for later pieces too. With the operands
      // swapped, pieces after completion would not be fed, and the held count would no longer show
      // that they are dropped.
      if (reply.Feed(c.bytes->data() + p.from, p.to - p.from, p.atMs) && completedAt < 0) {
        completedAt = static_cast<int64_t>(i);
      }
    }
    EXPECT_EQ(completedAt, c.completeAfterPiece);
    // A reply that Feed has completed needs no gap: the whole reply settles at 0 ms, the time of
    // its own piece.
    EXPECT_EQ(reply.Settle(c.settleMs, false), c.settled);
    EXPECT_EQ(reply.Bytes().size(), c.held);
    EXPECT_EQ(reply.Check(), c.check);
  }
  // The end of the wait takes what is held; a new request drops it; more than a reply holds is cut.
  CO3PReplyAssembler reply;
  reply.Start();
  reply.Feed(badSum.data(), 6, 0);
  // One millisecond lies well within the quiet gap, so it is the second argument, the end of the
  // wait, that settles these six bytes.
  EXPECT_TRUE(reply.Settle(1, true));
  EXPECT_FALSE(reply.Feed(good.data(), good.size(), 2)) << "pieces after a complete reply are dropped";
  reply.Start();
  EXPECT_TRUE(reply.Bytes().empty());
  // 0x55 in byte 1 avoids the early not-executed end, and no 0xDD is present, so reaching the size
  // limit is what completes this reply.
  const std::vector<unsigned char> flood(3000, 0x55);
  EXPECT_TRUE(reply.Feed(flood.data(), flood.size(), 0));
  EXPECT_EQ(reply.Bytes().size(), kCO3PMaxReplyBytes);
}

TEST(CO3PFramesTest, DecodeTable) {
  // Bytes 3, 4, 5 hold 12, 34, 50; bytes 6, 7 are 0x08 and 0x00 (byte 2 is 0).
  const std::vector<unsigned char> reply = {0xDB, 0x55, 0x00, 12, 34, 50, 8, 0, 0x00, 0xDD};
  struct Case {
    const wchar_t* range6;
    const wchar_t* range7;
    bool decoded;
    const wchar_t* text;
  };
  // A range is first byte and count: "3.2" takes 12 and 34, joined as digit pairs to 1234, and
  // "5.1" adds 50 as the fraction. An underscore in the second range selects a bit of that number
  // instead: 1234 = 0x4D2 has bits 1, 4, 6, 7 and 10 set.
  const Case cases[] = {
      {L"3.2", L"5.1", true, L"1234.5"},     // "01234.50"
      {L"3.2", L"4_0", true, L"1"},          // word 1234, bit 4
      {L"3.2", L"0_0", true, L"0"},          // bit 0 of 1234
      {L"3.2", L"10_0", true, L"1"},         // 1234 = 0x4D2: bit 10 set
      {L"3.2", L"16_0", false, L""},         // no bit 16 in a word
      {L"3.2", L"-1_0", false, L""},
      {L"3.2", L"4", true, L"1234"},         // fraction range unusable: integer part only
      {L"", L"5.1", true, L"0.5"},           // integer range unusable: fraction only
      {L"3.2", L"9.2", true, L"1234"},       // fraction range past the reply
      {L"8.3", L"5.1", true, L"0.5"},        // integer range past the reply
      {L"9.10", L"1.0", true, L"0"},         // an empty range still counts as usable
      {L"20.1", L"30.1", false, L""},        // both unusable: no value
      {L"x", L"y", false, L""},
      {L"3.2.1", L"5.1", true, L"0.5"},      // three parts are no range
      {L"-1.2", L"5.1", true, L"0.5"},
      {L"0.10", L"", false, L""},            // the whole reply is not a usable range
      {L"8.3", L"4_0", false, L""},          // bit form whose word lies past the reply
      {L"3.2", L"4_0_1", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "param6 "
                                    << std::string(c.range6, c.range6 + wcslen(c.range6)) << " param7 "
                                    << std::string(c.range7, c.range7 + wcslen(c.range7)));
    std::wstring text;
    // The reply's check byte 0x00 does not match its sum, yet values decode: decoding does not
    // verify the reply, so a caller has to run CheckCO3PReply first.
    EXPECT_EQ(DecodeCO3PValue(reply.data(), reply.size(), c.range6, c.range7, 2, text), c.decoded);
    if (c.decoded) {
      EXPECT_EQ(text, c.text);
    }
  }
  std::wstring precise;
  // Six places give the same text as two, so trailing zeros are dropped rather than padded to the
  // precision.
  ASSERT_TRUE(DecodeCO3PValue(reply.data(), reply.size(), L"3.2", L"5.1", 6, precise));
  EXPECT_EQ(precise, L"1234.5");
  std::wstring none;
  // With length 0 even the first byte lies past the reply, although the pointer is valid.
  EXPECT_FALSE(DecodeCO3PValue(reply.data(), 0, L"0.1", L"", 2, none));
}

TEST(FCTelegramsTest, GoldenTelegrams) {
  unsigned char read[kFCLongTelegramBytes];
  BuildFCReadTelegram(1, read);
  // The second byte counts what follows it: 0x0E = 14 makes 16 bytes in all. The last byte is the
  // XOR of those before it: 02 ^ 0E ^ 01 ^ 16 ^ 4D = 56.
  EXPECT_EQ(Hex(read, sizeof read), "02 0E 01 16 4D 00 00 00 00 00 00 00 00 00 00 56");
  unsigned char write[kFCShortTelegramBytes];
  BuildFCWriteTelegram(1, 500, write);
  // 500 = 0x01F4 travels high byte first, and the XOR 02 ^ 06 ^ 01 ^ 01 ^ F4 gives F0.
  EXPECT_EQ(Hex(write, sizeof write), "02 06 01 00 00 01 F4 F0");
  unsigned char control[kFCShortTelegramBytes];
  BuildFCControlTelegram(1, 0x2000, true, control);
  EXPECT_EQ(Hex(control, sizeof control), "02 06 01 04 7C 20 00 5D");
  // The flag changes the two bytes after the address, 04 7C against 16 74, and with them the BCC;
  // 0x2000 stays in place.
  BuildFCControlTelegram(1, 0x2000, false, control);
  EXPECT_EQ(Hex(control, sizeof control), "02 06 01 16 74 20 00 47");
}

TEST(FCTelegramsTest, RepliesDecodeExactlyAndEveryTruncationIsRejected) {
  struct Case {
    const char* hex;
    bool decoded;
    int address;
    uint32_t value;
  };
  // The STX and LGE rows carry a BCC that matches their altered bytes, so each is rejected for its
  // one named fault. The 2147483648 row needs the top bit and would turn negative in a signed
  // 32-bit value. In the long telegram the value is the last four bytes before the BCC.
  const Case cases[] = {
      {"02 06 01 00 00 01 F4 F0", true, 1, 500},
      {"02 06 07 00 00 00 FF FC", true, 7, 255},
      {"02 06 07 80 00 00 00 83", true, 7, 2147483648u},
      {"02 0E 05 16 4D 00 00 00 00 00 2A 06 07 01 F4 8C", true, 5, 0x060701F4},
      {"02 06 01 00 00 01 F4 F1", false, 0, 0},  // BCC
      {"03 06 01 00 00 01 F4 F1", false, 0, 0},  // STX
      {"02 07 01 00 00 01 F4 F1", false, 0, 0},  // LGE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<unsigned char> bytes = Bytes(c.hex);
    FCReply reply;
    // A wrong verdict ends the test here, since the fields compared below mean something only
    // after a successful decode.
    ASSERT_EQ(DecodeFCTelegram(bytes.data(), bytes.size(), reply), c.decoded);
    if (!c.decoded) continue;
    EXPECT_EQ(reply.address, c.address);
    EXPECT_EQ(reply.value, c.value);
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeFCTelegram(bytes.data(), n, reply)) << n;
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0x00);
    EXPECT_FALSE(DecodeFCTelegram(longer.data(), longer.size(), reply)) << "one block, one telegram";
  }
}

TEST(FCTelegramsTest, StreamCutsTelegramsByStxAndLength) {
  const std::vector<unsigned char> a = Bytes("02 06 01 00 00 01 F4 F0");
  const std::vector<unsigned char> b = Bytes("02 0E 05 16 4D 00 00 00 00 00 2A 06 07 01 F4 8C");
  FCTelegramStream stream;
  FCReply reply;

  // Two replies in one block, after noise and a telegram with a wrong BCC.
  std::vector<unsigned char> block = Bytes("FF 02 33 02 06 01 00 00 01 F4 F1");
  // The noise holds 02 33, an STX with an impossible length. Waiting for 0x33 more bytes would
  // hold back both good telegrams, since the block has just 35 bytes, so the stream must step past
  // it at once.
  block.insert(block.end(), b.begin(), b.end());
  block.insert(block.end(), a.begin(), a.end());
  stream.Feed(block.data(), block.size());
  ASSERT_TRUE(stream.Next(reply));
  EXPECT_EQ(reply.address, 5);
  ASSERT_TRUE(stream.Next(reply));
  EXPECT_EQ(reply.address, 1);
  EXPECT_FALSE(stream.Next(reply));
  // Noise and the rejected telegram must be gone too, not just the two replies.
  EXPECT_EQ(stream.Held(), 0u);

  // A reply split at every position is put together.
  for (std::size_t cut = 1; cut < b.size(); ++cut) {
    SCOPED_TRACE(cut);
    stream.Feed(b.data(), cut);
    // The first part has to stay held after this failed call. One stream serves all cuts, so a
    // byte left over from one would disturb the next.
    EXPECT_FALSE(stream.Next(reply));
    stream.Feed(b.data() + cut, b.size() - cut);
    ASSERT_TRUE(stream.Next(reply));
    EXPECT_EQ(reply.value, 0x060701F4u);
  }
}

TEST(FCTelegramsTest, RandomBytesNeverGrowTheStreamOrBreakTheCheckers) {
  // The fixed seed repeats the same bytes on each run, so a failure can be reproduced.
  std::mt19937 random(20261217);
  FCTelegramStream stream;
  std::size_t telegrams = 0;
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 39, so empty blocks and pieces shorter than a telegram occur as well.
    std::vector<unsigned char> block(random() % 40);
    // About a quarter of the bytes are forced to STX; plain noise would seldom start a telegram
    // and hardly exercise the length and BCC tests.
    for (unsigned char& byte : block) byte = static_cast<unsigned char>(random() % 4 == 0 ? 0x02 : random());
    stream.Feed(block.data(), block.size());
    FCReply reply;
    while (stream.Next(reply)) ++telegrams;
    // Once Next has returned false, what is held can be no more than an unfinished telegram,
    // shorter than the longest one. A larger count would mean that noise piles up.
    ASSERT_LT(stream.Held(), kFCLongTelegramBytes);
    std::wstring text;
    // The results are ignored here and below: the calls just have to return for any content and
    // length. The two range pairs take the bit form and the fraction form.
    CheckCO3PReply(block.data(), block.size());
    DecodeCO3PValue(block.data(), block.size(), L"1.3", L"2_7", 2, text);
    DecodeCO3PValue(block.data(), block.size(), L"0.4", L"4.2", 2, text);
  }
  // The count is reported, not checked, because noise can form a valid telegram by chance.
  SUCCEED() << telegrams << " telegrams found in noise";
}

}  // namespace
