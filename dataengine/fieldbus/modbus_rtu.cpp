/*
 * Builds Modbus RTU request frames: station, function, big-endian fields and a CRC over all bytes
 * before it. The CModbusRTU methods fill the object's own m_frame and return a pointer to it, so
 * the next build on the same object overwrites the previous frame. The free functions return
 * vectors of their own and use an empty one when the words cannot be encoded. Addresses are
 * numbered from 1 in the parameters and from 0 in the frame.
 */
#include "dataengine/fieldbus/modbus_rtu.h"

#include <algorithm>
#include <cstring>

#include "dataengine/fieldbus/modbus_data_types.h"

namespace {

// Lookup tables for the high and the low byte of the CRC register (Modbus over serial line).
struct CrcTables {
  unsigned char high[256];
  unsigned char low[256];
  CrcTables() {
    for (int i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i);
      // Eight steps of the bitwise CRC with the reflected polynomial 0xA001. Index 1 ends as
      // 0xC0C1, stored as low 0xC0 and high 0xC1.
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
      // Table entry for index i: the register after shifting out byte i, split into its bytes.
      low[i] = static_cast<unsigned char>(crc >> 8);
      // "High" here is the byte sent first, which is the lower half of the CRC register.
      high[i] = static_cast<unsigned char>(crc & 0xFF);
    }
  }
};

// The tables are computed on the first call and shared from then on.
const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

void PutWord(unsigned char* at, int value) {
  at[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}

void PutCrc(unsigned char* frame, std::size_t count) {
  // The frame needs two bytes of room after count for the CRC.
  const uint16_t crc = CModbusRTU::CalcCRC(frame, static_cast<uint16_t>(count));
  frame[count] = static_cast<unsigned char>(crc >> 8);
  frame[count + 1] = static_cast<unsigned char>(crc & 0xFF);
}

}  // namespace

uint16_t CModbusRTU::CalcCRC(const unsigned char* data, uint16_t count) {
  const CrcTables& tables = Tables();
  unsigned char high = 0xFF;
  unsigned char low = 0xFF;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char index = static_cast<unsigned char>(data[i] ^ high);
    // The order matters: high needs the old low, which the next line replaces.
    high = static_cast<unsigned char>(low ^ tables.high[index]);
    low = tables.low[index];
  }
  // The byte sent first is in the upper half, so PutCrc writes this value high byte first like any
  // other word.
  return static_cast<uint16_t>((high << 8) | low);
}

const unsigned char* CModbusRTU::BuildReadFrame(int station, int firstAddress, int lastAddress, int function,
                                                int& length) {
  std::memset(m_frame, 0, sizeof m_frame);
  m_frame[0] = static_cast<unsigned char>(station);
  m_frame[1] = static_cast<unsigned char>(function);
  PutWord(m_frame + 2, firstAddress - 1);
  // The field is a quantity, not an end address. Station 1, function 3, registers 1 to 10 give 01
  // 03 00 00 00 0A, followed by C5 CD.
  PutWord(m_frame + 4, lastAddress - firstAddress + 1);
  PutCrc(m_frame, 6);
  length = 8;
  return m_frame;
}

const unsigned char* CModbusRTU::BuildWriteFrame(int station, int address, int value, int function, int& length) {
  std::memset(m_frame, 0, sizeof m_frame);
  // A coil configured with its read code 1 is written with function 5; other codes go into the
  // frame as passed.
  const bool coil = function == 1 || function == 5;
  m_frame[0] = static_cast<unsigned char>(station);
  m_frame[1] = static_cast<unsigned char>(coil ? 5 : function);
  PutWord(m_frame + 2, address - 1);
  if (coil) {
    // Function 5 knows two values, 0xFF00 for on and 0x0000 for off, so any value with a nonzero
    // low word is sent as on.
    PutWord(m_frame + 4, (value & 0xFFFF) != 0 ? 0xFF00 : 0x0000);
  } else {
    PutWord(m_frame + 4, value & 0xFFFF);
  }
  PutCrc(m_frame, 6);
  length = 8;
  return m_frame;
}

std::vector<unsigned char> BuildRtuSingleRegisterFrame(int station, int address, uint16_t value) {
  // Seven header bytes, one register and two CRC bytes; function 16 carries a quantity and a byte
  // count even for one register.
  std::vector<unsigned char> frame(11, 0);
  frame[0] = static_cast<unsigned char>(station);
  frame[1] = 0x10;
  PutWord(&frame[2], address - 1);
  PutWord(&frame[4], 1);
  frame[6] = 2;
  PutWord(&frame[7], value);
  PutCrc(frame.data(), 9);
  return frame;
}

std::vector<unsigned char> BuildRtuRegistersFrame(int station, int address, int function,
                                                  const std::vector<uint16_t>& words) {
  const std::vector<unsigned char> data = EncodeModbusWriteData(function, words);
  if (data.empty()) return {};
  const std::size_t n = words.size();
  // Two registers give 4 data bytes and a 13-byte frame.
  std::vector<unsigned char> frame(9 + data.size(), 0);
  frame[0] = static_cast<unsigned char>(station);
  frame[1] = static_cast<unsigned char>(function);
  PutWord(&frame[2], address - 1);
  PutWord(&frame[4], static_cast<int>(n));
  // Fits one byte, because the limits in EncodeModbusWriteData allow at most 246 data bytes. For
  // 10 coils the quantity is 10 but this count is 2.
  frame[6] = static_cast<unsigned char>(data.size());
  std::copy(data.begin(), data.end(), frame.begin() + 7);
  PutCrc(frame.data(), 7 + data.size());
  return frame;
}
