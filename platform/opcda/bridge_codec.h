#pragma once
// Pure pieces of the bridge protocol (bridge_protocol.md): framing and the base64 form of OPC DA
// 1.0 media. No sockets, clock or logging.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace opcda {

// The frame of one JSON text: 4-byte big-endian length, then the text.
std::string EncodeFrame(std::string_view payload);

// Reassembles frames from a byte stream. A declared length of 0 or above the limit is an error at
// once (before its bytes arrive); after an error the assembler stays failed.
class CFrameAssembler {
 public:
  enum class Result { kNeedMore, kFrame, kError };

  explicit CFrameAssembler(uint32_t maxFrameBytes) : m_max(maxFrameBytes) {}
  void Feed(const uint8_t* data, std::size_t size);
  // The next complete frame's payload into frame (kFrame), kNeedMore, or kError.
  Result Next(std::string& frame);

 private:
  uint32_t m_max;
  std::string m_buffer;
  std::size_t m_start = 0;
  bool m_failed = false;
};

// Standard base64 with padding. Decode rejects other characters, bad padding and a wrong length.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace opcda
