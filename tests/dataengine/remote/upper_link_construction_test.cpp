// The process-wide link object as the data engine builds it: nothing opened, nothing started, a
// new LogFile.dat, and statements queued to the file while no server is connected.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/db/redundancy_config.h"
#include "dataengine/remote/network_comm.h"
#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The link object on its own, outside the process-wide instance.
class TestNetworkComm : public CNetworkComm {
 public:
  TestNetworkComm() = default;
  ~TestNetworkComm() override = default;
};

int EntriesIn(const char* folder) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpperLinkConstructionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("upper_link");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    fs::create_directories(m_folder / "config");
    std::ofstream(m_folder / "config" / "config.dat") << "[client]\nlocation=site7\n";
    std::ofstream(m_folder / "LogFile.dat") << "a line of the previous run\r\n";
    CRedundancyConfig* redundancy = CRedundancyConfig::GetInstance();
    m_oldPeer = redundancy->GetPeerAddress();
    m_oldHost = redundancy->GetDatabaseHost();
    redundancy->SetPeerAddress(L"10.1.2.3");
    redundancy->SetDatabaseHost(L"10.1.2.4");
  }
  void TearDown() override {
    CRedundancyConfig::GetInstance()->SetPeerAddress(m_oldPeer);
    CRedundancyConfig::GetInstance()->SetDatabaseHost(m_oldHost);
    platform::files::SetProgramFolderForTesting("");
  }

  fs::path m_folder;
  std::wstring m_oldPeer;
  std::wstring m_oldHost;
};

TEST_F(UpperLinkConstructionTest, OpensNothingStartsNothingAndBeginsANewLog) {
  const int descriptors = EntriesIn("/proc/self/fd");
  const int threads = EntriesIn("/proc/self/task");
  auto link = std::make_unique<TestNetworkComm>();
  EXPECT_EQ(EntriesIn("/proc/self/fd"), descriptors) << "no socket or file stays open";
  EXPECT_EQ(EntriesIn("/proc/self/task"), threads) << "no thread runs";

  EXPECT_FALSE(fs::exists(m_folder / "LogFile.dat")) << "each process starts a new log";
  EXPECT_FALSE(link->IsActiveNode());
  EXPECT_EQ(link->GetUdpLink().GetPeerAddress(), "10.1.2.3");
  EXPECT_EQ(link->GetUdpLink().GetPort(), 8303);
  EXPECT_EQ(link->GetUdpLink().GetBoundSocket(), 0);
  EXPECT_EQ(link->GetSecondPeerAddress(), "10.1.2.4");
  EXPECT_EQ(link->GetQueueFilePath(), (m_folder / "site7_UpdateSqlStatements.dat").string());
  EXPECT_FALSE(link->IsConnected());
  EXPECT_FALSE(link->IsBusy());
  EXPECT_FALSE(link->GetEngine().IsRunning());
  EXPECT_EQ(link->GetEngine().GetConnectionContext(), nullptr);

  link.reset();
  EXPECT_EQ(EntriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(EntriesIn("/proc/self/task"), threads);
}

TEST_F(UpperLinkConstructionTest, WithoutAServerStatementsGoToTheQueueFileWhichRollsOverWhenFull) {
  TestNetworkComm link;
  link.SetPausesMs(0, 0);
  const fs::path queue = link.GetQueueFilePath();
  EXPECT_FALSE(link.SendFile("")) << "an empty statement is not taken";
  EXPECT_TRUE(link.SendFile("UPDATE a SET b=1"));
  EXPECT_TRUE(link.SendFileRequest("DELETE FROM c"));
  EXPECT_EQ(ReadAll(queue), "UPDATE a SET b=1\r\nDELETE FROM c\r\n");

  // At 10,485,759 bytes the queue is kept; one byte more and it is dropped (and the drop logged).
  fs::resize_file(queue, 10485759);
  EXPECT_TRUE(link.SendFile("S1"));
  EXPECT_EQ(fs::file_size(queue), 10485759u + 4u);
  fs::resize_file(queue, 10485760);
  EXPECT_TRUE(link.SendFile("S2"));
  EXPECT_EQ(ReadAll(queue), "S2\r\n");
  EXPECT_NE(ReadAll(m_folder / "LogFile.dat").find("10485760 bytes of statements lost"), std::string::npos);
}

TEST_F(UpperLinkConstructionTest, WithoutALocationTheQueueFileSitsInTheProgramFolder) {
  fs::remove(m_folder / "config" / "config.dat");
  CIocpClient client;
  EXPECT_EQ(client.GetQueueFilePath(), m_folder.string() + "/_UpdateSqlStatements.dat");
}

}  // namespace
