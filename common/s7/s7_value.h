#pragma once
// S7 values: the one table of the value types an S7 point can have (request size, how its bytes
// are read, how a value is encoded for a write and which values its type can hold) and the address
// table of a controller's points. Shared by the S7 driver of qorcore, the S7 edition and qorS7Test;
// no state.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/point/data_point_entry.h"
#include "common/point/var_type.h"

namespace platform::s7 {
class S7Connection;
class S7ReadRequest;
}  // namespace platform::s7

namespace s7value {

// One value type as the controller holds it.
struct S7ValueType {
  VARENUM type;
  int bytes;          // bytes of the request; 1 for a bit
  bool bit;           // read and written as one bit
  bool drivers;       // read and written by the drivers; the others only qorS7Test reads
  bool integer;       // a written value is truncated toward zero first
  double lowest;      // range of a written value (after truncation)
  double highest;
  const wchar_t* name;  // the type's VT_ name, for messages
};
// The row of a type; nullptr for a type that has none.
const S7ValueType* FindValueType(int type);

// Bytes a type is read and written with by the drivers; 0 for a bit and for types they do not serve.
int BytesOf(int type);
// The drivers read and write the type (a bit or BytesOf > 0).
bool IsServedType(int type);

// Whether an address fits the 24-bit address field of a request (bit address byte * 8 + bit, or the
// element number of a timer or counter), the 16-bit DB number and a bit number 0..7. An address
// outside it would reach another byte or block of the controller.
bool AddressFits(int area, int dbNumber, int byteOffset, int bitNumber);

// Adds the item of a value at the address to the request: one bit, or the type's bytes. False (the
// request unchanged) for a type without a row, a type the drivers do not serve unless wide is set,
// or an address that does not fit.
bool AddItem(platform::s7::S7ReadRequest& request, int type, int area, int dbNumber, int byteOffset, int bitNumber,
             bool wide = false);
// The value of the connection's current result as the type reads it (a bit or byte as 0..255);
// 0 for a type without a row.
double ReadValue(platform::s7::S7Connection& connection, int type);
// The bytes a write of value sends, in the controller's byte order (one byte 0 or 1 for a bit).
// False, out untouched, when the type is not written or the value is not a number or outside the
// type's range: a value is never wrapped, cut to fewer bits or sent as infinity.
bool EncodeValue(int type, double value, std::vector<uint8_t>& out);

// The one line the three S7 programs print when EncodeValue refuses a value for a type the drivers
// write: "ERROR: S7 write of <point>-><value> refused: <why>\r\n" (point: the point's name, or its
// address where there is none; device: the value after the point's scaling). Empty when the type
// takes the value or writes nothing.
std::wstring WriteRefusalLine(const std::wstring& point, int type, double value, double device);

// Sends encoded bytes of the type to the address (a bit write for a bit type); the client's code.
int WriteEncoded(platform::s7::S7Connection& connection, int type, int area, int dbNumber, int byteOffset,
                 int bitNumber, const std::vector<uint8_t>& data);

// A point's address taken apart; refused when it does not fit the address field (type VT_EMPTY).
struct S7PointAddress {
  int type = VT_EMPTY;
  int dbNumber = 0;
  int byteOffset = 0;
  int bitNumber = 0;
  int area = 0;
  bool refused = false;
};
// Parses an address from fresh outputs (DB 0, byte 0, bit 0, area 0x84): a form that leaves one
// unset never takes another point's. doubleWordType as in s7address::GetPointDBPos.
S7PointAddress ParsePointAddress(const std::wstring& address, VARENUM defaultType, VARENUM doubleWordType = VT_R4);

// The address tables of a controller's points, one entry per point in list order, and the index
// of their names.
class CS7AddressTable {
 public:
  // Parses every point's param1 with the default type of its param2; returns the names of the
  // points whose address was refused (they read and write nothing).
  std::vector<std::wstring> Build(const std::vector<DataPointEntry>& points);
  std::size_t Size() const { return m_addresses.size(); }
  const S7PointAddress& At(std::size_t i) const { return m_addresses[i]; }
  std::size_t NameCount() const { return m_nameIndex.size(); }
  // Position of a point by name (the last of that name); -1 when the name is not there.
  int Find(const std::wstring& name) const;
  // Adds point i's item to the request; false for a point that reads nothing.
  bool AddItem(platform::s7::S7ReadRequest& request, std::size_t i) const;
  // The columns, for tests.
  std::vector<int> Types() const;
  std::vector<int> DbNumbers() const;
  std::vector<int> ByteOffsets() const;

 private:
  std::vector<S7PointAddress> m_addresses;
  std::map<std::wstring, int> m_nameIndex;
};

}  // namespace s7value
