// The upper-machine link's client engine and statement queue against the test server
// (tests/peers/iocp_server.py) on a free 127.0.0.1 port.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/remote/iocp_client.h"
#include "dataengine/remote/my_client_iocp.h"
#include "platform/files/files.h"
#include "platform/sync/event.h"
#include "tests/dataengine/remote/iocp_peer.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using iocppeer::Hex;
using iocppeer::Unhex;

constexpr int kWaitMs = 5000;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The notifications an engine gave, in order.
class Notifications {
 public:
  void Add(uint32_t message, uint32_t id) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_seen.emplace_back(message, id);
    m_changed.notify_all();
  }
  // Waits until count notifications have come; returns them.
  std::vector<std::pair<uint32_t, uint32_t>> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return m_seen.size() >= count; });
    return m_seen;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::pair<uint32_t, uint32_t>> m_seen;
};

// The engine with a signal for each file it completes.
class TestClientEngine : public MyClientIOCP {
 public:
  ~TestClientEngine() override { Shutdown(); }
  void OnFileReceived(ClientContext* context) override {
    MyClientIOCP::OnFileReceived(context);
    fileReceived.Set();
  }
  platform::sync::Event fileReceived{platform::sync::Event::Mode::kAutoReset};
};

class IocpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("iocp_client");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    ASSERT_GT(m_peer.Port(), 0) << "the test server did not start";
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "---- server transcript ----\n" << m_peer.Transcript() << "----" << std::endl;
    platform::files::SetProgramFolderForTesting("");
  }
  void Connect(MyClientIOCP& engine) {
    ASSERT_TRUE(engine.Start());
    engine.SetServer("127.0.0.1", m_peer.Port());
    ASSERT_TRUE(engine.ConnectToServer());
    ASSERT_TRUE(m_peer.Take("CONNECTED 1"));
  }
  std::string Log() { return ReadAll(m_folder / "LogFile.dat"); }
  // The payload of the next package of that type from connection 1.
  std::optional<std::string> Package(int type) {
    auto fields = m_peer.TakeFields("PACKAGE 1 " + std::to_string(type) + " ", kWaitMs);
    if (!fields) return std::nullopt;
    return fields->size() > 3 ? Unhex(fields->at(3)) : std::string();
  }

  fs::path m_folder;
  iocppeer::CIocpPeer m_peer;
};

TEST_F(IocpClientTest, NotifiesConnectAndDisconnectAndReconnectsAfterAClose) {
  Notifications seen;
  MyClientIOCP engine;
  engine.SetNotification([&](uint32_t message, uint32_t id) { seen.Add(message, id); });
  engine.SetAutoReconnect(true);
  Connect(engine);
  EXPECT_EQ(engine.GetConnectionCount(), 1);

  m_peer.Command("CLOSE 1");
  ASSERT_TRUE(m_peer.Take("CONNECTED 2", kWaitMs)) << "no reconnect";
  const auto notes = seen.WaitFor(3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].first, MyClientIOCP::kConnectedMessage);
  EXPECT_EQ(notes[1], std::make_pair(MyClientIOCP::kDisconnectedMessage, notes[0].second));
  EXPECT_EQ(notes[2].first, MyClientIOCP::kConnectedMessage);

  // Shutting down disconnects without reconnecting, and writes its lines.
  engine.Shutdown();
  EXPECT_TRUE(m_peer.Take("CLOSED 2"));
  EXPECT_EQ(seen.WaitFor(4).size(), 4u);
  EXPECT_FALSE(m_peer.Take("CONNECTED 3", 300));
  const std::string log = Log();
  size_t at = 0;
  for (const char* line : {"Shutdown initialized.  \r\n", "Sending shutdown signal to logical worker threads.  \r\n",
                           "Disconnecting all the Connections...  \r\n",
                           "Sending shutdown signal to IO worker threads.  \r\n", "Closing Completion port..  \r\n",
                           "Closing listner thread.  \r\n", "Deallocate memory used for Clients.  \r\n",
                           "Removed Client=", "Deallocate memory used for Buffers.  \r\n"}) {
    SCOPED_TRACE(line);
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << log;
  }
}

TEST_F(IocpClientTest, StoresTextsAndRepliesSkippingPackagesOfWrongLength) {
  MyClientIOCP engine;
  engine.SetReply("pong", true);
  Connect(engine);
  m_peer.Command("RAW 1 00000000");                                   // length 0
  m_peer.Command("RAW 1 fd1f0000" + Hex(std::string(8189, 'z')));     // length 8189 with its bytes
  m_peer.Command("TEXT 1 0 " + Hex("ping"));
  EXPECT_EQ(Package(0), std::string("pong\0", 5));
  EXPECT_EQ(engine.GetLastText(), "ping");
  EXPECT_EQ(engine.GetReceivedCount(), 1);
}

