#include "tests/dataengine/fieldbus/sim_peer.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"
#include "tests/support/test_env.h"

namespace simtest {

namespace {

constexpr int kStartMs = 10000;

}  // namespace

SimPeer::SimPeer(const std::string& script, const std::string& name, uint16_t port)
    : m_script(script),
      m_port(port != 0 ? port : modbustest::FreePort()),
      m_folder(testenv::ScratchDir("sim_peer_" + name).string()) {
  SetScript("{}");
  std::ofstream(m_folder + "/events.log", std::ios::trunc);
}

SimPeer::~SimPeer() { Stop(); }

bool SimPeer::Start() {
  Stop();
  m_process = std::make_unique<e2e::CChildProcess>();
  const std::map<std::string, std::string> environment = {{"PEER_PORT", std::to_string(m_port)},
                                                          {"PEER_SCRIPT", m_folder + "/script.json"},
                                                          {"PEER_LOG", m_folder + "/events.log"}};
  if (!m_process->Start(std::string(QOR_PEERS_DIR) + "/" + m_script, m_folder, m_folder + "/peer.out", environment)) {
    return false;
  }
  return m_process->WaitForOutput("peer on 127.0.0.1", kStartMs) && m_process->Running();
}

void SimPeer::Stop() {
  if (!m_process) return;
  if (m_process->Running()) {
    m_process->Signal(SIGTERM);
    int code = 0;
    if (!m_process->WaitForExit(3000, code)) m_process->Kill();
  }
  m_process.reset();
}

void SimPeer::SetScript(const std::string& json) {
  // Written aside and renamed, so the simulator never reads half a script.
  const std::string path = m_folder + "/script.json";
  {
    std::ofstream out(path + ".new", std::ios::trunc);
    out << json;
  }
  std::rename((path + ".new").c_str(), path.c_str());
}

std::string SimPeer::Log() const { return e2e::ReadFileText(m_folder + "/events.log"); }

int SimPeer::Count(const std::string& line) const {
  std::istringstream in(Log());
  std::string text;
  int count = 0;
  while (std::getline(in, text)) {
    if (text == line) ++count;
  }
  return count;
}

bool SimPeer::WaitFor(const std::string& line, int count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Count(line) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string SimPeer::Output() const { return e2e::ReadFileText(m_folder + "/peer.out"); }

}  // namespace simtest
