/*
 * Turns register words into value text, and values back into words and request bytes. On the read
 * side DecodeModbusText picks a word layout by type code, lets the point convert the number and
 * formats it; ModbusValueText puts a comparison with the previous words in front of it, so
 * unchanged words skip that work. On the write side the point's parameters choose the kind of
 * write and the function code, EncodeModbusValue lays out the words and EncodeModbusWriteData
 * packs them into bytes. What is remembered between reads lives with the caller, in lastWords and
 * ModbusLastDecode.
 */
#include "dataengine/fieldbus/modbus_data_types.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "dataengine/fieldbus/modbus_groups.h"

namespace {

// These numbers are compared directly with the configured param6, so renumbering them would change
// the meaning of existing points. Code 11 is collected as two words but written as three.
enum Code : int {
  kInt16 = 0,
  kUInt16 = 1,
  kBit = 2,
  kInt32LowFirst = 3,
  kInt32HighFirst = 4,
  kFloatLowFirst = 5,
  kFloatHighFirst = 6,
  kDoubleFirstHigh = 7,
  kDoubleLastHigh = 8,
  kTextLowFirst = 9,
  kTextHighFirst = 10,
  kUInt32Write3 = 11,
  kUInt32LowFirst = 12,
  kUInt32HighFirst = 13,
};

// Room for two bytes from each of 127 registers (254) with at least one zero byte left to end the
// text.
constexpr std::size_t kTextBufferBytes = 256;
constexpr int kBitsPerWord = 16;

// The cast comes before the shift because a uint16_t would be promoted to signed int, which cannot
// hold a high word of 0x8000 or more shifted by 16.
uint32_t Join(uint16_t high, uint16_t low) { return (static_cast<uint32_t>(high) << 16) | low; }

float FloatFromBits(uint32_t bits) {
  float f;
  // Copies the bit pattern; a numeric cast would convert the integer's value instead, and reading
  // through a cast pointer would break the aliasing rules.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t BitsOfFloat(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

uint64_t BitsOfDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Words a code needs before it has a value.
std::size_t WordsNeeded(int code) {
  switch (code) {
    case kInt32LowFirst:
    case kInt32HighFirst:
    case kFloatLowFirst:
    case kFloatHighFirst:
    case kUInt32Write3:
    case kUInt32LowFirst:
    case kUInt32HighFirst:
      return 2;
    case kDoubleFirstHigh:
    case kDoubleLastHigh:
      return 4;
    // Covers the 16-bit and bit codes, and text, which may be a single register long. Unknown
    // codes pass here too and are turned down by the default case of DecodeModbusText.
    default:
      return 1;
  }
}

// Truncation toward zero to a 32-bit integer, as the C conversion does for values in range;
// values outside saturate instead of being undefined.
int32_t TruncateToInt32(double value) {
  // NaN has to be caught first: both range comparisons below are false for it, and it would reach
  // the cast.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

int ModbusRegisterCount(const DataPointEntry& point) {
  const int code = ModbusDataType(point);
  if (code == kBit) return 1;
  if (code == kUInt32Write3) return 2;
  // No value takes more words than a text point holds; more registers would be collected in vain.
  const double count = point.GetScaleFactor();
  // Written as a negation so that NaN also gives 1. The upper limit is compared as a double before
  // the cast, because a huge param7 would not fit an int.
  if (!(count >= 1.0)) return 1;
  return count >= kModbusMaxTextRegisters ? kModbusMaxTextRegisters : static_cast<int>(count);
}

int ModbusBitNumber(const DataPointEntry& point) {
  const double number = point.GetScaleFactor();
  // The lower bound is -1.0 and not 0 because truncation moves -0.5 to bit 0; likewise 15.9 gives
  // bit 15, while 16 and NaN give -1.
  if (!(number > -1.0 && number < kBitsPerWord)) return -1;
  return static_cast<int>(number);
}

bool DecodeModbusText(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                      int precision, ModbusMaster master, std::wstring& text) {
  // Must stay ahead of the switch: the cases index words without checking, up to words[3] for the
  // doubles.
  if (count == 0 || count < WordsNeeded(code)) return false;
  double number = 0.0;
  switch (code) {
    case kInt16: number = static_cast<int16_t>(words[0]); break;
    case kUInt16: number = words[0]; break;
    case kBit: {
      const int bit = ModbusBitNumber(point);
      if (bit < 0) return false;
      number = (words[0] >> bit) & 1;
      break;
    }
    // Join takes the high word first, so the low-first layout swaps the arguments: words {0x0001,
    // 0x0002} give 0x00020001, or 131073. The signed cast makes 0xFFFFFFFF come out as -1.
    case kInt32LowFirst: number = static_cast<int32_t>(Join(words[1], words[0])); break;
    case kInt32HighFirst: number = static_cast<int32_t>(Join(words[0], words[1])); break;
    case kFloatLowFirst: number = FloatFromBits(Join(words[1], words[0])); break;
    case kFloatHighFirst: number = FloatFromBits(Join(words[0], words[1])); break;
    case kDoubleFirstHigh: number = BuildModbusDouble(words, ModbusDoubleOrder::kFirstHigh); break;
    case kDoubleLastHigh: number = BuildModbusDouble(words, ModbusDoubleOrder::kLastHigh); break;
    case kUInt32Write3:
    case kUInt32LowFirst:
    case kUInt32HighFirst:
      // Code 11 is decoded for both masters, low word first like code 12; the RTU master gets no
      // value for 12 and 13.
      if (code != kUInt32Write3 && master == ModbusMaster::kRtu) return false;
      number = code == kUInt32HighFirst ? Join(words[0], words[1]) : Join(words[1], words[0]);
      break;
    case kTextLowFirst:
    case kTextHighFirst: {
      char buffer[kTextBufferBytes] = {};
      // Extra words are ignored, which keeps the last index written at 253 and the zero terminator
      // in place.
      const std::size_t n = std::min<std::size_t>(count, kModbusMaxTextRegisters);
      for (std::size_t i = 0; i < n; ++i) {
        const char low = static_cast<char>(words[i] & 0xFF);
        const char high = static_cast<char>(words[i] >> 8);
        // For the word 0x4142 the low-first code stores "BA" and the high-first code "AB".
        buffer[2 * i] = code == kTextLowFirst ? low : high;
        buffer[2 * i + 1] = code == kTextLowFirst ? high : low;
      }
      // The text ends at the first zero byte, so zero padding in the remaining registers does not
      // show up in it.
      text = AnsiToWide(std::string_view(buffer, std::strlen(buffer)));
      return true;
    }
    default:
      return false;
  }
  // Reached by the numeric codes only; text has already returned, without conversion or precision.
  text = DoubleToWString(precision, point.ConvertValue(true, number));
  return true;
}

void DecodeModbusValue(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                       int precision, ModbusMaster master, ModbusValueSet& values) {
  std::wstring text;
  if (DecodeModbusText(code, words, count, point, precision, master, text)) values.emplace_back(point.name, std::move(text));
}

const std::wstring* ModbusValueText(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                                    int precision, ModbusMaster master, uint16_t* lastWords, ModbusLastDecode& last) {
  // Before the first decode last.count is kNone, so the count test decides and lastWords is not
  // read uninitialised. Only the words are compared: after a change of code, point settings,
  // precision or master, the caller has to reset last to get a new text.
  if (last.count != count || !std::equal(words, words + count, lastWords)) {
    last.hasValue = DecodeModbusText(code, words, count, point, precision, master, last.text);
    // DecodeModbusText leaves its output as it was on failure, so the text of the earlier words is
    // dropped here.
    if (!last.hasValue) last.text.clear();
    std::copy(words, words + count, lastWords);
    last.count = static_cast<uint32_t>(count);
  }
  return last.hasValue ? &last.text : nullptr;
}

void AppendModbusValue(int code, const uint16_t* words, std::size_t count, const DataPointEntry& point,
                       int precision, ModbusMaster master, uint16_t* lastWords, ModbusLastDecode& last,
                       ModbusValueSet& values) {
  if (const std::wstring* text = ModbusValueText(code, words, count, point, precision, master, lastWords, last)) {
    // Copies the text rather than moving it, because last must keep it for the next round with
    // unchanged words.
    values.emplace_back(point.name, *text);
  }
}

std::vector<uint16_t> EncodeModbusValue(const DataPointEntry& point, double value) {
  const int code = ModbusDataType(point);
  switch (code) {
    case kInt16:
    case kUInt16:
      // Signed and unsigned share one path since only the low 16 bits are kept: -1 and 65535 both
      // become 0xFFFF.
      return {static_cast<uint16_t>(TruncateToInt32(value) & 0xFFFF)};
    case kInt32LowFirst:
    case kInt32HighFirst: {
      const uint32_t v = static_cast<uint32_t>(TruncateToInt32(value));
      const uint16_t low = static_cast<uint16_t>(v & 0xFFFF);
      const uint16_t high = static_cast<uint16_t>(v >> 16);
      return code == kInt32LowFirst ? std::vector<uint16_t>{low, high} : std::vector<uint16_t>{high, low};
    }
    case kFloatLowFirst:
    case kFloatHighFirst: {
      // The value is narrowed to float before its bits are split: 1.0 is 0x3F800000, so low is
      // 0x0000 and high is 0x3F80.
      const uint32_t bits = BitsOfFloat(static_cast<float>(value));
      const uint16_t low = static_cast<uint16_t>(bits & 0xFFFF);
      const uint16_t high = static_cast<uint16_t>(bits >> 16);
      return code == kFloatLowFirst ? std::vector<uint16_t>{low, high} : std::vector<uint16_t>{high, low};
    }
    case kDoubleFirstHigh:
    case kDoubleLastHigh: {
      const uint64_t bits = BitsOfDouble(value);
      // Most significant group first, which is already the order of code 7: 1.0 gives {0x3FF0, 0,
      // 0, 0}. Code 8 is the same list reversed.
      std::vector<uint16_t> groups = {static_cast<uint16_t>(bits >> 48), static_cast<uint16_t>(bits >> 32),
                                      static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)};
      if (code == kDoubleLastHigh) std::reverse(groups.begin(), groups.end());
      return groups;
    }
    case kUInt32Write3: {
      // An unsigned integer part and its hundredths, from the value rounded to the nearest
      // hundredth (1.15 is 114.999... hundredths as a double); values it cannot hold are not written.
      if (!(value >= 0.0 && value < 4294967296.0)) return {};
      // The range check above keeps the product far inside int64_t. For 70000.25 this gives
      // 7000025, hence v = 70000 (0x11170) and h = 25, written as {0x1170, 0x0001, 25}.
      const int64_t hundredths = std::llround(value * 100.0);
      const int64_t v = hundredths / 100;
      // Rounding can carry past the range checked above: 4294967295.999 becomes 4294967296.00,
      // which no longer fits 32 bits.
      if (v > 0xFFFFFFFFLL) return {};
      const uint16_t h = static_cast<uint16_t>(hundredths % 100);
      return {static_cast<uint16_t>(v & 0xFFFF), static_cast<uint16_t>((v >> 16) & 0xFFFF), h};
    }
    default:
      // Bits, text, codes 12 and 13 and unknown codes end here; an empty result tells the caller
      // that there is nothing to write.
      return {};
  }
}

// Does not look at the point's type code, unlike EncodeModbusValue: 3.9 gives 3 and -1 gives
// 0xFFFF.
uint16_t ModbusSingleWord(double value) { return static_cast<uint16_t>(TruncateToInt32(value) & 0xFFFF); }

double BuildModbusDouble(const uint16_t* words, ModbusDoubleOrder order) {
  std::string bits;
  bits.reserve(64);
  for (int i = 0; i < 4; ++i) {
    // Reads exactly four words, which the caller must supply. Only the word order changes; within
    // a word the highest bit still goes first.
    const uint16_t word = order == ModbusDoubleOrder::kFirstHigh ? words[i] : words[3 - i];
    for (int b = 15; b >= 0; --b) bits += ((word >> b) & 1) ? '1' : '0';
  }
  return ParseBitTextAsDouble(bits);
}

double ParseBitTextAsDouble(const std::string& bits) {
  uint64_t pattern = 0;
  // Each character shifts the earlier ones up, so a text shorter than 64 ends up in the low bits.
  // Characters other than '1' count as 0, and those past the 64th are ignored.
  for (std::size_t i = 0; i < bits.size() && i < 64; ++i) pattern = (pattern << 1) | (bits[i] == '1' ? 1u : 0u);
  double value;
  std::memcpy(&value, &pattern, sizeof value);
  return value;
}

ModbusWriteKind ChooseModbusWrite(const DataPointEntry& point) {
  // Tested before the count, because for a bit point param7 is a bit number: bit 5 must not be
  // taken for five registers.
  if (ModbusDataType(point) == kBit) return ModbusWriteKind::kBit;
  const double count = point.GetScaleFactor();
  if (count == 0.0 || count == 1.0) return ModbusWriteKind::kSingle;
  // The count is not truncated here, so 1.5 is a several-register write, while 0.5, negative
  // numbers and NaN fall through to kNone.
  if (count > 1.0) return ModbusWriteKind::kRegisters;
  return ModbusWriteKind::kNone;
}

ModbusWriteTable ModbusWriteTableOf(int configuredFunction) {
  switch (configuredFunction) {
    case 1:
    case 5:
    case 15:
      return ModbusWriteTable::kCoils;
    case 3:
    case 6:
    case 16:
    case 23:
      return ModbusWriteTable::kHoldingRegisters;
    default:
      return ModbusWriteTable::kNone;
  }
}

int ModbusSingleWriteFunction(int configuredFunction) {
  switch (ModbusWriteTableOf(configuredFunction)) {
    case ModbusWriteTable::kCoils: return 5;
    case ModbusWriteTable::kHoldingRegisters: return configuredFunction == 16 ? 16 : 6;
    default: return 0;
  }
}

int ModbusRegistersWriteFunction(int configuredFunction) {
  switch (ModbusWriteTableOf(configuredFunction)) {
    case ModbusWriteTable::kCoils: return 15;
    case ModbusWriteTable::kHoldingRegisters: return 16;
    default: return 0;
  }
}

bool ComposeModbusBitWord(const DataPointEntry& point, const DataPointEntry* entry, double value, uint16_t& word) {
  const int bit = ModbusBitNumber(point);
  if (ModbusWriteTableOf(ModbusConfiguredFunction(point)) != ModbusWriteTable::kHoldingRegisters || bit < 0) {
    return false;
  }
  // An entry starts with failCount 99, so a register that has not been read yet is refused by the
  // same test as a stale one.
  if (entry == nullptr || entry->failCount >= kModbusStaleRounds) return false;
  const uint16_t mask = static_cast<uint16_t>(1u << bit);
  // With rawWord 0x0005, setting bit 1 gives 0x0007 and clearing bit 0 gives 0x0004.
  word = static_cast<uint16_t>((entry->rawWord & ~mask) | (value != 0.0 ? mask : 0));
  return true;
}

std::vector<unsigned char> EncodeModbusWriteData(int function, const std::vector<uint16_t>& words) {
  const std::size_t n = words.size();
  std::vector<unsigned char> bytes;
  if (function == 15 && n >= 1 && n <= kModbusMaxWriteCoils) {
    // Rounds up to whole bytes and starts with every coil off: 10 coils take 2 bytes, and the 6
    // unused bits stay 0.
    bytes.assign((n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // Coil index 9 lands in byte 1, bit 1.
      if (words[i] != 0) bytes[i / 8] = static_cast<unsigned char>(bytes[i / 8] | (1u << (i % 8)));
    }
  } else if (function == 16 && n >= 1 && n <= kModbusMaxWriteRegisters) {
    for (uint16_t word : words) {
      bytes.push_back(static_cast<unsigned char>(word >> 8));
      bytes.push_back(static_cast<unsigned char>(word & 0xFF));
    }
  }
  return bytes;
}