TEST_F(IocpClientTest, ReceivesAnOfferedFileWholeReplacingALongerOne) {
  TestClientEngine engine;
  Connect(engine);
  fs::create_directories(m_folder / "UpdateFiles");
  std::ofstream(m_folder / "UpdateFiles" / "a.zip") << std::string(300, 'o');
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>(i * 7);

  m_peer.Command("OFFER 1 " + Hex("a.zip") + " " + Hex(content));
  EXPECT_EQ(Package(2), "");
  ASSERT_TRUE(engine.fileReceived.Wait(kWaitMs));
  EXPECT_EQ(ReadAll(m_folder / "UpdateFiles" / "a.zip"), content);
  EXPECT_EQ(engine.GetLastText(), (m_folder / "UpdateFiles" / "a.zip").string());
  // Nothing else in the folder: the temporary file became a.zip.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_folder / "UpdateFiles"), fs::directory_iterator()), 1);

  // A traversing name lands inside the folder under its last part; an empty file works too.
  m_peer.Command("OFFER 1 " + Hex("..\\../evil.txt") + " ");
  EXPECT_EQ(Package(2), "");
  ASSERT_TRUE(engine.fileReceived.Wait(kWaitMs));
  EXPECT_TRUE(fs::exists(m_folder / "UpdateFiles" / "evil.txt"));
  EXPECT_EQ(fs::file_size(m_folder / "UpdateFiles" / "evil.txt"), 0u);
  EXPECT_FALSE(fs::exists(m_folder.parent_path() / "evil.txt"));
}

