#include "tests/dataengine/fieldbus/modbus_test_support.h"

#include <cstdio>
#include <cstdlib>

namespace modbustest {

std::vector<unsigned char> Bytes(const std::string& hex) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out.push_back(static_cast<unsigned char>(std::strtoul(digits.c_str(), nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

std::string Hex(const unsigned char* data, std::size_t count) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", data[i]);
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

DataPointEntry Point(const std::wstring& name, const std::wstring& station, const std::wstring& address,
                     const std::wstring& function, const std::wstring& type, const std::wstring& count,
                     const std::wstring& host, const std::wstring& conversion) {
  DataPointEntry point;
  point.name = name;
  point.sourceType = L"modbus";
  point.param1 = station;
  point.param2 = address;
  point.param3 = function;
  point.param4 = conversion;
  point.param5 = host;
  point.param6 = type;
  point.param7 = count;
  return point;
}

}  // namespace modbustest
