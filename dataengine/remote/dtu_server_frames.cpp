/*
 * Cuts the byte stream from the centre into frames, sorts them by their leading kind text and
 * parses their bodies into commands, file sub-frames or real-time items. CFrameAssembler holds an
 * unfinished frame between blocks, while the other functions keep no state. Bytes go through Feed,
 * then ClassifyServerFrame, whose body suits CommandRow or one of the two sub-frame parsers. The
 * sub-frame parsers check counts, numbers, lengths and names and answer bad input with a refused
 * frame and its reason, so callers can store packages without checking again.
 */
#include "dataengine/remote/dtu_server_frames.h"

#include <algorithm>

#include "common/tools/text_functions.h"
#include "dataengine/remote/dtu_package.h"

namespace dtu {

namespace {

constexpr std::string_view kServerFrameEnd = ";;\n";
// Bytes removed from the end of a server frame before it is classified.
constexpr std::size_t kEndBytes = 3;
// The four kind texts are all 13 characters long, so one prefix comparison can tell them apart.
constexpr std::string_view kCommandKind = "DTUServerCmd:";
constexpr std::string_view kWriteTimeKind = "DTUWriteTime:";
constexpr std::string_view kUpdateKind = "DTUServerFup:";
constexpr std::string_view kLostKind = "DTUServerFrl:";
// Sub-frame layout: kind byte, "|", 4-byte number, "|", 4-byte length, "|", data.
constexpr std::size_t kNumberOffset = 2;
constexpr std::size_t kLengthOffset = 7;
// An end sub-frame stops after the length at bytes 7 to 10, so it is one byte shorter than the
// smallest package.
constexpr std::size_t kEndSubFrameBytes = 11;
constexpr std::size_t kDataOffset = 12;
// Longest name or value kept from received real-time data.
constexpr std::size_t kMaxItemChars = 255;

// Does no bounds check: the caller makes sure that four bytes are present at the offset.
uint32_t ReadLe32(std::string_view bytes, std::size_t offset) {
  return BufferToInt(reinterpret_cast<const unsigned char*>(bytes.data() + offset));
}

// A decimal count up to the first ";"; false when it holds anything but digits or is too large.
bool ReadCount(std::string_view text, int32_t& count) {
  text = UpToSemicolon(text);
  // Nine digits give at most 999999999, so the sum below cannot overflow an int32_t.
  if (text.empty() || text.size() > 9) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  count = value;
  return true;
}

// Starts from a fresh frame, so nothing already parsed from bad input reaches the caller.
SubFrame Refuse(std::string reason) {
  SubFrame frame;
  frame.kind = SubFrameKind::kRefused;
  frame.reason = std::move(reason);
  return frame;
}

// The size check comes first, because the reads and the subtraction below rely on at least 12
// bytes. Number and length are compared unsigned, so a value with the top bit set is refused
// instead of turning negative.
SubFrame ParsePackage(std::string_view body) {
  if (body.size() < kDataOffset) return Refuse("package sub-frame of " + std::to_string(body.size()) + " bytes");
  SubFrame frame;
  frame.kind = SubFrameKind::kPackage;
  const uint32_t number = ReadLe32(body, kNumberOffset);
  frame.length = ReadLe32(body, kLengthOffset);
  if (number > static_cast<uint32_t>(kMaxPackageNumber)) return Refuse("package number " + std::to_string(number));
  if (frame.length > kMaxPackageData) return Refuse("package length " + std::to_string(frame.length));
  // A body of 20 bytes has 8 data bytes: length 8 passes and 9 is refused.
  if (frame.length > body.size() - kDataOffset) {
    return Refuse("package length " + std::to_string(frame.length) + " past the " +
                  std::to_string(body.size() - kDataOffset) + " bytes present");
  }
  frame.number = static_cast<int32_t>(number);
  frame.data = body.substr(kDataOffset, frame.length);
  return frame;
}

// Here the two numbers are the package count and the length of the last package, held to the same
// kind of limits.
SubFrame ParseEnd(std::string_view body) {
  if (body.size() < kEndSubFrameBytes) return Refuse("end sub-frame of " + std::to_string(body.size()) + " bytes");
  SubFrame frame;
  frame.kind = SubFrameKind::kEnd;
  const uint32_t count = ReadLe32(body, kNumberOffset);
  frame.length = ReadLe32(body, kLengthOffset);
  if (count > static_cast<uint32_t>(kMaxPackageCount)) return Refuse("package count " + std::to_string(count));
  if (frame.length > kMaxPackageData) return Refuse("last package length " + std::to_string(frame.length));
  frame.count = static_cast<int32_t>(count);
  return frame;
}

// Fills the name of a start sub-frame; false (refused frame returned through out) when it fails
// the name rules.
bool TakeName(std::string_view raw, SubFrame& frame) {
  frame.hasName = true;
  std::string reason;
  if (!CheckReceivedName(raw, frame.name, reason)) {
    frame = Refuse(reason);
    return false;
  }
  return true;
}

}  // namespace

// Records keep their end mark, and an unfinished tail becomes the last record: "a;;\nb" gives
// "a;;\n" and "b". A record that is too long is cut, but the next one still starts after its real
// end.
std::vector<std::string> SplitFrames(std::string_view bytes) {
  std::vector<std::string> records;
  std::size_t start = 0;
  for (std::size_t i = 2; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && bytes[i - 1] == ';' && bytes[i - 2] == ';' && i - 2 >= start) {
      records.emplace_back(bytes.substr(start, std::min(i + 1 - start, kMaxRecordBytes)));
      start = i + 1;
    }
  }
  if (start < bytes.size()) records.emplace_back(bytes.substr(start, std::min(bytes.size() - start, kMaxRecordBytes)));
  return records;
}

