// IEC 104 frames: golden bytes, decoding of measured values in both forms, the stream assembler and
// the link rules (STARTDT, TESTFR, acknowledgements), plus random input through all of them.
#include "dataengine/fieldbus/iec104_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace iec104;

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Copies the bytes in host order, which matches the low-byte-first order of the protocol on a
// little-endian machine.
void PutFloat(std::vector<uint8_t>& out, float value) {
  uint8_t raw[4];
  std::memcpy(raw, &value, 4);
  out.insert(out.end(), raw, raw + 4);
}

// Information object addresses take three bytes, lowest first: 301 is 0x12D and becomes 2D 01 00.
void PutAddress(std::vector<uint8_t>& out, uint32_t address) {
  out.push_back(address & 0xFF);
  out.push_back((address >> 8) & 0xFF);
  out.push_back((address >> 16) & 0xFF);
}

// A type-13 I-frame; sequence: one address and consecutive elements.
std::vector<uint8_t> MeasuredFrame(int ns, uint8_t cause, bool sequence, uint32_t first, std::vector<float> values,
                                   int announced = -1) {
  // Twelve bytes precede the objects: start, length, four control bytes, type, qualifier, two
  // bytes of cause and originator, and the common address 1, low byte first. Length and qualifier
  // stay 0 until they are known.
  std::vector<uint8_t> f = {kStart, 0, 0, 0, 0, 0, kTypeMeasuredFloat, 0, cause, 0, 1, 0};
  WriteControlI(&f[2], ns, 0);
  // The default of -1 announces the true number of values; any other count lets a test write a
  // qualifier that disagrees with the content.
  const int count = announced >= 0 ? announced : static_cast<int>(values.size());
  // The top bit marks the sequence form and the lower seven bits hold the count, so two elements
  // in sequence give 0x82.
  f[7] = static_cast<uint8_t>((sequence ? 0x80 : 0) | count);
  for (std::size_t k = 0; k < values.size(); ++k) {
    // In sequence form just the first element carries an address, and the receiver counts on from
    // it; otherwise each value is preceded by its own.
    if (sequence) {
      if (k == 0) PutAddress(f, first);
    } else {
      PutAddress(f, first + static_cast<uint32_t>(k));
    }
    PutFloat(f, values[k]);
    // The quality byte that closes each element, making it five bytes long.
    f.push_back(0);
  }
  // Has to come last, as it counts everything after the start and length bytes. Two elements in
  // sequence make 12 + 3 + 2 * 5 = 25 bytes, so L is 23.
  f[1] = static_cast<uint8_t>(f.size() - 2);
  return f;
}

}  // namespace

TEST(Iec104Frames, GoldenInterrogationAndControlFields) {
  const auto first = BuildInterrogation(0, 0);
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.end()),
            Bytes({0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}));
  const auto next = BuildInterrogation(1, 1);
  EXPECT_EQ(next[2], 0x02);
  EXPECT_EQ(next[4], 0x02);
  // A sequence number sits one bit to the left, low byte first, because bit 0 of the first control
  // byte tells the format. 200 becomes 400 = 0x0190, sent as 90 01; 32767 becomes 0xFFFE, sent as
  // FE FF.
  const auto big = BuildInterrogation(200, 32767);
  EXPECT_EQ(big[2], 0x90);
  EXPECT_EQ(big[3], 0x01);
  EXPECT_EQ(big[4], 0xFE);
  EXPECT_EQ(big[5], 0xFF);
  // The counters are 15-bit: 32768 is 0 again.
  const auto wrapped = BuildInterrogation(32768, 32769);
  EXPECT_EQ(wrapped[2], 0x00);
  EXPECT_EQ(wrapped[3], 0x00);
  EXPECT_EQ(wrapped[4], 0x02);

  // The first control byte tells the short formats apart: 01 is an S-frame, which carries just
  // N(R), and a byte ending in binary 11, such as 07, is a U-frame whose upper bits name the
  // function.
  const auto s = BuildSFrame(200);
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), Bytes({0x68, 0x04, 0x01, 0x00, 0x90, 0x01}));
  const auto u = BuildUFrame(kStartDtAct);
  EXPECT_EQ(std::vector<uint8_t>(u.begin(), u.end()), Bytes({0x68, 0x04, 0x07, 0x00, 0x00, 0x00}));
}

