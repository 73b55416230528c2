// Packages, frames and sub-frames of the DTU link: their bytes, the chunking and numbering rules,
// the classification of the centre's frames and the refusal of every truncated or oversized one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dataengine/remote/dtu_modem_codec.h"
#include "dataengine/remote/dtu_package.h"
#include "dataengine/remote/dtu_server_frames.h"

namespace {

// The shifts put the low byte first, so Le32(0x01020304) gives the bytes 04 03 02 01. The braces
// build the string from four separate characters, which keeps zero bytes: Le32(7) is 07 00 00 00
// with size 4, where a plain C string would end after the first byte.
std::string Le32(uint32_t value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
}

// A text of n characters 'x' with ";" at the given positions.
std::string TextWithSemicolons(std::size_t n, const std::vector<std::size_t>& positions) {
  std::string text(n, 'x');
  // Positions count from 0 and must be below n, because operator[] does no range check.
  // TextWithSemicolons(901, {900}) therefore sets the very last character.
  for (std::size_t p : positions) text[p] = ';';
  return text;
}

// Comparing sizes instead of whole chunks keeps a failure message short; the caller joins the
// chunks again to check their contents.
std::vector<std::size_t> Sizes(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> sizes;
  for (const auto& chunk : chunks) sizes.push_back(chunk.size());
  return sizes;
}

// The cases pin down a search window of positions 900 to 1019 within what is left of the text. The
// first ';' found there ends the chunk and belongs to it: with ';' at 499 and 999 the one at 499
// is too early, so the cut falls after 999 and the chunk has 1000 characters. Without a hit the
// chunk takes 1021 characters, so 2500 becomes 1021, 1021 and 458.
TEST(DtuPackageTest, ChunkingCutsAfterTheFirstSemicolonOfTheWindow) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"empty text gives no chunk", "", {}},
      {"900 characters are one chunk", std::string(900, 'x'), {900}},
      {"901 with ';' at 900 is one chunk", TextWithSemicolons(901, {900}), {901}},
      {"2000 with ';' at 499, 999, 1999", TextWithSemicolons(2000, {499, 999, 1999}), {1000, 1000}},
      {"';' only before the window: cut at 1021", TextWithSemicolons(2500, {10, 899}), {1021, 1021, 458}},
      {"rest ends inside the window without ';'", std::string(1010, 'x'), {1010}},
      {"';' at the window's last position", TextWithSemicolons(1500, {1019}), {1020, 480}},
      {"';' just past the window", TextWithSemicolons(1500, {1020}), {1021, 479}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> chunks;
    dtu::BuildPackage(c.text, chunks);
    EXPECT_EQ(Sizes(chunks), c.sizes);
    // The sizes alone would not show a lost, doubled or reordered character, so the chunks put
    // back together must equal the input.
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, c.text);
  }
  // A caller that reuses its vector has to clear it first, because BuildPackage leaves the earlier
  // entries in place.
  std::vector<std::string> chunks{"kept"};
  dtu::BuildPackage("ab;", chunks);
  EXPECT_EQ(chunks, (std::vector<std::string>{"kept", "ab;"})) << "chunks are appended";
}

// The default limits allow a chunk of 1021 characters, which already exceeds the 1018 that pass on
// a modem frame before the package text is added. LimitsForOverhead therefore has to shorten the
// chunks by the text that RealTimePackage puts around them.
TEST(DtuPackageTest, ModemLimitsKeepEveryRealTimePackageWithinItsFrame) {
  const dtu::ChunkLimits limits = dtu::LimitsForOverhead(dtu::RealTimeOverhead());
  for (const std::string& text : {std::string(5000, 'x'), TextWithSemicolons(5000, {1000, 1015, 2100, 3017})}) {
    std::vector<std::string> chunks;
    dtu::BuildPackage(text, chunks, limits);
    // This keeps the loop below from passing on an empty or barely split list; both texts have
    // 5000 characters and must give at least five chunks.
    ASSERT_GT(chunks.size(), 4u);
    for (const auto& chunk : chunks) {
      // Base 1000 and index 1001 are the highest numbers that the numbering reaches, so they have
      // the most digits and make the package as long as it can get for this chunk.
      const std::string package = dtu::RealTimePackage("2024-03-05 07:08:09", chunk, 1000, 1001);
      EXPECT_LE(package.size(), dtu::kModemTextLimit);
    }
  }
}