bool EndsWithFrameEnd(std::string_view bytes) {
  return bytes.size() >= kServerFrameEnd.size() && bytes.substr(bytes.size() - kServerFrameEnd.size()) == kServerFrameEnd;
}

// Returns the complete frames with their end marks and keeps the rest for the next call. Feeding
// "ab;;" and then "\ncd" returns "ab;;\n" and keeps "cd".
std::vector<std::string> CFrameAssembler::Feed(std::string_view block) {
  std::vector<std::string> frames;
  // When the sum would reach the limit, the unfinished frame is given up and its bytes counted, so
  // the buffer stays below kAssemblyBytes.
  if (m_buffer.size() + block.size() >= kAssemblyBytes) {
    m_dropped += m_buffer.size();
    m_buffer.clear();
  }
  m_buffer.append(block.substr(0, std::min(block.size(), kAssemblyBytes - 1)));
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = m_buffer.find(kServerFrameEnd, start);
    if (end == std::string::npos) break;
    const std::size_t next = end + kServerFrameEnd.size();
    // An end mark with nothing before it is skipped.
    if (next - start > kEndBytes) frames.emplace_back(m_buffer.substr(start, next - start));
    start = next;
  }
  m_buffer.erase(0, start);
  return frames;
}

// A frame that is too short or has the wrong end comes back as the default value. Other text is
// kept even when its kind is unknown, and a kind with nothing after it stays unknown, so a
// recognised frame has a body.
ServerFrame ClassifyServerFrame(std::string_view frame) {
  ServerFrame out;
  if (frame.size() <= kEndBytes || frame.substr(frame.size() - 2) != kFrameEnd) return out;
  std::string_view text = frame.substr(0, frame.size() - kEndBytes);
  text = text.substr(0, std::min(text.size(), kMaxFrameText));
  out.text.assign(text);
  out.kind = ServerFrameKind::kUnknown;
  if (text.size() <= kKindChars) return out;
  const std::string_view kind = text.substr(0, kKindChars);
  if (kind == kCommandKind) {
    out.kind = ServerFrameKind::kCommand;
  } else if (kind == kWriteTimeKind) {
    out.kind = ServerFrameKind::kWriteTime;
  } else if (kind == kUpdateKind) {
    out.kind = ServerFrameKind::kUpdateFile;
  } else if (kind == kLostKind) {
    out.kind = ServerFrameKind::kLostFile;
  } else {
    return out;
  }
  out.body.assign(text.substr(kKindChars));
  return out;
}

