#include "common/s7/s7_value.h"

#include <cmath>
#include <limits>

#include "common/s7/s7_address.h"
#include "platform/s7/s7_client.h"
#include "platform/s7/s7_codec.h"
#include "platform/text/text.h"

namespace s7value {

namespace {

namespace s7 = platform::s7;

constexpr int kBitsPerByte = 8;
// The address field of a request item: 24 bits of bit address (or of element number).
constexpr int64_t kAddressFieldEnd = int64_t{1} << 24;
constexpr int kHighestDbNumber = 0xFFFF;
constexpr int kHighestBit = 7;
// Areas whose items count 2-byte elements from an element number (timers and counters).
constexpr int kFirstElementArea = 0x1C;
constexpr int kLastElementArea = 0x1F;

constexpr double kFloatMax = std::numeric_limits<float>::max();

constexpr S7ValueType kTypes[] = {
    {VT_BOOL, 1, true, true, true, 0, 1, L"VT_BOOL"},
    {VT_I1, 1, false, true, true, -128, 127, L"VT_I1"},
    {VT_UI1, 1, false, true, true, 0, 255, L"VT_UI1"},
    {VT_INT, 2, false, true, true, -32768, 32767, L"VT_INT"},
    {VT_I2, 2, false, false, true, -32768, 32767, L"VT_I2"},
    {VT_UINT, 2, false, true, true, 0, 65535, L"VT_UINT"},
    {VT_UI2, 2, false, true, true, 0, 65535, L"VT_UI2"},
    {VT_I4, 4, false, true, true, -2147483648.0, 2147483647.0, L"VT_I4"},
    {VT_UI4, 4, false, true, true, 0, 4294967295.0, L"VT_UI4"},
    {VT_R4, 4, false, true, false, -kFloatMax, kFloatMax, L"VT_R4"},
    {VT_R8, 8, false, false, false, 0, 0, L"VT_R8"},
    {VT_I8, 8, false, false, false, 0, 0, L"VT_I8"},
    {VT_UI8, 8, false, false, false, 0, 0, L"VT_UI8"},
};

}  // namespace

const S7ValueType* FindValueType(int type) {
  for (const S7ValueType& row : kTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

int BytesOf(int type) {
  const S7ValueType* row = FindValueType(type);
  return row != nullptr && row->drivers && !row->bit ? row->bytes : 0;
}

bool IsServedType(int type) {
  const S7ValueType* row = FindValueType(type);
  return row != nullptr && row->drivers;
}

bool AddressFits(int area, int dbNumber, int byteOffset, int bitNumber) {
  if (dbNumber < 0 || dbNumber > kHighestDbNumber || bitNumber < 0 || bitNumber > kHighestBit || byteOffset < 0) {
    return false;
  }
  if (area >= kFirstElementArea && area <= kLastElementArea) return byteOffset < kAddressFieldEnd;
  return static_cast<int64_t>(byteOffset) * kBitsPerByte + kHighestBit < kAddressFieldEnd;
}

bool AddItem(s7::S7ReadRequest& request, int type, int area, int dbNumber, int byteOffset, int bitNumber, bool wide) {
  const S7ValueType* row = FindValueType(type);
  if (row == nullptr || (!row->drivers && !wide) || !AddressFits(area, dbNumber, byteOffset, bitNumber)) return false;
  if (row->bit) {
    request.AddBitVar(area, dbNumber, byteOffset * kBitsPerByte + bitNumber);
  } else {
    request.AddVar(area, dbNumber, byteOffset, row->bytes);
  }
  return true;
}

double ReadValue(s7::S7Connection& connection, int type) {
  switch (type) {
    case VT_R4: return connection.GetFloat();
    case VT_INT:
    case VT_I2: return connection.GetS16();
    case VT_UINT:
    case VT_UI2: return connection.GetU16();
    case VT_UI1:
    case VT_BOOL: return connection.GetU8();
    case VT_I1: return connection.GetS8();
    case VT_I4: return connection.GetS32();
    case VT_UI4: return static_cast<double>(connection.GetU32());
    case VT_R8: return connection.GetDouble();
    case VT_I8: return static_cast<double>(connection.GetS64());
    case VT_UI8: return static_cast<double>(connection.GetU64());
    default: return 0.0;
  }
}

bool EncodeValue(int type, double value, std::vector<uint8_t>& out) {
  const S7ValueType* row = FindValueType(type);
  if (row == nullptr || !row->drivers || !std::isfinite(value)) return false;
  const double device = row->integer ? std::trunc(value) : value;
  if (device < row->lowest || device > row->highest) return false;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(row->bytes));
  if (type == VT_R4) {
    s7::PutFloat(bytes.data(), static_cast<float>(device));
  } else {
    // In range: the two's complement of a negative value fits the type's bytes.
    const auto bits = static_cast<uint32_t>(static_cast<int64_t>(device));
    switch (row->bytes) {
      case 1: s7::Put8(bytes.data(), bits); break;
      case 2: s7::Put16(bytes.data(), bits); break;
      default: s7::Put32(bytes.data(), bits); break;
    }
  }
  out = std::move(bytes);
  return true;
}

std::wstring WriteRefusalLine(const std::wstring& point, int type, double value, double device) {
  const S7ValueType* row = FindValueType(type);
  std::vector<uint8_t> unused;
  if (row == nullptr || !row->drivers || EncodeValue(type, device, unused)) return std::wstring();
  std::wstring line = platform::text::FormatW(L"ERROR: S7 write of %ls->%.10g", point.c_str(), value);
  // A scaled value is shown as the controller would have got it.
  if (device != value && !(std::isnan(device) && std::isnan(value))) {
    line += platform::text::FormatW(L" (%.10g at the controller)", device);
  }
  if (!std::isfinite(device)) return line + L" refused: not a finite number\r\n";
  return line + platform::text::FormatW(L" refused: beyond what %ls holds (%.10g to %.10g)\r\n", row->name,
                                        row->lowest, row->highest);
}

int WriteEncoded(s7::S7Connection& connection, int type, int area, int dbNumber, int byteOffset, int bitNumber,
                 const std::vector<uint8_t>& data) {
  const S7ValueType* row = FindValueType(type);
  if (row == nullptr || data.empty() || !AddressFits(area, dbNumber, byteOffset, bitNumber)) return s7::kErrMalformed;
  if (row->bit) return connection.WriteBits(area, dbNumber, byteOffset * kBitsPerByte + bitNumber, 1, data.data());
  return connection.WriteBytes(area, dbNumber, byteOffset, static_cast<int>(data.size()), data.data());
}

S7PointAddress ParsePointAddress(const std::wstring& address, VARENUM defaultType, VARENUM doubleWordType) {
  S7PointAddress parsed;
  parsed.area = s7address::kAreaDB;
  parsed.type = s7address::GetPointDBPos(address, parsed.dbNumber, parsed.byteOffset, parsed.bitNumber, parsed.area,
                                         defaultType, doubleWordType);
  if (!AddressFits(parsed.area, parsed.dbNumber, parsed.byteOffset, parsed.bitNumber)) {
    parsed.refused = true;
    parsed.type = VT_EMPTY;
  }
  return parsed;
}

std::vector<std::wstring> CS7AddressTable::Build(const std::vector<DataPointEntry>& points) {
  m_addresses.clear();
  m_nameIndex.clear();
  std::vector<std::wstring> refused;
  m_addresses.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    m_addresses.push_back(ParsePointAddress(points[i].param1, static_cast<VARENUM>(points[i].GetS7ValueType())));
    if (m_addresses.back().refused) refused.push_back(points[i].name);
    m_nameIndex[points[i].name] = static_cast<int>(i);
  }
  return refused;
}

int CS7AddressTable::Find(const std::wstring& name) const {
  const auto it = m_nameIndex.find(name);
  if (it == m_nameIndex.end() || it->second < 0 || static_cast<std::size_t>(it->second) >= m_addresses.size()) {
    return -1;
  }
  return it->second;
}

bool CS7AddressTable::AddItem(s7::S7ReadRequest& request, std::size_t i) const {
  if (i >= m_addresses.size()) return false;
  const S7PointAddress& a = m_addresses[i];
  return s7value::AddItem(request, a.type, a.area, a.dbNumber, a.byteOffset, a.bitNumber);
}

std::vector<int> CS7AddressTable::Types() const {
  std::vector<int> out;
  for (const S7PointAddress& a : m_addresses) out.push_back(a.type);
  return out;
}

std::vector<int> CS7AddressTable::DbNumbers() const {
  std::vector<int> out;
  for (const S7PointAddress& a : m_addresses) out.push_back(a.dbNumber);
  return out;
}

std::vector<int> CS7AddressTable::ByteOffsets() const {
  std::vector<int> out;
  for (const S7PointAddress& a : m_addresses) out.push_back(a.byteOffset);
  return out;
}

}  // namespace s7value
