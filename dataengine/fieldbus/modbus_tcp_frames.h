#pragma once
// Modbus TCP frames of the TCP master. Every frame begins with the 7-byte application header:
// transaction identifier, protocol identifier 0, length of what follows, unit identifier (the
// station). This master puts the register address of the request (as configured, from 1) into the
// transaction identifier, low byte first, and reads a reply's start address back from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kModbusTcpHeaderBytes = 7;
constexpr std::size_t kModbusTcpRequestBytes = 12;
// Largest frame: header plus a PDU of 253 bytes.
constexpr std::size_t kModbusTcpMaxFrameBytes = 260;

// Read request (12 bytes) into out: the read function of the configured code, first - 1, quantity.
void BuildModbusTcpReadRequest(int station, int firstAddress, int lastAddress, int configuredFunction,
                               unsigned char* out);
// Single write: function 6 (12 bytes), 16 (15 bytes: quantity 1, byte count 2) or, for 1 and 5, a
// coil write with function 5 and FF 00 / 00 00 by the low 16 bits of value (12 bytes); empty for
// any other function.
std::vector<unsigned char> BuildModbusTcpWriteFrame(int station, int address, int value, int function);
// Several registers with function 16 (13 + 2n bytes) or several coils with function 15 (one coil
// per word, on when not 0; 13 + ceil(n / 8) bytes); empty for no words, more than 123 registers or
// 1968 coils, or any other function.
std::vector<unsigned char> BuildModbusTcpRegistersFrame(int station, int address, int function,
                                                        const std::vector<uint16_t>& words);

// One reply as the master reads it. Only frames whose every declared count fits are decoded.
struct ModbusTcpReply {
  int station = 0;
  int function = 0;      // as received (high bit set for an exception)
  int startAddress = 0;  // from the transaction identifier
  int exceptionCode = 0;
  const unsigned char* data = nullptr;  // the data bytes of a read reply (after the byte count)
  std::size_t dataBytes = 0;
};

// Decodes one complete frame (as the stream assembler cuts it). False, and reply unusable, for a
// frame shorter than its header says, with a byte count beyond its end, or too short for its
// function. Write acknowledgements and unknown functions decode with no data.
bool DecodeModbusTcpReply(const unsigned char* frame, std::size_t count, ModbusTcpReply& reply);

// Cuts frames out of the received byte stream by the header's length field, so a reply split over
// several blocks is parsed once whole, and several replies in one block are each parsed. A header
// that cannot start a frame (protocol identifier not 0, length below 2 or above 254) drops what is
// buffered: the stream is out of step and the next block starts afresh.
class ModbusTcpStream {
 public:
  // Appends bytes; then Next() yields the complete frames.
  void Feed(const unsigned char* data, std::size_t count);
  // The next complete frame, or false when none is buffered.
  bool Next(std::vector<unsigned char>& frame);
  void Clear() { m_buffer.clear(); }
  std::size_t Buffered() const { return m_buffer.size(); }

 private:
  std::vector<unsigned char> m_buffer;
};
