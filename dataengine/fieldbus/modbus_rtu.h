#pragma once
// Modbus RTU request frames and the Modbus CRC. CModbusRTU builds the read request and the single
// write request in its own 256-byte buffer (valid until the next build); the function-16 frames
// are free functions over a caller's buffer. Addresses go out as the configured address minus 1,
// 16-bit fields high byte first, the CRC low byte first on the wire.
#include <cstddef>
#include <cstdint>
#include <vector>

class CModbusRTU {
 public:
  static constexpr std::size_t kFrameBufferBytes = 256;

  CModbusRTU() = default;
  virtual ~CModbusRTU() = default;

  // CRC-16 of Modbus RTU (reflected 0xA001, start 0xFFFF), returned with the byte
  // that goes first on the wire in its high half. 0xFFFF for no bytes.
  static uint16_t CalcCRC(const unsigned char* data, uint16_t count);

  // Read request, 8 bytes: station, function (the read form), first - 1, quantity, CRC.
  const unsigned char* BuildReadFrame(int station, int firstAddress, int lastAddress, int function, int& length);
  // Single write, 8 bytes: function 1 or 5 goes out as 5 with FF 00 / 00 00 by the low 16 bits
  // of value; any other function carries those 16 bits.
  const unsigned char* BuildWriteFrame(int station, int address, int value, int function, int& length);

 private:
  unsigned char m_frame[kFrameBufferBytes] = {};
};

// Function-16 write of one register, 11 bytes.
std::vector<unsigned char> BuildRtuSingleRegisterFrame(int station, int address, uint16_t value);
// Several-register write with function 16, 9 + 2n bytes, or several-coil write with function 15
// (one coil per word, on when not 0), 9 + ceil(n / 8) bytes; empty for no words, more than 123
// registers or 1968 coils, or any other function.
std::vector<unsigned char> BuildRtuRegistersFrame(int station, int address, int function,
                                                  const std::vector<uint16_t>& words);
