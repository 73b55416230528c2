#pragma once
// Helpers of the Modbus tests: byte texts such as "01 03 00 00" and Modbus points built from their
// parameters.
#include <cstdint>
#include <string>
#include <vector>

#include "common/point/data_point_entry.h"

namespace modbustest {

// "01 03 0A" -> {0x01, 0x03, 0x0A}; spaces are ignored.
std::vector<unsigned char> Bytes(const std::string& hex);
// The bytes as "01 03 0A" (upper case, single spaces).
std::string Hex(const unsigned char* data, std::size_t count);
inline std::string Hex(const std::vector<unsigned char>& bytes) { return Hex(bytes.data(), bytes.size()); }

// A Modbus point: station, address, function, data type, register count or bit (param7), host
// (param5) and conversion (param4).
DataPointEntry Point(const std::wstring& name, const std::wstring& station, const std::wstring& address,
                     const std::wstring& function, const std::wstring& type = L"0", const std::wstring& count = L"",
                     const std::wstring& host = L"127.0.0.1", const std::wstring& conversion = L"");

}  // namespace modbustest
