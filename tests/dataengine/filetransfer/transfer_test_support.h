#pragma once
// Helpers of the project-file transfer tests: a scratch program folder, an owner that records what
// the transfer reports, project files built with the sqlcipher tool, and plain TCP peers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dataengine/core/file_transfer/file_transfer_owner.h"

namespace transfertest {

namespace fs = std::filesystem;

constexpr char kProjectKey[] = "KTW.lumo-1987";

// Points the program folder at a scratch folder of the test's own (named after the test) and
// silences the console; both are restored afterwards.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path m_folder;
};

// Records log lines and unit01 writes in order.
class RecordingOwner : public IFileTransferOwner {
 public:
  void WriteLog(const std::wstring& text) override;
  bool WriteUnit01(const std::wstring& key, const std::wstring& value) override;
  std::vector<std::wstring> Logs() const;
  std::vector<std::pair<std::wstring, std::wstring>> Keys() const;
  // Whether any log line contains part.
  bool Logged(const std::wstring& part) const;

 private:
  mutable std::mutex m_lock;
  std::vector<std::wstring> m_logs;
  std::vector<std::pair<std::wstring, std::wstring>> m_keys;
};

// Builds a project file with the sqlcipher tool: a list_point table with pointCount rows, encrypted
// with key (plain when key is empty), plus padBytes of random data in a table of its own. Fails the
// test when the tool fails.
void MakeProjectFile(const fs::path& path, const std::string& key, int pointCount, int padBytes = 0);

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);

// Connects to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);
// Sends bytes over a new connection to 127.0.0.1:port and closes it. False when any step fails.
bool SendToLoopback(int port, const std::string& bytes);
// Waits up to timeoutMs until the peer closes fd (end of stream or reset); false on time-out.
bool WaitPeerClosed(int fd, int timeoutMs);
void CloseSocket(int fd);

// A listener on 127.0.0.1 (free port) that accepts one connection and collects everything until
// the sender closes it.
class OneShotReceiver {
 public:
  OneShotReceiver();
  ~OneShotReceiver();
  int Port() const { return m_port; }
  // Waits for the connection and its end; false when none came within timeoutMs.
  bool Receive(int timeoutMs, std::string& bytes);
  // Whether a connection is waiting to be accepted now.
  bool ConnectionPending();

 private:
  int m_listen = -1;
  int m_port = 0;
};

}  // namespace transfertest
