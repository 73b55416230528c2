#pragma once
// FC-protocol telegrams of the drive reader: STX (0x02), LGE (bytes that follow), ADR, then the
// parameter part (PKE, IND, PWE: only in the 16-byte telegram) and the process data PCD1, PCD2,
// and BCC, the XOR of every byte before it. Multi-byte fields high byte first. Pure functions and
// a stream cutter, no I/O.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t kFCLongTelegramBytes = 16;
constexpr std::size_t kFCShortTelegramBytes = 8;

// Read of parameter 1613 (request type 1): 02 0E ADR 16 4D, ten zero bytes, BCC.
void BuildFCReadTelegram(uint8_t address, unsigned char* out);
// Process data PCD1 PCD2 = value: 02 06 ADR v3 v2 v1 v0 BCC.
void BuildFCWriteTelegram(uint8_t address, uint32_t value, unsigned char* out);
// Control word 0x047C (start) or 0x1674 (stop) and the 16-bit reference: 02 06 ADR cw ref BCC.
void BuildFCControlTelegram(uint8_t address, uint16_t reference, bool start, unsigned char* out);

// The address and the process data of one reply.
struct FCReply {
  uint8_t address = 0;
  uint32_t value = 0;  // PCD1 (status word) in the upper half, PCD2 (main actual value) below
};

// Exactly one telegram of 8 (LGE 6) or 16 (LGE 14) bytes with a matching BCC; false otherwise.
bool DecodeFCTelegram(const unsigned char* data, std::size_t count, FCReply& reply);

// Cuts telegrams out of the receive stream by STX and LGE, so that two replies in one block both
// count and one split over two blocks is put together. Bytes that start no valid telegram are
// skipped one at a time. Holds at most one incomplete telegram between calls.
class FCTelegramStream {
 public:
  void Feed(const unsigned char* data, std::size_t count);
  // The next complete telegram; false when the bytes held do not make one yet.
  bool Next(FCReply& reply);
  void Clear() { m_bytes.clear(); }
  std::size_t Held() const { return m_bytes.size(); }

 private:
  std::vector<unsigned char> m_bytes;
};
