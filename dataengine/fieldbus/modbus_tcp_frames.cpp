/*
 * Builds Modbus TCP request frames and takes the replies apart, without touching a socket. The
 * builders share one header layout that carries the register address in the transaction
 * identifier, and the decoder reads the start address back from there. Received bytes enter the
 * stream through Feed, in pieces of any size; Next cuts out one frame at a time, which can then go
 * to the decoder. Only the stream keeps state between calls, and it has no lock of its own.
 */
#include "dataengine/fieldbus/modbus_tcp_frames.h"

#include <algorithm>
#include <cstring>

#include "dataengine/fieldbus/modbus_data_types.h"
#include "dataengine/fieldbus/modbus_groups.h"

namespace {

// Smallest and largest value of the header's length field: unit and function at least, a PDU of
// 253 bytes at most.
constexpr std::size_t kMinLengthField = 2;
constexpr std::size_t kMaxLengthField = 254;
constexpr unsigned char kExceptionBit = 0x80;

void PutWord(unsigned char* at, int value) {
  at[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}

// followingBytes counts from the unit byte on, so the whole frame is 6 bytes longer.
void PutHeader(unsigned char* frame, int address, std::size_t followingBytes, int station) {
  // The transaction identifier carries the register address, low byte first.
  frame[0] = static_cast<unsigned char>(address & 0xFF);
  frame[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
  frame[2] = 0;
  frame[3] = 0;
  PutWord(frame + 4, static_cast<int>(followingBytes));
  frame[6] = static_cast<unsigned char>(station);
}

std::size_t LengthField(const unsigned char* frame) { return (static_cast<std::size_t>(frame[4]) << 8) | frame[5]; }

}  // namespace

// Both addresses are 1-based and inclusive, and out must hold kModbusTcpRequestBytes. Addresses
// 101 to 110 give start field 100 and quantity 10.
void BuildModbusTcpReadRequest(int station, int firstAddress, int lastAddress, int configuredFunction,
                               unsigned char* out) {
  std::memset(out, 0, kModbusTcpRequestBytes);
  PutHeader(out, firstAddress, 6, station);
  out[7] = static_cast<unsigned char>(ModbusReadFunction(configuredFunction));
  PutWord(out + 8, firstAddress - 1);
  PutWord(out + 10, lastAddress - firstAddress + 1);
}

std::vector<unsigned char> BuildModbusTcpWriteFrame(int station, int address, int value, int function) {
  if (function == 16) {
    std::vector<unsigned char> frame(15, 0);
    PutHeader(frame.data(), address, 9, station);
    frame[7] = 16;
    PutWord(&frame[8], address - 1);
    PutWord(&frame[10], 1);
    frame[12] = 2;
    PutWord(&frame[13], value & 0xFFFF);
    return frame;
  }
  // An empty frame tells the caller that the function has no single-value write. Code 1, a coil
  // read, is accepted and goes out as function 5.
  if (function != 6 && function != 5 && function != 1) return {};
  std::vector<unsigned char> frame(12, 0);
  PutHeader(frame.data(), address, 6, station);
  PutWord(&frame[8], address - 1);
  if (function == 6) {
    frame[7] = 6;
    PutWord(&frame[10], value & 0xFFFF);
  } else {
    frame[7] = 5;
    // The protocol knows just these two words for a coil, so a value of 1 must become 0xFF00.
    PutWord(&frame[10], (value & 0xFFFF) != 0 ? 0xFF00 : 0x0000);
  }
  return frame;
}

std::vector<unsigned char> BuildModbusTcpRegistersFrame(int station, int address, int function,
                                                        const std::vector<uint16_t>& words) {
  const std::vector<unsigned char> data = EncodeModbusWriteData(function, words);
  if (data.empty()) return {};
  const std::size_t n = words.size();
  std::vector<unsigned char> frame(13 + data.size(), 0);
  // The 7 are unit, function, address, quantity and byte count. With 4 data bytes the length field
  // is 11 and the frame 17 bytes.
  PutHeader(frame.data(), address, 7 + data.size(), station);
  frame[7] = static_cast<unsigned char>(function);
  PutWord(&frame[8], address - 1);
  PutWord(&frame[10], static_cast<int>(n));
  frame[12] = static_cast<unsigned char>(data.size());
  std::copy(data.begin(), data.end(), frame.begin() + 13);
  return frame;
}

bool DecodeModbusTcpReply(const unsigned char* frame, std::size_t count, ModbusTcpReply& reply) {
  reply = ModbusTcpReply{};
  if (count < kModbusTcpHeaderBytes + 1) return false;
  const std::size_t total = LengthField(frame) + 6;
  if (count < total || total < kModbusTcpHeaderBytes + 1) return false;
  reply.station = frame[6];
  reply.function = frame[7];
  // A read reply holds no register address, so it comes from the echoed transaction identifier, in
  // PutHeader's byte order.
  reply.startAddress = frame[0] | (frame[1] << 8);
  // A refused function 3 arrives as 0x83. It still decodes as true, with the bit left in
  // reply.function.
  if (reply.function & kExceptionBit) {
    if (total < kModbusTcpHeaderBytes + 2) return false;
    reply.exceptionCode = frame[8];
    return true;
  }
  switch (reply.function) {
    case 1:
    case 2:
    case 3:
    case 4: {
      if (total < kModbusTcpHeaderBytes + 2) return false;
      const std::size_t byteCount = frame[8];
      // A byte count beyond the frame would read the next reply's bytes: the frame is dropped.
      if (kModbusTcpHeaderBytes + 2 + byteCount > total) return false;
      // Points into the caller's frame without a copy, so the reply must not outlive that buffer.
      reply.data = frame + kModbusTcpHeaderBytes + 2;
      reply.dataBytes = byteCount;
      return true;
    }
    default:
      return true;
  }
}

void ModbusTcpStream::Feed(const unsigned char* data, std::size_t count) {
  m_buffer.insert(m_buffer.end(), data, data + count);
}

// Call until it returns false, since one Feed may complete several frames.
bool ModbusTcpStream::Next(std::vector<unsigned char>& frame) {
  if (m_buffer.size() < 6) return false;
  const std::size_t length = LengthField(m_buffer.data());
  // Such a header means the frame boundary is lost. With no marker to search for, everything
  // buffered is dropped.
  if (m_buffer[2] != 0 || m_buffer[3] != 0 || length < kMinLengthField || length > kMaxLengthField) {
    m_buffer.clear();
    return false;
  }
  const std::size_t total = length + 6;
  // A partial frame stays buffered for the next Feed.
  if (m_buffer.size() < total) return false;
  frame.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(total));
  m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(total));
  return true;
}
