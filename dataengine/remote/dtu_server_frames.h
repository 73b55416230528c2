#pragma once
// Frames the DTU data centre sends to the site: cutting the received stream into frames,
// classifying a frame by its 13-character kind, the command row, and the sub-frames of update
// and lost files. Pure functions over untrusted bytes; every length and count is checked against
// the bytes present before it is used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/system_time.h"

namespace dtu {

// A classified frame keeps at most this many bytes after its end is removed.
constexpr std::size_t kMaxFrameText = 4096;
// Bytes a transport or the command thread collects before it gives up on a frame.
constexpr std::size_t kAssemblyBytes = 8192;
// A record handed from the TCP transport to the sender.
constexpr std::size_t kMaxRecordBytes = 4096;
// Package numbers of received files run 0..1000; data lengths 0..4096.
constexpr int32_t kMaxPackageNumber = 1000;
constexpr int32_t kMaxPackageCount = kMaxPackageNumber + 1;
constexpr uint32_t kMaxPackageData = 4096;
// Every received package but the last carries this many data bytes.
constexpr std::size_t kReceivedPackageData = 950;
// Received file names are shorter than this.
constexpr std::size_t kMaxNameBytes = 256;
// Chars of the kind at the start of a server frame.
constexpr std::size_t kKindChars = 13;

// The record split of the TCP transport: every line feed that follows ";;" ends a record (cut to
// kMaxRecordBytes); the bytes after the last such end form one more record. Empty input: none.
std::vector<std::string> SplitFrames(std::string_view bytes);

// Whether bytes end with ";;" and a line feed.
bool EndsWithFrameEnd(std::string_view bytes);

// The command thread's frame assembly: collects blocks and gives back every complete frame (one
// that ends with ";;" and a line feed) in order, keeping an unfinished rest. A rest that would
// grow past kAssemblyBytes is dropped first (dropped() tells how many bytes went).
class CFrameAssembler {
 public:
  std::vector<std::string> Feed(std::string_view block);
  std::size_t Pending() const { return m_buffer.size(); }
  std::size_t Dropped() const { return m_dropped; }
  void Clear() { m_buffer.clear(); }

 private:
  std::string m_buffer;
  std::size_t m_dropped = 0;
};

enum class ServerFrameKind { kInvalid, kUnknown, kCommand, kWriteTime, kUpdateFile, kLostFile };

struct ServerFrame {
  ServerFrameKind kind = ServerFrameKind::kInvalid;
  std::string text;  // the frame without its 3 end bytes, at most kMaxFrameText bytes
  std::string body;  // text after the 13-character kind (empty for unknown and invalid frames)
};

// kInvalid for 3 bytes or fewer or a frame that does not end with ";" and a line feed; kUnknown
// when 13 characters or fewer remain or the kind is none of the four.
ServerFrame ClassifyServerFrame(std::string_view frame);

// The text up to the first ";" (all of it without one).
std::string_view UpToSemicolon(std::string_view text);
// The non-empty pieces of text between separators.
std::vector<std::string> SplitNonEmpty(std::string_view text, char separator);
// A command body's row: the fields up to the first ";", split at "|", empty fields dropped.
std::vector<std::string> CommandRow(std::string_view body);

// A file name received in a start sub-frame, reduced to its part after the last "/" or "\\".
// False (reason set) for an empty name, ".", "..", control characters or kMaxNameBytes or more.
bool CheckReceivedName(std::string_view raw, std::string& name, std::string& reason);

enum class SubFrameKind { kOther, kStart, kPackage, kEnd, kCheck, kRefused };

struct SubFrame {
  SubFrameKind kind = SubFrameKind::kOther;
  bool hasName = false;   // start: a name was present (it may still be refused)
  std::string name;       // start: the checked name
  int32_t count = 0;      // start (updates) and end: the package count
  int32_t number = 0;     // package: its number
  uint32_t length = 0;    // package: data length; end: the last package's length
  std::string_view data;  // package: the data bytes (a view into the body)
  std::string reason;     // refused: why
};

// An update-file sub-frame (body after "DTUServerFup:"): "0|" name "|" count, "2|" package,
// "1|" end, "4" check.
SubFrame ParseUpdateSubFrame(std::string_view body);
// A lost-file sub-frame (body after "DTUServerFrl:"): "0|" name ";", "2|" package, "1|" end.
SubFrame ParseLostSubFrame(std::string_view body);

// Received real-time data: a date-time, then items "name,value" separated by ";". Items without
// "," are skipped; names and values keep at most 255 characters.
struct ReceivedItem {
  std::string name;
  std::string value;
};
void ParseReceivedData(std::string_view text, SystemTime& time, std::vector<ReceivedItem>& items);

}  // namespace dtu
