// Bytes from the DTU data centre through every decoder the sender runs on them: the TCP record
// split, the command thread's frame assembly, the frame kinds, the command row, the update and
// lost-file sub-frames, the received real-time data and the modem dialogue's reply decision.
//
// The first input byte picks the block sizes the assembly is fed in (a transport hands over
// whatever recv returned); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dataengine/remote/dtu_modem_codec.h"
#include "dataengine/remote/dtu_server_frames.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckSubFrame(const dtu::SubFrame& frame, std::string_view body) {
  switch (frame.kind) {
    case dtu::SubFrameKind::kPackage:
      FUZZ_CHECK(frame.number >= 0 && frame.number <= dtu::kMaxPackageNumber);
      FUZZ_CHECK(frame.length <= dtu::kMaxPackageData);
      FUZZ_CHECK(frame.data.size() == frame.length);
      FUZZ_CHECK(Inside(frame.data, body));
      break;
    case dtu::SubFrameKind::kEnd:
      FUZZ_CHECK(frame.count >= 0 && frame.count <= dtu::kMaxPackageCount);
      FUZZ_CHECK(frame.length <= dtu::kMaxPackageData);
      break;
    case dtu::SubFrameKind::kStart:
      FUZZ_CHECK(frame.count >= 0 && frame.count <= dtu::kMaxPackageCount);
      if (frame.hasName) {
        FUZZ_CHECK(!frame.name.empty() && frame.name.size() < dtu::kMaxNameBytes);
        FUZZ_CHECK(frame.name != "." && frame.name != "..");
        FUZZ_CHECK(frame.name.find_first_of("/\\") == std::string::npos);
        for (char c : frame.name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
      }
      break;
    case dtu::SubFrameKind::kRefused:
      FUZZ_CHECK(!frame.reason.empty());
      break;
    default:
      break;
  }
}

void CheckFrame(std::string_view frame) {
  const dtu::ServerFrame server = dtu::ClassifyServerFrame(frame);
  if (server.kind == dtu::ServerFrameKind::kInvalid) {
    FUZZ_CHECK(server.text.empty() && server.body.empty());
    return;
  }
  FUZZ_CHECK(server.text.size() <= dtu::kMaxFrameText);
  FUZZ_CHECK(server.text.size() + 3 <= frame.size());
  FUZZ_CHECK(frame.substr(0, server.text.size()) == server.text);
  if (server.kind == dtu::ServerFrameKind::kUnknown) {
    FUZZ_CHECK(server.body.empty());
    return;
  }
  FUZZ_CHECK(server.body.size() + dtu::kKindChars == server.text.size());
  const std::string_view body = server.body;
  switch (server.kind) {
    case dtu::ServerFrameKind::kCommand:
      for (const std::string& field : dtu::CommandRow(body)) {
        FUZZ_CHECK(!field.empty() && field.find_first_of("|;") == std::string::npos);
      }
      break;
    case dtu::ServerFrameKind::kWriteTime: {
      SystemTime time{};
      std::vector<dtu::ReceivedItem> items;
      dtu::ParseReceivedData(body, time, items);
      for (const auto& item : items) FUZZ_CHECK(item.name.size() <= 255 && item.value.size() <= 255);
      break;
    }
    case dtu::ServerFrameKind::kUpdateFile:
      CheckSubFrame(dtu::ParseUpdateSubFrame(body), body);
      break;
    case dtu::ServerFrameKind::kLostFile:
      CheckSubFrame(dtu::ParseLostSubFrame(body), body);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 64 * 67;  // 1 .. 4222 bytes per hand-over
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // The TCP transport's records.
  std::size_t total = 0;
  for (const std::string& record : dtu::SplitFrames(stream)) {
    FUZZ_CHECK(!record.empty() && record.size() <= dtu::kMaxRecordBytes);
    total += record.size();
    CheckFrame(record);
  }
  FUZZ_CHECK(total <= stream.size());

  // The command thread's assembly, fed in blocks.
  dtu::CFrameAssembler assembler;
  std::size_t handedOut = 0;
  for (std::size_t at = 0; at < stream.size(); at += block) {
    for (const std::string& frame : assembler.Feed(stream.substr(at, block))) {
      FUZZ_CHECK(frame.size() > 3 && frame.size() < dtu::kAssemblyBytes);
      FUZZ_CHECK(dtu::EndsWithFrameEnd(frame));
      FUZZ_CHECK(frame.find(";;\n") == frame.size() - 3);
      handedOut += frame.size();
      CheckFrame(frame);
    }
    FUZZ_CHECK(assembler.Pending() < dtu::kAssemblyBytes);
  }
  FUZZ_CHECK(handedOut + assembler.Pending() + assembler.Dropped() <= stream.size());

  // A modem reply at every step of the dialogue: the console line never carries the login word.
  constexpr std::string_view kWord = "Wq7#zP";
  const bool replyHoldsWord = stream.find(kWord) != std::string_view::npos;
  for (int step = 0; step <= 5; ++step) {
    const dtu::ModemReplyAction action = dtu::DecideModemReply(stream, step, kWord);
    FUZZ_CHECK(action.step >= 0 && action.step <= 5);
    if (!replyHoldsWord) {
      FUZZ_CHECK(action.console.find(L"Wq7#zP") == std::wstring::npos);
    }
    FUZZ_CHECK(action.idLine.size() <= stream.size() && action.centreLine.size() <= stream.size());
  }
  return 0;
}
