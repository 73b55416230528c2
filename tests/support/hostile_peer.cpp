/*
 * Runs a peer script as a child process and steers it through its command line. Start waits for
 * the line that announces the listener and takes the port from it; accepted connections are later
 * counted in the same output. The destructor ends the script.
 */
#include "tests/support/hostile_peer.h"

#include <signal.h>

#include <sstream>
#include <vector>

#include "platform/text/text.h"
#include "tests/support/core_installation.h"
#include "tests/support/test_env.h"

namespace e2e {

namespace {

constexpr int kListenMs = 10000;
constexpr int kStopMs = 3000;
constexpr char kListening[] = "LISTENING ";

std::string Hex(const std::string& bytes) {
  std::string out;
  // Without the cast a negative char would be widened with its sign; the bytes 0A FF give "0aff".
  for (char c : bytes) out += platform::text::Format("%02x", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

CHostilePeer::CHostilePeer(const std::string& name) : m_folder(testenv::ScratchDir("hostile_" + name).string()) {}

CHostilePeer::~CHostilePeer() {
  if (!m_process.Running()) return;
  m_process.Signal(SIGTERM);
  int code = 0;
  // The script gets kStopMs to end after SIGTERM before it is killed.
  if (!m_process.WaitForExit(kStopMs, code)) m_process.Kill();
}

const char* CHostilePeer::ModeName(Mode mode) {
  switch (mode) {
    case Mode::kBlackHole:
      return "blackhole";
    case Mode::kTrickle:
      return "trickle";
    case Mode::kCloseMidFrame:
      return "close-mid-frame";
  }
  // Reached only with a value outside the three cases.
  return "blackhole";
}

bool CHostilePeer::Start(const Options& options) {
  std::vector<std::string> arguments = {ModeName(options.mode), "--listen",
                                        options.address + ":" + std::to_string(options.port)};
  if (!options.frame.empty()) arguments.insert(arguments.end(), {"--frame", Hex(options.frame)});
  if (!options.fill.empty()) arguments.insert(arguments.end(), {"--fill", Hex(options.fill)});
  if (options.onRequest) arguments.push_back("--on-request");
  if (!m_process.Start(QOR_HOSTILE_PEER_SCRIPT, arguments, m_folder, m_folder + "/peer.out", {})) return false;
  if (!m_process.WaitForOutput(kListening, kListenMs)) return false;
  // sizeof counts the final zero, so 11 - 1 = 10 characters are skipped and the address follows.
  std::istringstream in(Output().substr(Output().find(kListening) + sizeof kListening - 1));
  std::string address;
  in >> address >> m_port;
  return m_port > 0;
}

int CHostilePeer::Accepted() const { return m_process.CountInOutput("ACCEPT "); }

bool CHostilePeer::WaitForAccept(int timeoutMs) {
  return WaitUntil([&] { return Accepted() > 0; }, timeoutMs);
}

std::string CHostilePeer::Output() const { return m_process.Output(); }

}  // namespace e2e
