#pragma once
// BACnet points for the client's tests.
#include <string>

#include "common/point/data_point_entry.h"

namespace bacnettest {

// A bacnet point: device (param1), object type text (param2), instance (param3).
inline DataPointEntry BacnetPoint(int id, const std::wstring& name, const std::wstring& device,
                                  const std::wstring& type, const std::wstring& instance) {
  DataPointEntry point;
  point.id = id;
  point.name = name;
  point.sourceType = L"bacnet";
  point.param1 = device;
  point.param2 = type;
  point.param3 = instance;
  return point;
}

}  // namespace bacnettest
