#include "tests/dataengine/fieldbus/iec104_station.h"

namespace iec104test {

std::string PointsArg(int firstAddress, int count, double firstValue) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += ",";
    text += std::to_string(firstAddress + i) + ":" + std::to_string(firstValue + i);
  }
  return text;
}

DataPointEntry MeasuredPoint(const std::wstring& name, int address, const std::wstring& divisor,
                             const std::wstring& group) {
  DataPointEntry point;
  point.name = name;
  point.sourceType = L"protocol104";
  point.param1 = L"127.0.0.1";
  point.param3 = group;
  point.param4 = std::to_wstring(address);
  point.param6 = divisor;
  return point;
}

std::map<std::wstring, std::wstring> ToMap(const DriverValueSet& values) {
  std::map<std::wstring, std::wstring> map;
  for (const auto& [name, value] : values) map.emplace(name, value);
  return map;
}

}  // namespace iec104test