TEST(DtuPackageTest, TextPackagesHaveTheirBytes) {
  const std::string t = "2024-03-05 07:08:09";
  EXPECT_EQ(dtu::RealTimePackage(t, "1,a,2;", 3, 17),
            "pdp:time:2024-03-05 07:08:09;1,a,2;0,DTU_P_BASE,3;0,DTU_P_INDEX,17;");
  // An empty chunk with the widest numbers leaves just the overhead: 29 characters for
  // "pdp:time:", the time and its ';', 18 for the base entry and 19 for the index entry, 66 in
  // all. If the package text changes, RealTimeOverhead has to change with it, or the chunk limits
  // are wrong.
  EXPECT_EQ(dtu::RealTimePackage(t, "", 1000, 1001).size(), dtu::RealTimeOverhead());
  EXPECT_EQ(dtu::TimedPackage("wdp:time:", t, "w;"), "wdp:time:2024-03-05 07:08:09;w;");
  EXPECT_EQ(dtu::CmdStatePackage(t, -1, 7, "done"), "ack:time:2024-03-05 07:08:09;-1,7,done;");
  // The time appears twice: once in the head that the timed packages share and once as the body of
  // the heartbeat.
  EXPECT_EQ(dtu::HeartBeatPackage(t), "hba:time:2024-03-05 07:08:09;2024-03-05 07:08:09;");
  EXPECT_EQ(dtu::LogPackage(t, "x"), "log:time:2024-03-05 07:08:09;x");
  EXPECT_EQ(dtu::RegistrationPackage("site"), "reg:site;");
  EXPECT_EQ(dtu::UpdateAckPackage(-2, "ok"), "fdp:4|-2|ok;");

  // Finish can be called before the summary is complete, and later calls of Add still count. With
  // no values the text ends after the number 4; with values they are joined by commas and closed
  // by one more ';'.
  dtu::CSummary summary(t, 4);
  EXPECT_EQ(summary.Finish(), "cfg:time:2024-03-05 07:08:09;4;");
  summary.Add(1000);
  summary.Add("x");
  EXPECT_EQ(summary.Finish(), "cfg:time:2024-03-05 07:08:09;4;1000,x;");
  EXPECT_EQ(summary.Count(), 2);
}

