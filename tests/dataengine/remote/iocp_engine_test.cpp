// The client engine's operations that need no server: file names, the size limit, buffers, logical
// workers, error texts and a socket offered to an engine that does not run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "dataengine/remote/my_client_iocp.h"
#include "platform/files/files.h"
#include "platform/sync/event.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class IocpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("iocp_engine");
    platform::files::SetProgramFolderForTesting(m_folder.string());
  }
  void TearDown() override { platform::files::SetProgramFolderForTesting(""); }
  fs::path m_folder;
};

TEST_F(IocpEngineTest, OfferedNamesAreCutToTheirLastPartOrRefused) {
  struct Case {
    std::string offered;
    std::string stored;  // empty: refused
  };
  const Case cases[] = {
      {"a.zip", "a.zip"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Windows\\evil.dll", "evil.dll"},
      {"\x81\x5C.txt", "\xE4\xB9\x97.txt"},  // a two-byte character ending in the '\' byte stays whole
      {"", ""},
      {".", ""},
      {"..", ""},
      {"dir/", ""},
      {"dir\\..", ""},
      {"tab\there", ""},
      {"del\x7F", ""},
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.substr(0, 40));
    EXPECT_EQ(MyClientIOCP::SafeFileName(c.offered), c.stored);
  }
}

TEST_F(IocpEngineTest, TheFileLimitComesFromTheIniOrIs64MiB) {
  const fs::path ini = m_folder / "qorcore.ini";
  EXPECT_EQ(MyClientIOCP::ReadMaxFileBytes(ini.string()), 64u * 1024 * 1024);
  std::ofstream(ini) << "[upperlink]\nmaxfilebytes=3000000000\n";
  EXPECT_EQ(MyClientIOCP::ReadMaxFileBytes(ini.string()), 3000000000u);
  std::ofstream(ini, std::ios::trunc) << "[upperlink]\nmaxfilebytes=-5\n";
  EXPECT_EQ(MyClientIOCP::ReadMaxFileBytes(ini.string()), 64u * 1024 * 1024);
  std::ofstream(ini, std::ios::trunc) << "[upperlink]\nmaxfilebytes=1000\n";
  EXPECT_EQ(MyClientIOCP().GetMaxFileBytes(), 1000u) << "the engine reads qorcore.ini beside the program";
}

TEST_F(IocpEngineTest, BuffersComeBackToThePoolAndAStrangerIsRefused) {
  MyClientIOCP engine;
  CIOCPBuffer* first = engine.AllocateBuffer(CIOCPBuffer::Operation::kWrite);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetOperation(), CIOCPBuffer::Operation::kWrite);
  EXPECT_TRUE(engine.ReleaseBuffer(first));
  CIOCPBuffer* again = engine.AllocateBuffer(CIOCPBuffer::Operation::kRead);
  EXPECT_EQ(again, first) << "taken from the free list";
  EXPECT_EQ(again->GetUsed(), 0u);
  EXPECT_TRUE(engine.ReleaseBuffer(again));
  EXPECT_FALSE(engine.ReleaseBuffer(again)) << "not in use any more";
  CIOCPBuffer stranger;
  EXPECT_FALSE(engine.ReleaseBuffer(&stranger));
  EXPECT_NE(ReadAll(m_folder / "LogFile.dat").find("FATAL ERROR pBuff->GetPosition(); returned NULL in ReleaseBuffer"),
            std::string::npos);
}

// Counts the jobs it is handed.
class JobEngine : public IOCPS {
 public:
  ~JobEngine() override { Shutdown(); }
  void ProcessJob(JobItem* job) override {
    ++handled;
    if (job->data == "last") done.Set();
  }
  std::atomic<int> handled{0};
  platform::sync::Event done;
};

TEST_F(IocpEngineTest, LogicalWorkersTakeEveryJobAndStopOnRequest) {
  JobEngine engine;
  ASSERT_TRUE(engine.Start());
  engine.SetLogicalWorkers(3);
  EXPECT_EQ(engine.GetLogicalWorkerCount(), 3);
  for (int i = 0; i < 99; ++i) engine.AppendJob(new JobItem{nullptr, "job"});
  engine.SetLogicalWorkers(1);
  EXPECT_EQ(engine.GetLogicalWorkerCount(), 1);
  engine.AppendJob(new JobItem{nullptr, "last"});
  ASSERT_TRUE(engine.done.Wait(5000));
  EXPECT_EQ(engine.handled.load(), 100) << "jobs are taken in order, so the last comes last";
  engine.SetLogicalWorkers(0);
  EXPECT_EQ(engine.GetLogicalWorkerCount(), 0);
}

TEST_F(IocpEngineTest, AnEngineThatDoesNotRunTakesNoSocket) {
  MyClientIOCP engine;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(engine.AssociateSocket(pair[0]));
  char byte = 0;
  EXPECT_EQ(::read(pair[1], &byte, 1), 0) << "the socket was closed";
  ::close(pair[1]);
  EXPECT_FALSE(engine.Connect("127.0.0.1", 9)) << "no engine, no connection";
  EXPECT_EQ(engine.GetConnectionCount(), 0);
}

TEST_F(IocpEngineTest, ErrorTextsNameTheWinsockCode) {
  MyClientIOCP engine;
  EXPECT_EQ(engine.ErrorText(10054), "WSAECONNRESET\tConnection dropped..");
  EXPECT_EQ(engine.ErrorText(10060).rfind("WSAETIMEDOUT\t", 0), 0u);
  EXPECT_EQ(engine.ErrorText(10093).rfind("WSANOTINITIALISED\t", 0), 0u);
  EXPECT_FALSE(engine.ErrorText(2).empty()) << "other codes get the system's text";
}

}  // namespace