TEST(Iec104Frames, ParseApciFormatsAndRejects) {
  // One Apci serves all the parses, so fields of an earlier frame may linger; each block checks
  // the format first and then the fields that belong to it.
  Apci apci;
  const auto i = BuildInterrogation(200, 5);
  ASSERT_TRUE(ParseApci(i.data(), i.size(), apci));
  EXPECT_EQ(apci.format, Format::kI);
  EXPECT_EQ(apci.sendSeq, 200);
  EXPECT_EQ(apci.receiveSeq, 5);
  const auto s = BuildSFrame(32767);
  ASSERT_TRUE(ParseApci(s.data(), s.size(), apci));
  EXPECT_EQ(apci.format, Format::kS);
  EXPECT_EQ(apci.receiveSeq, 32767);
  const auto u = BuildUFrame(kTestFrAct);
  ASSERT_TRUE(ParseApci(u.data(), u.size(), apci));
  EXPECT_EQ(apci.format, Format::kU);
  EXPECT_EQ(apci.function, kTestFrAct);

  // Each entry breaks one rule. Six bytes require L = 4, so 5 disagrees with the size; 0x0F has
  // the low bits of a U-frame but names no known function.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"too short", Bytes({0x68, 0x04, 0x01, 0x00})},
      {"bad start", Bytes({0x69, 0x04, 0x01, 0x00, 0x00, 0x00})},
      {"length disagrees", Bytes({0x68, 0x05, 0x01, 0x00, 0x00, 0x00})},
      {"unknown U function", Bytes({0x68, 0x04, 0x0F, 0x00, 0x00, 0x00})},
  };
  for (const Case& c : bad) EXPECT_FALSE(ParseApci(c.bytes.data(), c.bytes.size(), apci)) << c.what;
}

TEST(Iec104Frames, MeasuredFloatFollowsTheQualifier) {
  // Decoding appends to the list, so it is cleared between the parts; otherwise the sizes would
  // add up.
  std::vector<MeasuredValue> out;
  // Spontaneous, one address per object.
  auto spont = MeasuredFrame(0, kCauseSpontaneous, false, 100, {1.5f, -2.25f});
  DecodeMeasuredFloat(spont.data(), spont.size(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].address, 100u);
  EXPECT_FLOAT_EQ(out[0].value, 1.5f);
  EXPECT_EQ(out[1].address, 101u);
  EXPECT_FLOAT_EQ(out[1].value, -2.25f);

  // Interrogated, sequence form: L = 23 gives two elements at the first address and the next.
  out.clear();
  auto seq = MeasuredFrame(0, kCauseInterrogated, true, 300, {7.0f, 8.0f});
  EXPECT_EQ(seq[1], 23);
  DecodeMeasuredFloat(seq.data(), seq.size(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].address, 301u);
  EXPECT_FLOAT_EQ(out[1].value, 8.0f);

  // Interrogated, one address per object: each object keeps its own address.
  out.clear();
  auto perObject = MeasuredFrame(0, kCauseInterrogated, false, 500, {1.0f, 2.0f, 3.0f});
  DecodeMeasuredFloat(perObject.data(), perObject.size(), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].address, 502u);
  EXPECT_FLOAT_EQ(out[2].value, 3.0f);

  // A qualifier that announces more than the APDU holds reads only what is there.
  out.clear();
  // One object is present while the qualifier claims five; trusting the claim would read past the
  // buffer.
  auto overAnnounced = MeasuredFrame(0, kCauseSpontaneous, false, 10, {4.0f}, 5);
  DecodeMeasuredFloat(overAnnounced.data(), overAnnounced.size(), out);
  EXPECT_EQ(out.size(), 1u);

  // Other causes and types change nothing; truncated frames never read past their end.
  out.clear();
  // Cause 5 is neither spontaneous nor interrogated. The next frame has an accepted cause but
  // another type, written over byte 6, so the two filters are tested separately.
  auto other = MeasuredFrame(0, 5, false, 10, {4.0f});
  DecodeMeasuredFloat(other.data(), other.size(), out);
  auto notFloat = MeasuredFrame(0, kCauseSpontaneous, false, 10, {4.0f});
  notFloat[6] = 11;
  DecodeMeasuredFloat(notFloat.data(), notFloat.size(), out);
  EXPECT_TRUE(out.empty());
  // Cuts the 25-byte sequence frame at each length while its length byte still says 23, so the
  // decoder must go by the size it is given. The first element starts at byte 15 and takes five
  // bytes: a cut at 20 allows one value, a cut at 24 still one. The test for 15 keeps the unsigned
  // subtraction from wrapping.
  for (std::size_t cut = 0; cut < seq.size(); ++cut) {
    std::vector<uint8_t> head(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<MeasuredValue> partial;
    DecodeMeasuredFloat(head.data(), head.size(), partial);
    EXPECT_LE(partial.size(), (cut > 15 ? (cut - 15) / 5 : 0)) << cut;
  }
}

