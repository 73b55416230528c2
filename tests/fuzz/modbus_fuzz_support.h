#pragma once
// What the Modbus reply-parser fuzz targets share: the points of their masters, and the check.
#include "common/point/data_point_entry.h"
#include "tests/fuzz/fuzz_check.h"

namespace modbusfuzz {

// A Modbus point: station, address, configured function, data type and register count (or bit).
inline DataPointEntry Point(const wchar_t* name, const wchar_t* station, const wchar_t* address,
                            const wchar_t* function, const wchar_t* type, const wchar_t* count,
                            const wchar_t* connection) {
  DataPointEntry point;
  point.name = name;
  point.param1 = station;
  point.param2 = address;
  point.param3 = function;
  point.param5 = connection;
  point.param6 = type;
  point.param7 = count;
  return point;
}

}  // namespace modbusfuzz
