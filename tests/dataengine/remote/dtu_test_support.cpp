#include "tests/dataengine/remote/dtu_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "dataengine/remote/dtu_sender.h"

namespace dtutest {

std::unique_ptr<CDTUSender> MakeTcpSender(uint16_t port, Zaftdatalink::CCommonDBAccess* access) {
  auto sender = std::make_unique<CDTUSender>(access, false, true, "", "127.0.0.1", port, false, 0, 0);
  sender->SetPausesForTesting(2, 20, 10, 50);
  sender->SetReconnectSecondsForTesting(1);
  return sender;
}

std::vector<std::string> CentreFrames(const std::string& log) {
  std::vector<std::string> frames;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("frame ", 0) == 0) frames.push_back(line.substr(6));
  }
  return frames;
}

std::string QueueCentreActions(const std::string& centreFolder, const std::string& actions) {
  static std::atomic<int> counter{0};
  char name[32];
  std::snprintf(name, sizeof name, "%06d.json", ++counter);
  const std::string path = centreFolder + "/outbox/" + name;
  {
    std::ofstream out(path + ".new", std::ios::trunc);
    out << actions;
  }
  std::rename((path + ".new").c_str(), path.c_str());
  return name;
}

std::string CreateUnit01Sql(const std::string& database) {
  std::string columns;
  for (int i = 1; i <= 15; ++i) columns += (i > 1 ? ", unitproperty" : "unitproperty") + std::string(i < 10 ? "0" : "") + std::to_string(i) + " text";
  return "create table " + database + ".unit01 (" + columns + ") engine=InnoDB default charset=utf8";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace dtutest