std::string_view UpToSemicolon(std::string_view text) { return text.substr(0, text.find(';')); }

// Empty pieces vanish, so "a||b|" gives "a" and "b", and the position of a piece does not show how
// many separators came before it.
std::vector<std::string> SplitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> CommandRow(std::string_view body) { return SplitNonEmpty(UpToSemicolon(body), '|'); }

// Tests the whole received text, then keeps only its file name part, so that the result can be
// joined to a folder. The name is set only on success, the reason only on failure.
bool CheckReceivedName(std::string_view raw, std::string& name, std::string& reason) {
  if (raw.size() >= kMaxNameBytes) {
    reason = "name of " + std::to_string(raw.size()) + " bytes";
    return false;
  }
  for (char c : raw) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      reason = "name with control characters";
      return false;
    }
  }
  const std::string base = FileNameOfPath(raw);
  if (base.empty() || base == "." || base == "..") {
    reason = "name \"" + std::string(raw) + "\" names no file";
    return false;
  }
  name = base;
  return true;
}

// The first byte picks the form: 0 start, 1 end, 2 package, 4 check. A start such as "0|a.zip|12;"
// gives the name a.zip and the count 12.
SubFrame ParseUpdateSubFrame(std::string_view body) {
  if (body.empty()) return {};
  switch (body[0]) {
    case '0': {
      SubFrame frame;
      frame.kind = SubFrameKind::kStart;
      const std::string_view rest = body.size() > 2 ? body.substr(2) : std::string_view();
      const std::size_t bar = rest.find('|');
      // A start without a second bar is valid but nameless; AnalyzeUpdateFile then only resets its
      // transfer.
      if (bar == std::string_view::npos) return frame;
      if (!TakeName(rest.substr(0, bar), frame)) return frame;
      if (!ReadCount(rest.substr(bar + 1), frame.count) || frame.count > kMaxPackageCount) {
        return Refuse("package count \"" + std::string(UpToSemicolon(rest.substr(bar + 1))) + "\"");
      }
      return frame;
    }
    case '2':
      return ParsePackage(body);
    case '1':
      return ParseEnd(body);
    case '4': {
      SubFrame frame;
      frame.kind = SubFrameKind::kCheck;
      return frame;
    }
    default:
      return {};
  }
}

// Start is "0|name;" with no count, and there is no check form.
SubFrame ParseLostSubFrame(std::string_view body) {
  if (body.empty()) return {};
  switch (body[0]) {
    case '0': {
      SubFrame frame;
      frame.kind = SubFrameKind::kStart;
      const std::string_view raw = UpToSemicolon(body.size() > 2 ? body.substr(2) : std::string_view());
      if (raw.empty()) return frame;
      // The result can be ignored, as on failure the frame has already become the refusal.
      TakeName(raw, frame);
      return frame;
    }
    case '2':
      return ParsePackage(body);
    case '1':
      return ParseEnd(body);
    default:
      return {};
  }
}

// The first non-empty piece is the time and the others are "name,value" items, added to what items
// already holds. Text without pieces leaves both outputs unchanged.
void ParseReceivedData(std::string_view text, SystemTime& time, std::vector<ReceivedItem>& items) {
  const std::vector<std::string> pieces = SplitNonEmpty(text, ';');
  if (pieces.empty()) return;
  ParseDateTimeText(time, pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Only the first comma separates, so "A,1,2" gives the value "1,2". A piece without a comma is
    // passed over.
    const std::size_t comma = pieces[i].find(',');
    if (comma == std::string::npos) continue;
    ReceivedItem item;
    item.name = pieces[i].substr(0, std::min(comma, kMaxItemChars));
    item.value = pieces[i].substr(comma + 1, kMaxItemChars);
    items.push_back(std::move(item));
  }
}

}  // namespace dtu