TEST(Iec104Stream, AssemblerCases) {
  const auto a = BuildInterrogation(0, 0);
  const auto b = BuildSFrame(3);
  std::vector<uint8_t> joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  std::vector<uint8_t> apdu;

  struct Case {
    const char* what;
    // An empty list stands for feeding the joined bytes one at a time.
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::size_t> sizes;  // the APDUs expected
  };
  // 0xFE announces 254 bytes, one above the limit of 253; the 3 in the next header is below the
  // four control bytes that any APDU has. In both cases the assembler must give up the false start
  // and find the 0x68 that follows.
  std::vector<uint8_t> overLong = {0x68, 0xFE, 0x01};
  std::vector<uint8_t> tooShort = {0x68, 0x03, 0x00};
  const Case cases[] = {
      {"joined", {joined}, {16, 6}},
      {"split", {std::vector<uint8_t>(joined.begin(), joined.begin() + 7), std::vector<uint8_t>(joined.begin() + 7, joined.end())},
       {16, 6}},
      {"byte by byte", {}, {16, 6}},
      {"bad start", {Bytes({0x00, 0x16, 0x99}), joined}, {16, 6}},
      {"over-long length", {overLong, joined}, {16, 6}},
      {"too short length", {tooShort, joined}, {16, 6}},
  };
  for (const Case& c : cases) {
    StreamAssembler stream;
    std::vector<std::size_t> got;
    // Next is repeated until it returns false, because one block can complete several APDUs.
    auto drain = [&] {
      while (stream.Next(apdu)) got.push_back(apdu.size());
    };
    if (c.blocks.empty()) {
      for (uint8_t byte : joined) {
        stream.Append(&byte, 1);
        drain();
      }
    } else {
      for (const auto& block : c.blocks) {
        stream.Append(block.data(), block.size());
        drain();
      }
    }
    EXPECT_EQ(got, c.sizes) << c.what;
    // Nothing may be left over: remains of a false start would otherwise sit in front of the next
    // frame.
    EXPECT_EQ(stream.Pending(), 0u) << c.what;
  }
}