TEST(DtuPackageTest, WrappedFramesAreCutToTheTransportLimit) {
  // The flag starts as true so that the first check proves WrapFrame clears it, rather than
  // leaving the caller's value in place.
  bool cut = true;
  EXPECT_EQ(dtu::WrapFrame("reg:a;", dtu::kModemTextLimit, cut), "reg:a;;\n");
  EXPECT_FALSE(cut);
  // The text is shortened before ";\n" is added, so even a cut frame keeps its ending: 1018
  // characters plus 2 make 1020 bytes. A text of exactly 1018 is the longest that passes uncut,
  // and it resets the flag left by the longer one.
  const std::string modem = dtu::WrapFrame(std::string(1500, 'm'), dtu::kModemTextLimit, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(modem, std::string(1018, 'm') + ";\n");
  EXPECT_EQ(dtu::WrapFrame(std::string(1018, 'm'), dtu::kModemTextLimit, cut).size(), 1020u);
  EXPECT_FALSE(cut);
  // The same rule applies on TCP with a larger limit: 5000 characters are cut to 4048, and the
  // whole frame has 4050 bytes.
  const std::string tcp = dtu::WrapFrame(std::string(5000, 't'), dtu::kTcpTextLimit, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(tcp, std::string(4048, 't') + ";\n");
}

// One base covers the indexes 0 to 1001, with 1001 still in use. The step after it sets the index
// to 0 and moves the base on, from 1 to 2 or from 1000 back to 1, so the base does not become 0.
TEST(DtuPackageTest, NumberingRunsIndexToTheLastThenTheNextBase) {
  dtu::Numbering n;
  EXPECT_EQ(n.base, 1);
  EXPECT_EQ(n.index, 0);
  n.index = 1000;
  n.Advance();
  EXPECT_EQ(n.index, 1001);
  EXPECT_EQ(n.base, 1);
  n.Advance();
  EXPECT_EQ(n.index, 0);
  EXPECT_EQ(n.base, 2);
  n.base = 1000;
  n.index = 1001;
  n.Advance();
  EXPECT_EQ(n.base, 1) << "after base 1000 the base returns to 1";
  EXPECT_EQ(n.index, 0);
}

TEST(DtuPackageTest, FileFramesHaveTheirBytes) {
  EXPECT_EQ(dtu::FileEmptyRequest("fdp"), "fdp:3;");
  EXPECT_EQ(dtu::FileStartFrame("fdp", "a.txt"), "fdp:0|a.txt;");
  EXPECT_EQ(dtu::FileStartFrame("frp", "r.dat", 12), "frp:0|r.dat;12;");
  const std::string block = dtu::FileBlockFrame("fdp", 1, "abc");
  // The second number is 4 for three data bytes because it also counts the ';' behind them. An
  // empty block therefore carries 1, not 0.
  EXPECT_EQ(block, "fdp:2|" + Le32(1) + "|" + Le32(4) + "|abc;");
  bool cut = false;
  // The 19 bytes are "fdp:2|" with 6, two numbers of 4, two '|', the closing ';' and the ";\n" of
  // WrapFrame: 6 + 8 + 2 + 1 + 2.
  EXPECT_EQ(dtu::WrapFrame(block, dtu::kTcpTextLimit, cut).size(), 3u + 19u) << "a block frame is data + 19 bytes";
  EXPECT_EQ(dtu::FileBlockFrame("fdp", 2, ""), "fdp:2|" + Le32(2) + "|" + Le32(1) + "|;") << "empty last block";
  const std::string end = dtu::FileEndFrame("fdp", 3, 0);
  EXPECT_EQ(end, "fdp:1|" + Le32(3) + "|" + Le32(0) + ";");
  // An end frame has a fixed size of 18 bytes: 6 for the head, 4 + 1 + 4 for the numbers and their
  // '|', 1 for ';' and 2 for the wrapping.
  EXPECT_EQ(dtu::WrapFrame(end, dtu::kTcpTextLimit, cut).size(), 18u);
  EXPECT_EQ(dtu::FileEndFrame("fhp", 2, 5, {60, 61}), "fhp:1|" + Le32(2) + "|" + Le32(5) + ";60,61;");
  // The number starts at offset 6, behind "frp:2|". Four different byte values make a wrong byte
  // order visible, which a small number such as 1 would show less clearly.
  EXPECT_EQ(dtu::FileBlockFrame("frp", 0x01020304, "").substr(6, 4), "\x04\x03\x02\x01");
  // The top byte 0x81 has its high bit set, so the result lies above the range of a signed 32-bit
  // integer. It must come back as 0x81020304 without sign extension of any byte.
  const unsigned char le[] = {0x04, 0x03, 0x02, 0x81};
  EXPECT_EQ(dtu::BufferToInt(le), 0x81020304u);

  // Both kinds of slash separate folders whatever the platform, and the last one counts even in a
  // mixed path: "dir\sub/c" gives "c".
  EXPECT_EQ(dtu::FileNameOfPath("C:\\data\\a.txt"), "a.txt");
  EXPECT_EQ(dtu::FileNameOfPath("/var/data/b.gz"), "b.gz");
  EXPECT_EQ(dtu::FileNameOfPath("dir\\sub/c"), "c");
  EXPECT_EQ(dtu::FileNameOfPath("plain"), "plain");
}

// The frame must end in ";;\n"; those three characters are removed, and the 13-character head
// decides the kind. A ';' before the ending stays in the body, so "DTUServerCmd:a|b;;;\n" gives
// "a|b;". A proper ending with an unfamiliar head, or with nothing behind the head, is kUnknown,
// while a missing or incomplete ending is kInvalid.
TEST(DtuServerFrameTest, FramesAreClassifiedByTheirKind) {
  struct Case {
    std::string frame;
    dtu::ServerFrameKind kind;
    std::string body;
  };
  const Case cases[] = {
      {"DTUServerCmd:a|b;;;\n", dtu::ServerFrameKind::kCommand, "a|b;"},
      {"DTUWriteTime:2024-03-05 07:08:09;;\n", dtu::ServerFrameKind::kWriteTime, "2024-03-05 07:08:09"},
      {"DTUServerFup:4;;\n", dtu::ServerFrameKind::kUpdateFile, "4"},
      {"DTUServerFrl:0|x.zip;;;\n", dtu::ServerFrameKind::kLostFile, "0|x.zip;"},
      {"DTUServerXyz:abc;;\n", dtu::ServerFrameKind::kUnknown, ""},
      {"DTUServerCmd:;;\n", dtu::ServerFrameKind::kUnknown, ""},  // only 13 characters remain
      {";;\n", dtu::ServerFrameKind::kInvalid, ""},
      {"DTUServerCmd:a|b;;", dtu::ServerFrameKind::kInvalid, ""},
      {"DTUServerCmd:a|b\n", dtu::ServerFrameKind::kInvalid, ""},
      {"", dtu::ServerFrameKind::kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const dtu::ServerFrame frame = dtu::ClassifyServerFrame(c.frame);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.body, c.body);
  }
  // An oversized frame is cut to the text limit, so later steps can rely on an upper bound for its
  // size.
  const dtu::ServerFrame big = dtu::ClassifyServerFrame("DTUServerCmd:" + std::string(5000, 'c') + ";;\n");
  EXPECT_EQ(big.text.size(), dtu::kMaxFrameText);
}

// The split happens after ";;\n" and nowhere else. A line feed alone, or one behind a single ';',
// stays inside its record, and an unfinished rest is returned as the last record.
TEST(DtuServerFrameTest, TheStreamIsSplitAfterEveryFrameEnd) {
  EXPECT_EQ(dtu::SplitFrames("A;;\nB;;\nC"), (std::vector<std::string>{"A;;\n", "B;;\n", "C"}));
  EXPECT_EQ(dtu::SplitFrames("line\n"), (std::vector<std::string>{"line\n"}));
  EXPECT_EQ(dtu::SplitFrames(";\n;;\n"), (std::vector<std::string>{";\n;;\n"}));
  EXPECT_TRUE(dtu::SplitFrames("").empty());
  // The 5000 characters exceed the record limit, so the first record is cut. The next one still
  // starts behind the frame end, not at the point of the cut.
  const auto records = dtu::SplitFrames(std::string(5000, 'r') + ";;\nx");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size(), dtu::kMaxRecordBytes);
  EXPECT_EQ(records[1], "x");
}

// The blocks cut the first frame inside its text and again inside its ending, between ";;" and the
// line feed. The assembler has to keep the rest between calls and search for the ending across the
// border of two blocks.
TEST(DtuServerFrameTest, TheAssemblerHandsOverEveryCompleteFrame) {
  dtu::CFrameAssembler assembler;
  EXPECT_TRUE(assembler.Feed("DTUServerCmd:a|").empty());
  EXPECT_TRUE(assembler.Feed("b;;").empty());
  EXPECT_EQ(assembler.Feed("\nDTUWri"), (std::vector<std::string>{"DTUServerCmd:a|b;;\n"}));
  EXPECT_EQ(assembler.Feed("teTime:x;;\nDTUServerCmd:c;;\nrest"),
            (std::vector<std::string>{"DTUWriteTime:x;;\n", "DTUServerCmd:c;;\n"}));
  EXPECT_EQ(assembler.Pending(), 4u);
  // A rest that would pass the buffer is dropped before the block is added.
  assembler.Feed(std::string(4000, 'a'));
  // The pending bytes now number 4 + 4000 + 4000 = 8004, which still fits, so nothing is dropped
  // yet.
  assembler.Feed(std::string(4000, 'b'));
  EXPECT_EQ(assembler.Dropped(), 0u);
  // This block has 14 + 200 + 3 = 217 bytes, and 8004 + 217 would pass the buffer. The old rest
  // goes as a whole and is added to Dropped, so the new frame comes out alone instead of being
  // glued to the stale bytes.
  EXPECT_EQ(assembler.Feed("DTUServerCmd:z" + std::string(200, 'z') + ";;\n").size(), 1u);
  EXPECT_EQ(assembler.Dropped(), 8004u);
  EXPECT_EQ(assembler.Pending(), 0u);
}

// The row ends at the first ';', so "tail" is ignored and a leading ';' gives an empty row. Since
// empty fields vanish, the position of a field in the row does not tell its position in the text.
TEST(DtuServerFrameTest, CommandRowsDropEmptyFields) {
  EXPECT_EQ(dtu::CommandRow("a||b;tail"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dtu::CommandRow("|x|"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(dtu::CommandRow(";a|b").empty());
}

// The name is what follows the last slash of either kind, and the checks apply to that part:
// "../x" becomes "x", while "dir/.." and "dir/" are refused for ending in ".." and in nothing.
// Control characters are refused as well. The longest accepted name has 255 bytes.
TEST(DtuServerFrameTest, ReceivedNamesKeepTheirLastPartOrAreRefused) {
  struct Case {
    std::string raw;
    bool ok;
    std::string name;
  };
  const Case cases[] = {
      {"update.zip", true, "update.zip"},
      {"../x", true, "x"},
      {"/x", true, "x"},
      {"C:\\x", true, "x"},
      {"a/b\\c.zip", true, "c.zip"},
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"dir/..", false, ""},
      {"dir/", false, ""},
      {"a\x01.zip", false, ""},
      {std::string(255, 'n'), true, std::string(255, 'n')},
      {std::string(256, 'n'), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string name, reason;
    EXPECT_EQ(dtu::CheckReceivedName(c.raw, name, reason), c.ok);
    if (c.ok) {
      // The name is compared for accepted input alone; a refusal is judged by its non-empty
      // reason, and its name is left unchecked.
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_FALSE(reason.empty());
    }
  }
}

TEST(DtuServerFrameTest, UpdateSubFramesAreReadAndCheckedAgainstTheirBytes) {
  dtu::SubFrame start = dtu::ParseUpdateSubFrame("0|core.zip|3;");
  EXPECT_EQ(start.kind, dtu::SubFrameKind::kStart);
  EXPECT_EQ(start.name, "core.zip");
  EXPECT_EQ(start.count, 3);
  // A count of 1001 is accepted, and the ';' at the end is optional. A start without any count
  // reports no name, while a count that is too high or not a number refuses the sub-frame.
  EXPECT_EQ(dtu::ParseUpdateSubFrame("0|core.zip|1001").count, 1001);
  EXPECT_FALSE(dtu::ParseUpdateSubFrame("0|core.zip").hasName);
  EXPECT_EQ(dtu::ParseUpdateSubFrame("0|core.zip|5000;").kind, dtu::SubFrameKind::kRefused);
  EXPECT_EQ(dtu::ParseUpdateSubFrame("0|core.zip|x;").kind, dtu::SubFrameKind::kRefused);
  EXPECT_EQ(dtu::ParseUpdateSubFrame("0|..|2;").kind, dtu::SubFrameKind::kRefused);

  const std::string package = "2|" + Le32(7) + "|" + Le32(3) + "|abc";
  dtu::SubFrame p = dtu::ParseUpdateSubFrame(package);
  EXPECT_EQ(p.kind, dtu::SubFrameKind::kPackage);
  EXPECT_EQ(p.number, 7);
  EXPECT_EQ(p.data, "abc");
  // Each proper prefix of the 15 bytes must be refused, whether it ends in a number, at a '|' or
  // within the data that the length promises. The loop starts at 1 because empty input counts as
  // kOther.
  for (std::size_t n = 1; n < package.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(dtu::ParseUpdateSubFrame(package.substr(0, n)).kind, dtu::SubFrameKind::kRefused);
  }
  // The length and data agree here, so the refusal comes from the package number: 1000 is the
  // highest one accepted.
  EXPECT_EQ(dtu::ParseUpdateSubFrame("2|" + Le32(1001) + "|" + Le32(0) + "|").kind, dtu::SubFrameKind::kRefused);
  // Read as a signed number this would be -1, which an upper bound alone would let through.
  EXPECT_EQ(dtu::ParseUpdateSubFrame("2|" + Le32(0xFFFFFFFF) + "|" + Le32(0) + "|").kind,
            dtu::SubFrameKind::kRefused);
  // All 9999 bytes are present, so this shows that the length has a bound of its own besides the
  // comparison with the bytes that follow.
  EXPECT_EQ(dtu::ParseUpdateSubFrame("2|" + Le32(1) + "|" + Le32(9999) + "|" + std::string(9999, 'd')).kind,
            dtu::SubFrameKind::kRefused);
  // The highest number together with 4096 data bytes still passes, which guards against limits
  // that are one too strict.
  EXPECT_EQ(dtu::ParseUpdateSubFrame("2|" + Le32(1000) + "|" + Le32(4096) + "|" + std::string(4096, 'd')).kind,
            dtu::SubFrameKind::kPackage);

  const std::string end = "1|" + Le32(3) + "|" + Le32(20);
  dtu::SubFrame e = dtu::ParseUpdateSubFrame(end);
  EXPECT_EQ(e.kind, dtu::SubFrameKind::kEnd);
  EXPECT_EQ(e.count, 3);
  EXPECT_EQ(e.length, 20u);
  // The end sub-frame has 11 bytes: "1|", the count, '|' and the length. Cutting off even one byte
  // of the length must refuse it instead of giving a smaller value.
  for (std::size_t n = 1; n < end.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(dtu::ParseUpdateSubFrame(end.substr(0, n)).kind, dtu::SubFrameKind::kRefused);
  }
  EXPECT_EQ(dtu::ParseUpdateSubFrame("1|" + Le32(5000) + "|" + Le32(1)).kind, dtu::SubFrameKind::kRefused);
  EXPECT_EQ(dtu::ParseUpdateSubFrame("1|" + Le32(2) + "|" + Le32(9999)).kind, dtu::SubFrameKind::kRefused);
  EXPECT_EQ(dtu::ParseUpdateSubFrame("4").kind, dtu::SubFrameKind::kCheck);
  EXPECT_EQ(dtu::ParseUpdateSubFrame("9|x").kind, dtu::SubFrameKind::kOther);
  EXPECT_EQ(dtu::ParseUpdateSubFrame("").kind, dtu::SubFrameKind::kOther);
}

// Unlike an update start, this form has no count: the name runs up to the ';' and then loses its
// folders, so "logs/day.zip" gives "day.zip". The name check is the same, hence the refusal when
// the last part is "..".
TEST(DtuServerFrameTest, LostFileSubFramesTakeTheNameUpToTheSemicolon) {
  dtu::SubFrame start = dtu::ParseLostSubFrame("0|logs/day.zip;");
  EXPECT_EQ(start.kind, dtu::SubFrameKind::kStart);
  EXPECT_TRUE(start.hasName);
  EXPECT_EQ(start.name, "day.zip");
  EXPECT_FALSE(dtu::ParseLostSubFrame("0|;").hasName);
  EXPECT_EQ(dtu::ParseLostSubFrame("0|C:\\..;").kind, dtu::SubFrameKind::kRefused);
  EXPECT_EQ(dtu::ParseLostSubFrame("4").kind, dtu::SubFrameKind::kOther) << "lost files have no check";
  EXPECT_EQ(dtu::ParseLostSubFrame("2|" + Le32(0) + "|" + Le32(2) + "|ab").kind, dtu::SubFrameKind::kPackage);
}

TEST(DtuServerFrameTest, ReceivedDataGivesOneItemPerNamedValue) {
  SystemTime time;
  std::vector<dtu::ReceivedItem> items;
  // The first field is the time. After it the first comma splits name from value, so "p2,a,b" has
  // the value "a,b". The empty field and "noComma" give no item, and the name of 300 characters is
  // cut to 255, which leaves three items.
  dtu::ParseReceivedData("2024-03-05 07:08:09;p1,12.5;;noComma;p2,a,b;" + std::string(300, 'n') + ",v", time, items);
  EXPECT_EQ(time, platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "p1");
  EXPECT_EQ(items[0].value, "12.5");
  EXPECT_EQ(items[1].value, "a,b");
  EXPECT_EQ(items[2].name.size(), 255u);
  items.clear();
  dtu::ParseReceivedData("", time, items);
  EXPECT_TRUE(items.empty());
}

// The seed is fixed, so a failing round can be repeated with the same standard library. The
// assertions check the bounds that callers rely on, whatever the bytes contain.
TEST(DtuServerFrameTest, RandomBytesNeverReadPastWhatIsPresent) {
  std::mt19937 random(26);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> size(0, 64);
  const std::string kinds[] = {"DTUServerFup:", "DTUServerFrl:", "DTUServerCmd:", ""};
  const std::string heads[] = {"0|", "1|", "2|", "4", ""};
  // The assembler lives through all rounds, so the unfinished rest of one round is joined to the
  // bytes of the next.
  dtu::CFrameAssembler assembler;
  for (int round = 0; round < 20000; ++round) {
    // The two lists have 4 and 5 entries, which share no factor, so 20 rounds go through every
    // pair of frame head and sub-frame head. Purely random bytes would hardly ever get past the
    // head.
    std::string bytes = kinds[round % 4] + heads[round % 5];
    const int n = size(random);
    // About one byte in eight becomes ';' because 32 of the 256 values are mapped to it. This
    // makes separators and near misses of the frame end frequent.
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(byte(random) < 32 ? ';' : byte(random)));
    if (round % 3 == 0) bytes += ";;\n";
    const dtu::ServerFrame frame = dtu::ClassifyServerFrame(bytes);
    // The raw bytes are parsed too, because the body is empty whenever the frame is unknown or
    // invalid. In rounds with an empty kind they start directly with a sub-frame head such as
    // "2|".
    for (const dtu::SubFrame& sub : {dtu::ParseUpdateSubFrame(frame.body), dtu::ParseLostSubFrame(frame.body),
                                     dtu::ParseUpdateSubFrame(bytes)}) {
      if (sub.kind == dtu::SubFrameKind::kPackage) {
        ASSERT_LE(sub.number, dtu::kMaxPackageNumber);
        ASSERT_EQ(sub.data.size(), sub.length);
      }
      if (sub.kind == dtu::SubFrameKind::kEnd || sub.kind == dtu::SubFrameKind::kStart) {
        ASSERT_LE(sub.count, dtu::kMaxPackageCount);
        ASSERT_GE(sub.count, 0);
      }
      if (sub.hasName && sub.kind == dtu::SubFrameKind::kStart) {
        ASSERT_LT(sub.name.size(), dtu::kMaxNameBytes);
      }
    }
    for (const std::string& record : dtu::SplitFrames(bytes)) ASSERT_LE(record.size(), dtu::kMaxRecordBytes);
    for (const std::string& f : assembler.Feed(bytes)) ASSERT_TRUE(dtu::EndsWithFrameEnd(f));
    ASSERT_LT(assembler.Pending(), dtu::kAssemblyBytes);
  }
}

TEST(DtuModemCodecTest, CommandsHaveTheirBytes) {
  EXPECT_EQ(dtu::ModemEscape(), "+++");
  EXPECT_EQ(dtu::ModemLogin("vesko"), "AT+LOGIN=vesko\r\n");
  EXPECT_EQ(dtu::ModemLogin("vesko").size(), 16u);
  EXPECT_EQ(dtu::ModemQueryId().size(), 21u);
  EXPECT_EQ(dtu::ModemQueryCentre().size(), 22u);
  EXPECT_EQ(dtu::ModemQuerySignal(), "AT+CSQ\r\n");
  EXPECT_EQ(dtu::ModemReset(), "AT+RESET\r\n");
  // The size is given because the text ends in a zero byte, which the constructor without a size
  // would leave out.
  EXPECT_EQ(dtu::ModemLoginShort(), std::string("+++\0", 4));
  EXPECT_EQ(dtu::ModemEscapeLine(), "+++\r\n");
  const std::string state = dtu::ModemStateQuery("vesko");
  // The 17 bytes are 7 for the head, 6 for the login word and 4 for the tail. "vesko" is filled up
  // with one zero byte and "ab" with four, and a longer word does not make the query longer. The
  // "ab" literal is split because 'a' and 'b' are hex digits and would otherwise extend the escape
  // before them.
  EXPECT_EQ(state, std::string("\x7D\x7D\x7D\x00\x10\x00\x00vesko\x00\x7F\x7F\x7F\xFF", 17));
  EXPECT_EQ(dtu::ModemStateQuery("ab"), std::string("\x7D\x7D\x7D\x00\x10\x00\x00"
                                                    "ab\x00\x00\x00\x00\x7F\x7F\x7F\xFF",
                                                    17));
  EXPECT_EQ(dtu::ModemStateQuery("longerword").size(), 17u);
}

// The echo of a command moves the step on, and the "OK" that follows sends the next command.
// "ERROR" keeps the step and sends the previous command again: at step 2, where "OK" would send
// the id query, it repeats the login. At step 4 "OK" sends nothing, because the signal line
// decides: 99 asks again and 23 goes on to the centre query.
TEST(DtuModemCodecTest, RepliesFollowTheFirstMatchingRule) {
  struct Case {
    const char* reply;
    int step;
    int newStep;
    dtu::ModemSend send;
    bool retry;
  };
  const Case cases[] = {
      {"AT\r\nOK\r\n", 0, 1, dtu::ModemSend::kNothing, false},  // an echo decides; its "OK" is not acted on
      {"AT+LOGIN=vesko\r\n", 1, 2, dtu::ModemSend::kNothing, false},
      {"AT+GETPARAM=OPPDTUI\r\n", 2, 3, dtu::ModemSend::kNothing, false},
      {"AT+CSQ\r\n", 3, 4, dtu::ModemSend::kNothing, false},
      {"AT+GETPARAM=CHPDSCIP\r\n", 4, 5, dtu::ModemSend::kNothing, false},
      {"OK\r\n", 1, 1, dtu::ModemSend::kLogin, false},
      {"OK\r\n", 2, 2, dtu::ModemSend::kQueryId, false},
      {"OK\r\n", 3, 3, dtu::ModemSend::kQuerySignal, false},
      {"OK\r\n", 4, 4, dtu::ModemSend::kNothing, false},
      {"+CSQ: 99,99\r\n", 4, 4, dtu::ModemSend::kQuerySignal, true},
      {"+CSQ: 23,99\r\n", 4, 4, dtu::ModemSend::kQueryCentre, false},
      {"ERROR\r\n", 1, 1, dtu::ModemSend::kEscape, true},
      {"ERROR\r\n", 2, 2, dtu::ModemSend::kLogin, true},
      {"ERROR\r\n", 3, 3, dtu::ModemSend::kQueryId, true},
      {"ERROR\r\n", 4, 4, dtu::ModemSend::kQuerySignal, true},
      {"ERROR\r\n", 5, 5, dtu::ModemSend::kNothing, false},
      {"noise", 2, 2, dtu::ModemSend::kNothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " at step " + std::to_string(c.step));
    const dtu::ModemReplyAction action = dtu::DecideModemReply(c.reply, c.step, "vesko");
    EXPECT_EQ(action.step, c.newStep);
    EXPECT_EQ(action.send, c.send);
    EXPECT_EQ(action.retry, c.retry);
  }
  // The line is returned without its line ending and without the "OK" that shares the block. The
  // centre line is the last value of the dialogue, so it also sets parametersRead.
  const auto id = dtu::DecideModemReply("OPPDTUI=12345\r\nOK\r\n", 3, "vesko");
  EXPECT_EQ(id.idLine, "OPPDTUI=12345");
  const auto centre = dtu::DecideModemReply("CHPDSCIP=1.2.3.4\r\n", 5, "vesko");
  EXPECT_EQ(centre.centreLine, "CHPDSCIP=1.2.3.4");
  EXPECT_TRUE(centre.parametersRead);
  EXPECT_EQ(dtu::DecideModemReply("+CSQ: 23,99\r\n", 4, "vesko").signalText, "+CSQ: 23");
  EXPECT_TRUE(dtu::DecideModemReply("AT+RESET\r\n", 5, "vesko").leaveAtMode);
  const auto login = dtu::DecideModemReply("OK\r\n", 2, "secret");
  EXPECT_EQ(login.console.find(L"secret"), std::wstring::npos) << "the login word is never printed";
  EXPECT_TRUE(dtu::DecideModemReply("OK\r\n", 1, "vesko").answered);
}

}  // namespace
