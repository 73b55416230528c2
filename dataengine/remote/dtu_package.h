#pragma once
// Packages and frames the site sends to the DTU data centre: the text packages, the chunking of
// long texts, the wrapped frame ("text;" line feed) with the transports' size limits, and the
// binary file frames. Pure functions over narrow text (bytes as the caller hands them); no I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dtu {

// Package text limits of the wrapped frame; the frame adds two bytes.
constexpr std::size_t kModemTextLimit = 1018;
constexpr std::size_t kTcpTextLimit = 4048;
// Raw modem commands are written as they are, up to this many bytes.
constexpr std::size_t kModemRawLimit = 1024;
// The wrapped frame's end: ";" and a line feed.
constexpr char kFrameEnd[] = ";\n";
// Key texts of the two items the sender appends to every real-time data package.
constexpr char kBaseKey[] = "DTU_P_BASE";
constexpr char kIndexKey[] = "DTU_P_INDEX";
// Numbering of real-time packages: an index runs 0..1001 under one base; bases run 1..1000.
constexpr int32_t kLastIndex = 1001;
constexpr int32_t kLastBase = 1000;
// Real-time packages per summary.
constexpr int kPackagesPerSummary = 20;

// Where a long text is cut. A text of at most threshold characters is one chunk; a longer rest is
// cut after the first ";" at positions threshold..windowEnd-1, or after cutLength characters when
// the window holds none.
struct ChunkLimits {
  std::size_t threshold = 900;
  std::size_t windowEnd = 1020;
  std::size_t cutLength = 1021;
};
// The limits that keep a package of overhead bytes (prefix and appended items) within textLimit.
ChunkLimits LimitsForOverhead(std::size_t overhead, std::size_t textLimit = kModemTextLimit);

// Appends the chunks of text to chunks; an empty text gives none.
void BuildPackage(std::string_view text, std::vector<std::string>& chunks, const ChunkLimits& limits = {});

// The wrapped frame of text: text followed by ";" and a line feed, the text cut to textLimit.
// cut tells whether it was cut.
std::string WrapFrame(std::string_view text, std::size_t textLimit, bool& cut);

// ---- text packages (without the frame end)

// "pdp:time:" time ";" chunk "0,DTU_P_BASE," base ";0,DTU_P_INDEX," index ";"
std::string RealTimePackage(std::string_view time, std::string_view chunk, int32_t base, int32_t index);
// Bytes a real-time package adds to its chunk at most (prefix, time and the two items).
std::size_t RealTimeOverhead();
// prefix ("pdp:time:", "wdp:time:", …) time ";" chunk
std::string TimedPackage(std::string_view prefix, std::string_view time, std::string_view chunk);
// "ack:time:" time ";" a "," b "," text ";"
std::string CmdStatePackage(std::string_view time, int32_t a, int32_t b, std::string_view text);
// "hba:time:" time ";" time ";"
std::string HeartBeatPackage(std::string_view time);
// "log:time:" time ";" text
std::string LogPackage(std::string_view time, std::string_view text);
// "reg:" text ";"
std::string RegistrationPackage(std::string_view text);
// "fdp:4|" n "|" text ";"
std::string UpdateAckPackage(int32_t n, std::string_view text);

// A real-time summary being built: "cfg:time:" time ";" base ";" then index "," per package;
// Finish turns the last "," into ";".
class CSummary {
 public:
  CSummary(std::string_view time, int32_t base);
  void Add(std::string_view index);
  void Add(int32_t index) { Add(std::to_string(index)); }
  int Count() const { return m_count; }
  std::string Finish() const;

 private:
  std::string m_text;
  int m_count = 0;
};

// The numbering of real-time data packages: base 1 and index 0 at start; after index 1001 the
// base grows (after 1000 it returns to 1) and the index starts again at 0.
struct Numbering {
  int32_t base = 1;
  int32_t index = 0;
  void Advance();
};

// ---- file frames (binary; the wrapped frame adds ";" and a line feed)

// Block numbers are 32-bit little-endian, written and read byte by byte.
void PutLe32(std::string& out, uint32_t value);
uint32_t BufferToInt(const unsigned char* bytes);

// p ":3;"
std::string FileEmptyRequest(std::string_view prefix);
// p ":0|" name ";" and, with a number, n ";"
std::string FileStartFrame(std::string_view prefix, std::string_view name);
std::string FileStartFrame(std::string_view prefix, std::string_view name, int32_t n);
// p ":2|" number "|" length "|" data ";" with length = data + 1.
std::string FileBlockFrame(std::string_view prefix, uint32_t number, std::string_view data);
// p ":1|" count "|" lastLength ";" and, when numbers is given, the numbers "," … ";".
std::string FileEndFrame(std::string_view prefix, uint32_t count, uint32_t lastLength);
std::string FileEndFrame(std::string_view prefix, uint32_t count, uint32_t lastLength,
                         const std::vector<int32_t>& numbers);
// The part of a path after its last "/" or "\\" (the whole path without either).
std::string FileNameOfPath(std::string_view path);

}  // namespace dtu
