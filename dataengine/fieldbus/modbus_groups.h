#pragma once
// What the Modbus TCP and RTU masters share about reading: the expansion of points into register
// entries (one per register), their order, the read groups (runs of consecutive registers of one
// station and one configured function code), the check of a group before its request, the group
// an exception reply marks, and the text form of frames in debug lines.
//
// Register entries are DataPointEntry copies with param2 set to the register's address; of their
// run-time fields updateTime is the time of the last reply, failCount the rounds missed since then
// (99 before the first reply), rawWord the last word (or bit) received and pointEnd marks the last
// register of a point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/point/data_point_entry.h"

struct ModbusReadGroup {
  std::wstring name;  // point of the group's first register entry
  int station = 0;
  int first = 0;
  int last = 0;  // inclusive
  int function = 0;  // configured function code of its entries
  bool exceptionMark = false;
  bool sentMark = false;
  bool pointEnd = true;
};

// Missed-rounds counters stop growing above this.
constexpr int kModbusMissedRoundsCap = 10000;
// A register (and the points built on it) counts as stale from this many missed rounds on.
constexpr int kModbusStaleRounds = 10;
// Default span limit of a group (unit01 modbusmutilcount).
constexpr int kModbusDefaultSpanLimit = 99;

// Point parameters read as integers by their leading digits (0 for text without digits).
int ModbusStation(const DataPointEntry& point);
int ModbusAddress(const DataPointEntry& point);
int ModbusConfiguredFunction(const DataPointEntry& point);
int ModbusDataType(const DataPointEntry& point);

// The function a configured code is read with: 5 and 15 read as 1; 6, 16 and 23 as 3; any other
// code as itself.
int ModbusReadFunction(int configuredFunction);
// The configured code as the masters treat it: 23 (read/write several registers) is served like 3.
int ModbusServedFunction(int configuredFunction);

// Register entries a point expands into: 1 for code 2, 2 for code 11, otherwise param7 truncated
// (1 when below 2), at most the size of the register space.
int ModbusEntryCount(const DataPointEntry& point);
// Lowest and highest register address a point may be configured with (numbered from 1).
constexpr int kModbusFirstAddress = 1;
constexpr int kModbusLastAddress = 65536;
// Whether every register of the point lies inside kModbusFirstAddress..kModbusLastAddress; a
// point outside would be sent as address - 1 cut to 16 bits and reach another register.
bool IsModbusAddressValid(const DataPointEntry& point);

// Rebuilds entries and groups from points: expansion, sort by (station, configured function,
// address), merge into gap-free groups of at most spanLimit + 1 registers (a group whose last
// entry is not a point end grows until it is).
void BuildModbusReadGroups(const std::vector<DataPointEntry>& points, int spanLimit,
                           std::vector<DataPointEntry>& entries, std::vector<ModbusReadGroup>& groups);

// Whether a group may be requested: station not negative, last not before first, a read function
// from 1 to 17.
bool IsModbusGroupValid(const ModbusReadGroup& group);

// Index of the group an exception reply for (station, plain function, address) marks, or
// groups.size() when none matches. Only a read function (1 to 4) marks a group: the one of that
// station whose configured code is read with it and whose range holds the address.
std::size_t FindModbusExceptionGroup(const std::vector<ModbusReadGroup>& groups, int station, int function,
                                     int address);

// Every byte as two upper-case hex digits and one space ("01 03 " for two bytes).
std::string FormatModbusFrameText(const unsigned char* data, std::size_t count);