TEST_F(IocpClientTest, RefusesUnsafeNamesTooLargeFilesAndAFolderInThePlace) {
  MyClientIOCP engine;
  engine.SetMaxFileBytes(50);
  Connect(engine);
  fs::create_directories(m_folder / "UpdateFiles" / "dir.zip");
  struct Case {
    const char* what;
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {
      {"a folder in its place", "dir.zip", 10},
      {"parent folder", "..", 10},
      {"nothing after the last separator", "sub/", 10},
      {"control character", "a\x01" "b.zip", 10},
      {"256 bytes", std::string(256, 'n'), 10},
      {"above the limit", "big.zip", 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_peer.Command("OFFER 1 " + Hex(c.name) + " " + Hex(std::string(c.size, 'c')));
    EXPECT_EQ(Package(3), "");
  }
  // The link still works, and nothing was written.
  m_peer.Command("OFFER 1 " + Hex("ok.zip") + " " + Hex(std::string(50, 'c')));
  EXPECT_EQ(Package(2), "");
  EXPECT_TRUE(fs::is_directory(m_folder / "UpdateFiles" / "dir.zip"));
  EXPECT_FALSE(fs::exists(m_folder / "UpdateFiles" / "big.zip"));
  const std::string log = Log();
  EXPECT_NE(log.find("File name \"..\" from the server refused."), std::string::npos) << log;
  EXPECT_NE(log.find("File big.zip from the server refused: 51 bytes, more than 50."), std::string::npos) << log;
}

TEST_F(IocpClientTest, ReceivedFilesOfBothLinksStayUnderTheDiskCap) {
  // 100 bytes for everything the centres send; the DTU centre's files already hold 60 of them.
  std::ofstream(m_folder / "qorcore.ini") << "[remote]\nmaxreceivedbytes=100\n";
  fs::create_directories(m_folder / "filelog");
  std::ofstream(m_folder / "filelog" / "day.zip", std::ios::binary) << std::string(60, 'd');
  TestClientEngine engine;
  Connect(engine);
  m_peer.Command("OFFER 1 " + Hex("big.zip") + " " + Hex(std::string(41, 'c')));
  EXPECT_EQ(Package(3), "") << "41 more bytes pass the cap";
  m_peer.Command("OFFER 1 " + Hex("fits.zip") + " " + Hex(std::string(40, 'c')));
  EXPECT_EQ(Package(2), "");
  ASSERT_TRUE(engine.fileReceived.Wait(kWaitMs));
  EXPECT_FALSE(fs::exists(m_folder / "UpdateFiles" / "big.zip"));
  // The file received in full is the oldest that has served: it makes room for the next one; the
  // DTU centre's file, never noted as received, stays.
  m_peer.Command("OFFER 1 " + Hex("next.zip") + " " + Hex(std::string(40, 'n')));
  EXPECT_EQ(Package(2), "");
  ASSERT_TRUE(engine.fileReceived.Wait(kWaitMs));
  EXPECT_FALSE(fs::exists(m_folder / "UpdateFiles" / "fits.zip"));
  EXPECT_EQ(fs::file_size(m_folder / "UpdateFiles" / "next.zip"), 40u);
  EXPECT_EQ(fs::file_size(m_folder / "filelog" / "day.zip"), 60u);
  // A single file larger than the cap is refused.
  m_peer.Command("OFFER 1 " + Hex("huge.zip") + " " + Hex(std::string(101, 'h')));
  EXPECT_EQ(Package(3), "");
  EXPECT_TRUE(fs::exists(m_folder / "UpdateFiles" / "next.zip"));
  const std::string log = Log();
  EXPECT_NE(log.find("File big.zip from the server refused: 41 bytes more than the 40 left of the received files' 100 "
                     "bytes."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("UpdateFiles/fits.zip removed to make room for next.zip."), std::string::npos) << log;
  EXPECT_NE(log.find("File huge.zip from the server refused: 101 bytes, more than the received files' 100 bytes."),
            std::string::npos)
      << log;
}

TEST_F(IocpClientTest, TransferDoneAndPopUpPackagesClearTheTransferFlag) {
  MyClientIOCP engine;
  engine.SetReply("r", true);
  Connect(engine);
  engine.GetPopup().Create(10);

  engine.SetTransferActive(true);
  m_peer.Command("SEND 1 4");
  EXPECT_TRUE(engine.WaitForCompletion(kWaitMs));
  EXPECT_FALSE(engine.IsTransferActive());

  engine.SetTransferActive(true);
  m_peer.Command("SEND 1 13");
  m_peer.Command("TEXT 1 0 " + Hex("after"));
  ASSERT_TRUE(Package(0));  // the reply to the text: type 13 has been handled
  EXPECT_FALSE(engine.IsTransferActive());
  EXPECT_TRUE(engine.GetPopup().IsTopmost());
  EXPECT_TRUE(engine.GetPopup().IsVisible());
  const std::string notice = CToolsFunction::WideToAnsi(CPopWindow::kNotice);
  EXPECT_NE(Log().find(notice), std::string::npos) << "the notice is logged";
}

TEST_F(IocpClientTest, ACapOfThreeRefusesAFourthSocket) {
  MyClientIOCP engine;
  engine.SetMaxConnections(3);
  ASSERT_TRUE(engine.Start());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(engine.Connect("127.0.0.1", m_peer.Port())) << i;
  EXPECT_FALSE(engine.Connect("127.0.0.1", m_peer.Port()));
  EXPECT_EQ(engine.GetConnectionCount(), 3);
  EXPECT_TRUE(m_peer.Take("CLOSED 4", kWaitMs)) << "the fourth socket is closed at once";
  EXPECT_NE(Log().find("Maximum number of Connection is reached.  \r\n"), std::string::npos);
}

TEST_F(IocpClientTest, SendsAFileOnReadyAndSeesItConfirmed) {
  MyClientIOCP engine;
  Connect(engine);
  const fs::path file = m_folder / "report.bin";
  const std::string content = std::string("\x00\x01\x02", 3) + std::string(20000, 'r');
  std::ofstream(file, std::ios::binary) << content;

  engine.ResetTransferDone();
  ASSERT_TRUE(engine.PrepareSendFile(engine.GetConnectionContext(), file.string()));
  const auto header = Package(1);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, std::string("\x23\x4e\x00\x00", 4) + "report.bin" + std::string(1, '\0'));
  const auto received = m_peer.TakeFields("FILE 1 ");
  ASSERT_TRUE(received);
  EXPECT_EQ(Unhex(received->at(2)), "report.bin");
  EXPECT_EQ(Unhex(received->at(4)), content);
  EXPECT_TRUE(engine.WaitForTransferDone(kWaitMs));
  EXPECT_TRUE(engine.TransferSucceeded());
}

class StatementQueueTest : public IocpClientTest {
 protected:
  void SetUp() override {
    IocpClientTest::SetUp();
    m_client = std::make_unique<CIocpClient>();
    m_client->SetPausesMs(0, 0);
    Connect(m_client->GetEngine());
    ASSERT_TRUE(m_client->IsConnected());
  }
  void TearDown() override {
    m_client.reset();
    IocpClientTest::TearDown();
  }
  std::unique_ptr<CIocpClient> m_client;
};

TEST_F(StatementQueueTest, WithoutAQueueFileAStatementGoesAsType7) {
  EXPECT_TRUE(m_client->SendFile("UPDATE t SET v=1"));
  EXPECT_EQ(Package(7), std::string("UPDATE t SET v=1\0", 17));
  EXPECT_FALSE(fs::exists(m_client->GetQueueFilePath()));
}

TEST_F(StatementQueueTest, AStatementThatCannotBeSentIsQueued) {
  // The client is not told of the disconnection, so it still takes itself for connected.
  Notifications seen;
  m_client->GetEngine().SetNotification([&](uint32_t message, uint32_t id) { seen.Add(message, id); });
  m_peer.Command("CLOSE 1");
  ASSERT_EQ(seen.WaitFor(1).size(), 1u);
  ASSERT_TRUE(m_client->IsConnected());
  EXPECT_TRUE(m_client->SendFile("UPDATE t SET v=2"));
  EXPECT_EQ(ReadAll(m_client->GetQueueFilePath()), "UPDATE t SET v=2\r\n");
}

TEST_F(StatementQueueTest, AQueueFileIsSentConfirmedDeletedAndAnnounced) {
  const std::string queue = m_client->GetQueueFilePath();
  std::ofstream(queue, std::ios::binary) << "A\r\n";
  EXPECT_TRUE(m_client->SendFile("B"));
  const auto received = m_peer.TakeFields("FILE 1 ");
  ASSERT_TRUE(received);
  EXPECT_EQ(Unhex(received->at(2)), "_UpdateSqlStatements.dat");
  EXPECT_EQ(Unhex(received->at(4)), "A\r\nB\r\n");
  EXPECT_EQ(Package(15), queue + std::string(1, '\0'));
  EXPECT_FALSE(fs::exists(queue));
  EXPECT_FALSE(m_client->IsBusy());
}

TEST_F(StatementQueueTest, WhileConnectedTheQueueDropsItsOldestStatementsAtTheCap) {
  // A server that never confirms: every statement joins the kept queue. At the cap the oldest
  // whole lines go, down to half of it, and the drop is logged.
  const std::string queue = m_client->GetQueueFilePath();
  {
    std::ofstream out(queue, std::ios::binary);
    for (int i = 0; i < 40; ++i) out << "UPDATE t SET v=" << 1000 + i << "\r\n";  // 21 bytes each
  }
  m_client->SetMaxConnectedQueueBytes(600);
  m_peer.Command("FILEMODE refuse");
  ASSERT_TRUE(m_peer.Take("MODE refuse"));
  m_client->SetTransferTimeoutMs(1500);
  EXPECT_FALSE(m_client->SendFile("UPDATE t SET v=9999"));
  const std::string kept = ReadAll(queue);
  EXPECT_LE(kept.size(), 600u);
  EXPECT_EQ(kept.substr(0, 15), "UPDATE t SET v=") << "the queue starts with a whole statement";
  EXPECT_EQ(kept.substr(kept.size() - 21), "UPDATE t SET v=9999\r\n");
  EXPECT_EQ(kept.find("v=1000\r\n"), std::string::npos) << "the oldest went";
  EXPECT_NE(kept.find("v=1039\r\n"), std::string::npos) << "the newest stayed";
  EXPECT_NE(Log().find("while connected: 26 oldest statements (546 bytes) dropped."), std::string::npos) << Log();
}

TEST_F(StatementQueueTest, AnUnconfirmedTransferKeepsTheQueueAndRefusesWhileBusy) {
  const std::string queue = m_client->GetQueueFilePath();
  for (const char* mode : {"refuse", "silent"}) {
    SCOPED_TRACE(mode);
    std::ofstream(queue, std::ios::binary | std::ios::trunc) << "A\r\n";
    m_peer.Command(std::string("FILEMODE ") + mode);
    ASSERT_TRUE(m_peer.Take(std::string("MODE ") + mode));
    m_client->SetTransferTimeoutMs(1500);
    bool result = true;
    std::thread sender([&] { result = m_client->SendFile("B"); });
    ASSERT_TRUE(Package(1));  // the header went out
    if (std::string(mode) == "silent") {
      EXPECT_TRUE(m_client->IsBusy());
      EXPECT_FALSE(m_client->SendFile("C")) << "a statement offered while busy is not taken";
    }
    sender.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(m_client->IsBusy());
    EXPECT_EQ(ReadAll(queue), "A\r\nB\r\n");
    EXPECT_FALSE(m_peer.Take("PACKAGE 1 15", 100));
  }
  // The next statement, once the server accepts again, sends the kept queue with it.
  m_peer.Command("FILEMODE accept");
  ASSERT_TRUE(m_peer.Take("MODE accept"));
  EXPECT_TRUE(m_client->SendFile("D"));
  bool found = false;
  while (auto received = m_peer.TakeFields("FILE 1 ", 2000)) {
    if (Unhex(received->at(4)) == "A\r\nB\r\nD\r\n") found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(fs::exists(queue));
}

}  // namespace
