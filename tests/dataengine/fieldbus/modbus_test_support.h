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

#include <memory>

namespace e2e {
class CChildProcess;
}

namespace modbustest {

// A free TCP port on 127.0.0.1 (bound and released again).
uint16_t FreePort();

// Debian's pymodbus TCP server (tests/peers/modbus_peer.py) on a free 127.0.0.1 port, stopped by
// PID. Its output is kept in the scratch folder.
class ModbusPeer {
 public:
  // demo: the moving registers of the demo as well.
  explicit ModbusPeer(const std::string& name, bool demo = false);
  ~ModbusPeer();
  // Serves the same map as Modbus RTU on this device too (before Start).
  void SetSerialDevice(const std::string& path) { m_serialDevice = path; }
  // Starts the server (again, on the same port) and waits until it takes connections.
  bool Start();
  void Stop();
  uint16_t Port() const { return m_port; }
  std::string Output() const;
  // Reads count values of table (hr, ir, co, di) from zero-based index with pymodbus's own
  // client; empty on failure.
  std::vector<int> Read(const std::string& table, int index, int count);

 private:
  std::string m_name;
  bool m_demo;
  uint16_t m_port;
  std::string m_folder;
  std::string m_serialDevice;
  std::unique_ptr<e2e::CChildProcess> m_process;
};

}  // namespace modbustest
