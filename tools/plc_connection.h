#pragma once
// qorS7Test's link to one S7 controller: the connection record, one connection attempt, the write
// and the read of one point, and the address decoding the tool uses. The operations print their
// progress on the console, as the tool's user reads it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/point/var_type.h"
#include "common/s7/s7_plc_link.h"
#include "common/s7/s7_value.h"
#include "platform/s7/s7_client.h"

namespace tools {

// One per run. The connection objects exist from a successful connection attempt on.
struct PlcConnection {
  explicit PlcConnection(std::wstring type) : pointType(std::move(type)) {}
  ~PlcConnection();
  PlcConnection(const PlcConnection&) = delete;
  PlcConnection& operator=(const PlcConnection&) = delete;

  s7value::CS7PlcLink link;
  // The input section's point type: a type name that overrides the decoded type of reads.
  std::wstring pointType;
};

// Releases the connection: clears the flag, ends connection and adapter, closes the socket.
void DisconnectPlc(PlcConnection& connection);
// One attempt on port 102 of ip with rack and slot (two tries of the S7 connect on one socket).
bool ConnectPlc(const std::wstring& ip, int rack, int slot, PlcConnection& connection);
// The same over a link of the caller's (tests): no socket is opened.
bool ConnectPlcOver(std::unique_ptr<platform::s7::IS7Link> link, int rack, int slot, PlcConnection& connection);
// Writes value to the point at address with the type decoded from the address. False when not
// connected, when the controller refuses, or when the type cannot hold the value (then the
// refusal line the S7 programs share is printed).
bool WritePlcPoint(PlcConnection& connection, double value, const std::wstring& address);
// Reads the point at address once; value is set only on success.
bool ReadPLCData(PlcConnection& connection, const std::wstring& address, double& value);

// Decodes an address as the tool does: outputs start as area 0x84, DB 0, byte 0, bit 0; the type
// always comes from the address, and the size letter "D" of the area forms is an unsigned double
// word. An address outside the controller's address field is refused (type VT_EMPTY).
s7value::S7PointAddress DecodeAddress(const std::wstring& address);

// What one read asks for: a bit variable (bitAddress = byte * 8 + bit) or bytes. A refused
// address asks for nothing.
struct ReadPlan : s7value::S7PointAddress {
  bool bit = false;
  int bytes = 0;  // 0: the type has no read (nothing is sent)
};
// The decoded address with the point-type override (exact, case-sensitive type names).
ReadPlan PlanRead(const std::wstring& address, const std::wstring& pointType);

// What one write sends: data for a byte write, or one byte for a bit write.
struct WritePlan : s7value::S7PointAddress {
  bool bit = false;
  std::vector<uint8_t> data;  // empty: the type has no write
};
// The decoded address (point type plays no part) and the value encoded in the controller's byte
// order; integers are the value truncated toward zero. A value outside the type's range (or not a
// number) leaves data empty: nothing is sent rather than a wrapped or cut value.
WritePlan PlanWrite(const std::wstring& address, double value);

// Text in the system code page and back (the address given to the socket, error texts).
std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);

}  // namespace tools