TEST(Iec104Link, StartTestAndAcknowledgeRules) {
  LinkTiming timing;
  // With w = 8 the eighth unacknowledged I-frame forces an S-frame; t2 is the longest that a
  // smaller number may wait for one.
  timing.w = 8;
  timing.t1Ms = 1000;
  timing.t2Ms = 500;
  Iec104Link link(timing);
  Iec104Link::Frames out;
  std::vector<MeasuredValue> values;
  bool interrogate = false;

  link.OnConnected(0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Bytes({0x68, 0x04, 0x07, 0x00, 0x00, 0x00}));
  out.clear();

  const auto testAct = BuildUFrame(kTestFrAct);
  // A TESTFR act is answered at once with the con (0x83), even before STARTDT is confirmed, and
  // does not ask for an interrogation.
  link.OnApdu(testAct.data(), testAct.size(), 10, out, &values, interrogate);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Bytes({0x68, 0x04, 0x83, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(interrogate);
  out.clear();

  const auto con = BuildUFrame(kStartDtCon);
  // The confirmation sends nothing by itself. It raises the flag, and the caller then fetches the
  // frame with Interrogation and reports the sending through CommitSend, after which N(S) stands
  // at 1.
  link.OnApdu(con.data(), con.size(), 20, out, &values, interrogate);
  EXPECT_TRUE(interrogate);
  EXPECT_TRUE(out.empty());
  const auto gi = link.Interrogation();
  EXPECT_EQ(gi[2], 0x00);
  link.CommitSend(20);
  EXPECT_EQ(link.SendSeq(), 1);

  // Seven I-frames: no acknowledgement yet; the eighth brings the S-frame with N(R) = 8.
  for (int i = 0; i < 8; ++i) {
    auto frame = MeasuredFrame(i, kCauseInterrogated, true, 1, {1.0f});
    EXPECT_TRUE(link.OnApdu(frame.data(), frame.size(), 30, out, &values, interrogate));
    if (i < 7) {
      EXPECT_TRUE(out.empty()) << i;
    }
  }
  ASSERT_EQ(out.size(), 1u);
  // N(R) names the next frame expected: after numbers 0 to 7 it is 8, shifted left to 0x10.
  EXPECT_EQ(out[0], Bytes({0x68, 0x04, 0x01, 0x00, 0x10, 0x00}));
  EXPECT_EQ(values.size(), 8u);
  out.clear();

  // One more, then t2 passes: acknowledged by the timer. A 6-byte frame is no I-frame.
  auto frame = MeasuredFrame(8, kCauseSpontaneous, false, 1, {1.0f});
  link.OnApdu(frame.data(), frame.size(), 100, out, &values, interrogate);
  // The ninth I-frame came at 100, so t2 = 500 ends at 600: nothing at 599, the S-frame with N(R)
  // = 9 (0x12) at 600.
  link.OnTick(599, out, interrogate);
  EXPECT_TRUE(out.empty());
  link.OnTick(600, out, interrogate);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Bytes({0x68, 0x04, 0x01, 0x00, 0x12, 0x00}));
  const auto s = BuildSFrame(0);
  // OnApdu returned true for the I-frames above and returns false for this S-frame, which also
  // leaves the receive counter at 9.
  EXPECT_FALSE(link.OnApdu(s.data(), s.size(), 700, out, &values, interrogate));
  EXPECT_EQ(link.ReceiveSeq(), 9);
}

TEST(Iec104Link, InterrogatesAfterT1WithoutConfirmation) {
  LinkTiming timing;
  timing.t1Ms = 1000;
  Iec104Link link(timing);
  Iec104Link::Frames out;
  bool interrogate = false;
  // The clock starts at 5000 to show that t1 runs from the connection and not from zero: 5999 is
  // too early, 6000 is due.
  link.OnConnected(5000, out);
  link.OnTick(5999, out, interrogate);
  EXPECT_FALSE(interrogate);
  link.OnTick(6000, out, interrogate);
  EXPECT_TRUE(interrogate);
  // The link raises the flag but does not lower it here; without this reset a second request could
  // not be told from the first.
  interrogate = false;
  link.OnTick(9000, out, interrogate);
  EXPECT_FALSE(interrogate);  // once only
}

// The link's next due time is the first moment at which its tick has anything to do: a frame to
// send, an interrogation, or a link newly run out. Only a link that has run out may have none.
void ExpectNextDueIsTheFirstAction(const Iec104Link& link, int64_t nowMs) {
  const int64_t due = link.NextDueMs(nowMs);
  if (due == Iec104Link::kNoTimer) {
    EXPECT_TRUE(link.Expired(nowMs)) << "no timer at " << nowMs;
    return;
  }
  ASSERT_GE(due, nowMs);
  const auto acts = [&](int64_t atMs) {
    // Each probe ticks a copy, since OnTick changes timers and counters. The link under test stays
    // as it was, and both probes start from the same state.
    Iec104Link copy = link;
    Iec104Link::Frames out;
    bool interrogate = false;
    const bool expired = copy.OnTick(atMs, out, interrogate);
    // An expiry counts as an action just when it is new; a link that had already run out reports
    // it at any time.
    return !out.empty() || interrogate || (expired && !link.Expired(nowMs));
  };
  // A due time equal to now means that work is already waiting, so there is no earlier moment to
  // probe.
  if (due > nowMs) {
    EXPECT_FALSE(acts(due - 1)) << "due " << due << " at " << nowMs;
  }
  EXPECT_TRUE(acts(due)) << "due " << due << " at " << nowMs;
}

// Supervision of the link with t1 = 1 s and t3 = 2 s: each case is a list of steps, and the link
// must be dead (or not) after its last one.
TEST(Iec104Link, SupervisionCases) {
  enum class Step { kTick, kSendInterrogation, kReceiveS, kReceiveI, kReceiveTestCon, kReceiveStartCon };
  struct Event {
    Step step;
    int64_t atMs;
    int receiveSeq = 0;  // N(R) of a received S- or I-frame
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    // Looked for in the output of ticks, the step in which the idle timer acts.
    bool testSent;  // a TESTFR act went out
    bool expired;
  };
  // t3 runs from the last frame received: confirmation at 10 makes the test due at 2010, and its
  // answer by 3010. An interrogation sent at 100 must be acknowledged before 1100. With two
  // outstanding, sent at 100 and 200, the acknowledgement at 800 restarts the wait for the newer
  // one, so 1700 is still alive; counted from 200 it would have died at 1200. In the last case t3,
  // running since the connection at 0, ends at 2000 together with t1, so a test goes out in the
  // tick that finds the link dead.
  const Case cases[] = {
      {"idle below t3: no test", {{Step::kReceiveStartCon, 10}, {Step::kTick, 2009}}, false, false},
      {"idle for t3: test sent", {{Step::kReceiveStartCon, 10}, {Step::kTick, 2010}, {Step::kTick, 3009}}, true, false},
      {"test unanswered for t1: dead",
       {{Step::kReceiveStartCon, 10}, {Step::kTick, 2010}, {Step::kTick, 3010}}, true, true},
      {"test answered: alive",
       {{Step::kReceiveStartCon, 10}, {Step::kTick, 2010}, {Step::kReceiveTestCon, 2500}, {Step::kTick, 4000}}, true,
       false},
      {"received frames keep t3 away",
       {{Step::kReceiveStartCon, 10}, {Step::kReceiveI, 1500}, {Step::kReceiveI, 3000}, {Step::kTick, 4999}}, false,
       false},
      {"interrogation unacknowledged for t1: dead",
       {{Step::kReceiveStartCon, 10}, {Step::kSendInterrogation, 100}, {Step::kTick, 1099}, {Step::kTick, 1100}},
       false, true},
      {"interrogation acknowledged by an S-frame",
       {{Step::kReceiveStartCon, 10}, {Step::kSendInterrogation, 100}, {Step::kReceiveS, 900, 1}, {Step::kTick, 1500}},
       false, false},
      {"interrogation acknowledged by an I-frame",
       {{Step::kReceiveStartCon, 10}, {Step::kSendInterrogation, 100}, {Step::kReceiveI, 900, 1}, {Step::kTick, 1500}},
       false, false},
      {"an N(R) beyond what was sent acknowledges nothing",
       {{Step::kReceiveStartCon, 10}, {Step::kSendInterrogation, 100}, {Step::kReceiveS, 900, 5}, {Step::kTick, 1100}},
       false, true},
      {"the older of two is acknowledged, the newer waits from then",
       {{Step::kReceiveStartCon, 10},
        {Step::kSendInterrogation, 100},
        {Step::kSendInterrogation, 200},
        {Step::kReceiveS, 800, 1},
        {Step::kTick, 1700}},
       false, false},
      {"STARTDT unconfirmed: the interrogation after t1 is supervised in turn",
       {{Step::kTick, 1000}, {Step::kSendInterrogation, 1000}, {Step::kTick, 1999}, {Step::kTick, 2000}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkTiming timing;
    timing.t1Ms = 1000;
    timing.t3Ms = 2000;
    Iec104Link link(timing);
    Iec104Link::Frames out;
    std::vector<MeasuredValue> values;
    bool interrogate = false;
    bool testSent = false;
    bool expired = false;
    int ns = 0;
    link.OnConnected(0, out);
    for (const Event& e : c.events) {
      // Drops the frames of the step before, including the STARTDT act from OnConnected, so that a
      // tick is judged by its own output.
      out.clear();
      switch (e.step) {
        case Step::kTick:
          expired = link.OnTick(e.atMs, out, interrogate);
          for (const auto& frame : out) testSent = testSent || frame == Bytes({0x68, 0x04, 0x43, 0x00, 0x00, 0x00});
          break;
        case Step::kSendInterrogation:
          link.Interrogation();
          // The time passed here starts t1 for the interrogation; building the frame alone would
          // leave nothing to supervise.
          link.CommitSend(e.atMs);
          break;
        case Step::kReceiveS: {
          const auto frame = BuildSFrame(e.receiveSeq);
          link.OnApdu(frame.data(), frame.size(), e.atMs, out, &values, interrogate);
          break;
        }
        case Step::kReceiveI: {
          auto frame = MeasuredFrame(ns++, kCauseSpontaneous, false, 1, {1.0f});
          // MeasuredFrame writes N(R) = 0, so the control field is written again with the
          // acknowledgement of this step. ns has already moved on, hence ns - 1 for the same N(S).
          WriteControlI(&frame[2], ns - 1, e.receiveSeq);
          link.OnApdu(frame.data(), frame.size(), e.atMs, out, &values, interrogate);
          break;
        }
        case Step::kReceiveTestCon:
        case Step::kReceiveStartCon: {
          const auto frame = BuildUFrame(e.step == Step::kReceiveTestCon ? kTestFrCon : kStartDtCon);
          link.OnApdu(frame.data(), frame.size(), e.atMs, out, &values, interrogate);
          break;
        }
      }
      // Checked after each step and not just at the end, so the due time is compared with the real
      // behaviour in every state that the cases pass through.
      ExpectNextDueIsTheFirstAction(link, e.atMs);
    }
    EXPECT_EQ(testSent, c.testSent);
    EXPECT_EQ(expired, c.expired);
    // Each case ends with a tick, so the result of that OnTick and a separate query for the same
    // moment must agree.
    EXPECT_EQ(link.Expired(c.events.back().atMs), c.expired);
  }
}

TEST(Iec104Stream, RandomInputStaysBounded) {
  // A fixed seed repeats the same input on each run, so a failure can be reproduced.
  std::mt19937 rng(104);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(1, 300);
  Iec104Link link;
  StreamAssembler stream;
  Iec104Link::Frames out;
  std::vector<MeasuredValue> values;
  std::vector<uint8_t> apdu;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> block(static_cast<std::size_t>(len(rng)));
    // In every third round about one byte in six (40 of 256) is replaced by the start byte. Purely
    // random data would seldom hold a plausible header, and the paths behind it would hardly be
    // reached.
    for (auto& b : block) b = static_cast<uint8_t>(round % 3 == 0 && byte(rng) < 40 ? kStart : byte(rng));
    stream.Append(block.data(), block.size());
    while (stream.Next(apdu)) {
      // The limits follow from the length byte: 4 to 253, plus the start and length bytes
      // themselves.
      ASSERT_GE(apdu.size(), 6u);
      ASSERT_LE(apdu.size(), 255u);
      bool interrogate = false;
      values.clear();
      out.clear();
      // The round number serves as the clock, so time moves forward. The link was never connected,
      // and frames that arrive in that state must be survived as well.
      link.OnApdu(apdu.data(), apdu.size(), round, out, &values, interrogate);
      // A seven-bit count cannot announce more than 127 objects; the frame size is the tighter
      // limit, with (255 - 15) / 5 = 48 elements in sequence form.
      ASSERT_LE(values.size(), 127u);
    }
    // After draining, no more than one incomplete APDU may remain, although a block can bring 300
    // bytes; a larger rest would mean that the buffer grows with bad input.
    ASSERT_LE(stream.Pending(), 255u);
  }
}
