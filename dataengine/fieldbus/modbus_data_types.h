#pragma once
// Modbus data types (point param6) and the conversion between register words and values, shared
// by the TCP and RTU masters.
//
// Codes: 0 int16, 1 uint16, 2 bit param7 of one word (empty param7: bit 1), 3/4 int32 low/high
// word first, 5/6 float low/high word first, 7/8 double first/last register most significant,
// 9/10 text low/high byte first (code page 936), 11 uint32 low word first (written as three words: the integer part low word first, then the
// hundredths),
// 12/13 uint32 low/high word first (TCP master only, not writable). Any other code has no value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"

using ModbusValueSet = std::vector<std::pair<std::wstring, std::wstring>>;

// Longest text point: a 256-byte buffer holding the text and its terminating zero.
constexpr int kModbusMaxTextRegisters = 127;

// Which master decodes: the RTU master has no codes 12 and 13.
enum class ModbusMaster { kTcp, kRtu };

// Registers a point collects: 1 for code 2, 2 for code 11, otherwise param7 truncated (at least 1,
// at most kModbusMaxTextRegisters).
int ModbusRegisterCount(const DataPointEntry& point);
// The bit of a code-2 point (param7 truncated, 1 when empty); -1 when outside 0..15.
int ModbusBitNumber(const DataPointEntry& point);

// The value text of the collected words into text; false (text as it was) when there are too few
// for the code or the code has no value. Numbers pass param4's conversion and are formatted with
// precision decimals.
bool DecodeModbusText(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                      int precision, ModbusMaster master, std::wstring& text);
// Appends (point name, value text) for the collected words, or nothing when DecodeModbusText has
// no value.
void DecodeModbusValue(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                       int precision, ModbusMaster master, ModbusValueSet& values);

// What the last decode of a point gave, so that words that did not change are neither decoded nor
// formatted again: the number of words decoded (the words themselves are kept by the caller) and
// the value text, if they had a value.
struct ModbusLastDecode {
  static constexpr uint32_t kNone = UINT32_MAX;  // no decode yet
  uint32_t count = kNone;
  bool hasValue = false;
  std::wstring text;
};
// The value text of the words, or null when they have no value; they are decoded only when they
// differ from those of the last decode (lastWords, room for count words), which are then replaced
// with them. The text is last's own, valid until the next call with last.
const std::wstring* ModbusValueText(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                                    int precision, ModbusMaster master, uint16_t* lastWords, ModbusLastDecode& last);
// Appends (point name, ModbusValueText's text) when the words have a value.
void AppendModbusValue(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                       int precision, ModbusMaster master, uint16_t* lastWords, ModbusLastDecode& last,
                       ModbusValueSet& values);

// The words a value (already converted for the device) is written as; empty when the code is not
// writable or the value does not fit it.
std::vector<uint16_t> EncodeModbusValue(const DataPointEntry& point, double value);

// Word order of the doubles: kFirstHigh = code 7, kLastHigh = code 8.
enum class ModbusDoubleOrder { kFirstHigh, kLastHigh };
// The word of a single-register write: the value truncated toward zero, its low 16 bits.
uint16_t ModbusSingleWord(double value);

// The double of four words, through the bit text ParseBitTextAsDouble reads.
double BuildModbusDouble(const uint16_t* words, ModbusDoubleOrder order);
// A text of '1' and '0' (first character most significant, at most 64) as the bit pattern of a
// double.
double ParseBitTextAsDouble(const std::string& bits);

// How a value is written (param6, param7).
enum class ModbusWriteKind { kBit, kSingle, kRegisters, kNone };
ModbusWriteKind ChooseModbusWrite(const DataPointEntry& point);

// The table a configured code writes to: coils (1, 5, 15), holding registers (3, 6, 16, 23) or
// none (discrete inputs, input registers and codes outside the tables are not writable).
enum class ModbusWriteTable { kCoils, kHoldingRegisters, kNone };
ModbusWriteTable ModbusWriteTableOf(int configuredFunction);

// Function of a single write: 5 for a coil, 16 for a register configured with 16 (a device that
// is given 16 may lack 6), 6 for the other holding registers, 0 when the code is not writable.
int ModbusSingleWriteFunction(int configuredFunction);
// Function of a several-register write: 15 for coils, 16 for holding registers, 0 when the code
// is not writable.
int ModbusRegistersWriteFunction(int configuredFunction);
// The word a bit write sends to the register of entry: its word with the point's bit set (value
// not 0) or cleared. False when the point is no bit of a holding register, or when there is no
// entry or its word is stale: the other 15 bits must be the device's.
bool ComposeModbusBitWord(const DataPointEntry& point, const DataPointEntry* entry, double value, uint16_t& word);

// Largest quantities of one several-register write (function 16) and several-coil write (15).
constexpr std::size_t kModbusMaxWriteRegisters = 123;
constexpr std::size_t kModbusMaxWriteCoils = 1968;
// The data bytes after the byte count of a several write: for function 16 the words high byte
// first; for function 15 one coil per word, on when the word is not 0, the first coil in the lowest
// bit of the first byte. Empty for no words, too many, or any other function.
std::vector<unsigned char> EncodeModbusWriteData(int function, const std::vector<uint16_t>& words);
