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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace modbustest {

namespace {

constexpr int kPeerStartMs = 15000;

bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

ModbusPeer::ModbusPeer(const std::string& name, bool demo)
    : m_name(name), m_demo(demo), m_port(FreePort()), m_folder(testenv::ScratchDir("modbus_peer_" + name).string()) {}

ModbusPeer::~ModbusPeer() { Stop(); }

bool ModbusPeer::Start() {
  Stop();
  m_process = std::make_unique<e2e::CChildProcess>();
  std::map<std::string, std::string> environment = {{"MODBUS_PEER_PORT", std::to_string(m_port)},
                                                    {"MODBUS_PEER_MODE", m_demo ? "demo" : "serve"}};
  if (!m_serialDevice.empty()) environment["MODBUS_PEER_SERIAL"] = m_serialDevice;
  if (!m_process->Start(QOR_PEERS_DIR "/modbus_peer.py", m_folder, m_folder + "/peer.out", environment)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerStartMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!m_process->Running()) return false;
    if (CanConnect(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ModbusPeer::Stop() {
  if (!m_process) return;
  if (m_process->Running()) {
    m_process->Signal(SIGTERM);
    int code = 0;
    if (!m_process->WaitForExit(3000, code)) m_process->Kill();
  }
  m_process.reset();
}

std::string ModbusPeer::Output() const { return e2e::ReadFileText(m_folder + "/peer.out"); }

std::vector<int> ModbusPeer::Read(const std::string& table, int index, int count) {
  e2e::CChildProcess reader;
  const std::string output = m_folder + "/read.out";
  const std::map<std::string, std::string> environment = {
      {"MODBUS_PEER_PORT", std::to_string(m_port)},
      {"MODBUS_PEER_MODE", "read"},
      {"MODBUS_PEER_READ", table + " " + std::to_string(index) + " " + std::to_string(count)}};
  if (!reader.Start(QOR_PEERS_DIR "/modbus_peer.py", m_folder, output, environment)) return {};
  int code = -1;
  if (!reader.WaitForExit(10000, code) || code != 0) return {};
  std::istringstream text(e2e::ReadFileText(output));
  std::vector<int> values;
  int value;
  while (text >> value) values.push_back(value);
  return values;
}

}  // namespace modbustest
