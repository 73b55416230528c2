#include "dataengine/remote/dtu_package.h"

#include <algorithm>

namespace dtu {

namespace {

// Time text "YYYY-MM-DD hh:mm:ss".
constexpr std::size_t kTimeTextChars = 19;
// Widest numbers of the two appended items: base up to 1000, index up to 1001.
constexpr std::size_t kItemNumberChars = 4;
// Bytes of a file frame's prefix ("fdp:2|").
constexpr std::size_t kFilePrefixChars = 3;

}  // namespace

ChunkLimits LimitsForOverhead(std::size_t overhead, std::size_t textLimit) {
  const std::size_t room = overhead + 1 < textLimit ? textLimit - overhead : 1;
  ChunkLimits limits;
  limits.cutLength = std::min(limits.cutLength, room);
  limits.windowEnd = std::min(limits.windowEnd, room);
  limits.threshold = std::min(limits.threshold, room);
  return limits;
}

void BuildPackage(std::string_view text, std::vector<std::string>& chunks, const ChunkLimits& limits) {
  std::string_view rest = text;
  const std::size_t cutLength = std::max<std::size_t>(limits.cutLength, 1);
  while (rest.size() > limits.threshold) {
    const std::size_t end = std::min(limits.windowEnd, rest.size());
    std::size_t length = 0;
    for (std::size_t p = limits.threshold; p < end; ++p) {
      if (rest[p] == ';') {
        length = p + 1;
        break;
      }
    }
    if (length == 0) length = rest.size() <= limits.windowEnd ? rest.size() : std::min(cutLength, rest.size());
    chunks.emplace_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  if (!rest.empty()) chunks.emplace_back(rest);
}

std::string WrapFrame(std::string_view text, std::size_t textLimit, bool& cut) {
  cut = text.size() > textLimit;
  std::string frame(text.substr(0, std::min(text.size(), textLimit)));
  frame += kFrameEnd;
  return frame;
}

std::string TimedPackage(std::string_view prefix, std::string_view time, std::string_view chunk) {
  std::string out;
  out.reserve(prefix.size() + time.size() + 1 + chunk.size());
  out.append(prefix).append(time).append(";").append(chunk);
  return out;
}

std::string RealTimePackage(std::string_view time, std::string_view chunk, int32_t base, int32_t index) {
  std::string out = TimedPackage("pdp:time:", time, chunk);
  out.append("0,").append(kBaseKey).append(",").append(std::to_string(base)).append(";");
  out.append("0,").append(kIndexKey).append(",").append(std::to_string(index)).append(";");
  return out;
}

std::size_t RealTimeOverhead() {
  return std::string_view("pdp:time:").size() + kTimeTextChars + 1 + std::string_view("0,,;0,,;").size() +
         std::string_view(kBaseKey).size() + std::string_view(kIndexKey).size() + 2 * kItemNumberChars;
}

std::string CmdStatePackage(std::string_view time, int32_t a, int32_t b, std::string_view text) {
  std::string out = TimedPackage("ack:time:", time, "");
  out.append(std::to_string(a)).append(",").append(std::to_string(b)).append(",").append(text).append(";");
  return out;
}

std::string HeartBeatPackage(std::string_view time) {
  std::string out = TimedPackage("hba:time:", time, time);
  out += ";";
  return out;
}

std::string LogPackage(std::string_view time, std::string_view text) { return TimedPackage("log:time:", time, text); }

std::string RegistrationPackage(std::string_view text) {
  std::string out = "reg:";
  out.append(text).append(";");
  return out;
}

std::string UpdateAckPackage(int32_t n, std::string_view text) {
  std::string out = "fdp:4|";
  out.append(std::to_string(n)).append("|").append(text).append(";");
  return out;
}

CSummary::CSummary(std::string_view time, int32_t base) {
  m_text = TimedPackage("cfg:time:", time, std::to_string(base));
  m_text += ";";
}

void CSummary::Add(std::string_view index) {
  m_text.append(index).append(",");
  ++m_count;
}

std::string CSummary::Finish() const {
  std::string out = m_text;
  if (m_count > 0) out.back() = ';';
  return out;
}

void Numbering::Advance() {
  if (index >= kLastIndex) {
    base = base >= kLastBase ? 1 : base + 1;
    index = 0;
  } else {
    ++index;
  }
}

void PutLe32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t BufferToInt(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

std::string FileEmptyRequest(std::string_view prefix) {
  std::string out(prefix.substr(0, kFilePrefixChars));
  out += ":3;";
  return out;
}

std::string FileStartFrame(std::string_view prefix, std::string_view name) {
  std::string out(prefix.substr(0, kFilePrefixChars));
  out.append(":0|").append(name).append(";");
  return out;
}

std::string FileStartFrame(std::string_view prefix, std::string_view name, int32_t n) {
  std::string out = FileStartFrame(prefix, name);
  out.append(std::to_string(n)).append(";");
  return out;
}

std::string FileBlockFrame(std::string_view prefix, uint32_t number, std::string_view data) {
  std::string out(prefix.substr(0, kFilePrefixChars));
  out += ":2|";
  PutLe32(out, number);
  out += "|";
  PutLe32(out, static_cast<uint32_t>(data.size() + 1));
  out += "|";
  out.append(data).append(";");
  return out;
}

std::string FileEndFrame(std::string_view prefix, uint32_t count, uint32_t lastLength) {
  std::string out(prefix.substr(0, kFilePrefixChars));
  out += ":1|";
  PutLe32(out, count);
  out += "|";
  PutLe32(out, lastLength);
  out += ";";
  return out;
}

std::string FileEndFrame(std::string_view prefix, uint32_t count, uint32_t lastLength,
                         const std::vector<int32_t>& numbers) {
  std::string out = FileEndFrame(prefix, count, lastLength);
  std::string list;
  for (int32_t n : numbers) list.append(std::to_string(n)).append(",");
  if (!list.empty()) list.back() = ';';
  return out + list;
}

std::string FileNameOfPath(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace dtu
