#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "common/settings/install_settings.h"
#include "dataengine/core/file_transfer/core_file_transfer.h"
#include "dataengine/core/file_transfer/received_file_install.h"
#include "dataengine/core/project_file_selection.h"
#include "platform/text/text.h"
#include "tests/dataengine/filetransfer/transfer_test_support.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace transfertest;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;
const std::wstring kStarting = L"Starting DB File Download...\r\n";
const std::wstring kFileCheckFailed = L"Download Failed (File Check failed) ERROR!!!\r\n";
const std::wstring kTimeoutFailed = L"Download Failed (Timeout)\r\n";

// Asks condition every 10 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 10);
};

int CountLines(const std::vector<std::wstring>& lines, const std::wstring& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

CFileTransferSettings AllowOnly(const wchar_t* list) {
  CFileTransferSettings settings;
  settings.SetAllowList(list);
  return settings;
}

fs::path ToPath(const std::wstring& path) { return fs::path(platform::text::WideToUtf8(path)); }

class FileTransferTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    fs::create_directories(m_folder / "source");
  }

  // A listener object as the start-up makes it, on a free port, with the pauses cut short.
  std::unique_ptr<CCoreFileTransfer> MakeListener(const CFileTransferSettings& settings = {}) {
    auto transfer = std::make_unique<CCoreFileTransfer>(0, &m_owner, settings);
    CCoreFileTransfer::Timing timing;
    timing.failedDownloadPauseMs = 0;
    timing.successPauseMs = 0;
    timing.receiveIdleTimeoutMs = 1000;
    transfer->SetTiming(timing);
    return transfer;
  }

  // An upload object as the start-up makes it, aimed at a local peer.
  std::unique_ptr<CCoreFileTransfer> MakeUploader(const std::wstring& file, const std::wstring& host, int port,
                                                  const CFileTransferSettings& settings = {}) {
    auto transfer = std::make_unique<CCoreFileTransfer>(CCoreFileTransfer::kUploadObjectPort, &m_owner, settings);
    CCoreFileTransfer::Timing timing;
    timing.connectTimeoutMs = 2000;
    timing.sendIdleTimeoutMs = 2000;
    transfer->SetTiming(timing);
    transfer->SetFilePath(file);
    transfer->ClearSent();
    transfer->SetPeerHost(host);
    transfer->SetPeerPort(port);
    return transfer;
  }

  // The files downloads left in DBFileVersion.
  std::vector<fs::path> ReceivedFiles() const {
    std::vector<fs::path> files;
    const fs::path folder = m_folder / "DBFileVersion";
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("ZAFTDATA", 0) == 0) files.push_back(entry.path());
    }
    return files;
  }

  // Every file in DBFileVersion, received or not, partial ones included.
  std::vector<std::string> VersionFolder() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(m_folder / "DBFileVersion", ignored)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::wstring Source(const char* name) const {
    return platform::text::Utf8ToWide((m_folder / "source" / name).string());
  }

  RecordingOwner m_owner;
};

TEST_F(FileTransferTest, DownloadIsStoredCheckedAndInstalledForTheRestart) {
  // Large enough for several receive calls, so the progress key is written.
  const fs::path source = m_folder / "source" / "project.s3db";
  MakeProjectFile(source, kProjectKey, 3, 600000);
  const std::string content = ReadFile(source);
  ASSERT_GT(content.size(), CCoreFileTransfer::kChunkSize * 2);
  WriteFile(m_folder / "qordb.4db", "the project in use");

  auto listener = MakeListener();
  ASSERT_TRUE(listener->StartDownloadListener());
  ASSERT_TRUE(listener->WaitUntilListening(1, kWaitMs));
  ASSERT_TRUE(SendToLoopback(listener->GetListenPort(), content));
  EXPECT_EQ(listener->JoinListener(), 0);

  ASSERT_TRUE(listener->IsReceived());
  EXPECT_FALSE(listener->IsBusy());
  const std::vector<fs::path> received = ReceivedFiles();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(std::regex_match(received[0].filename().string(), std::regex(R"(ZAFTDATA\d{14}\.s3db)")))
      << received[0];
  EXPECT_EQ(ToPath(listener->GetReceivedFilePath()), received[0]);
  EXPECT_EQ(ReadFile(received[0]), content);
  // Nothing is left beside the program under the generated name.
  EXPECT_FALSE(fs::exists(m_folder / received[0].filename()));

  const std::vector<std::wstring> logs = m_owner.Logs();
  EXPECT_EQ(CountLines(logs, kStarting), 1);
  EXPECT_EQ(CountLines(logs, platform::text::FormatW(L"Download Success(File Size:%.2f MB)\r\n",
                                                     content.size() / (1024.0 * 1024.0))),
            1);
  // Progress: the byte count after chunk 0, 10, 20 …; never more than one chunk at the first.
  const auto keys = m_owner.Keys();
  ASSERT_FALSE(keys.empty());
  int64_t previous = 0;
  for (const auto& [key, value] : keys) {
    EXPECT_EQ(key, L"filerecved");
    const int64_t bytes = platform::text::WideToInt64(value);
    EXPECT_GT(bytes, previous);
    EXPECT_LE(bytes, static_cast<int64_t>(content.size()));
    previous = bytes;
  }
  EXPECT_LE(platform::text::WideToInt64(keys[0].second), static_cast<int64_t>(CCoreFileTransfer::kChunkSize));

  std::vector<std::wstring> installLines;
  ASSERT_TRUE(InstallReceivedProjectFile(listener->GetReceivedFilePath(),
                                         [&](const std::wstring& line) { installLines.push_back(line); }));
  EXPECT_EQ(installLines, std::vector<std::wstring>{L"DB File Copy Success...\r\n"});
  EXPECT_EQ(ReadFile(m_folder / "qordb.s3db"), content);
  EXPECT_FALSE(fs::exists(m_folder / "qordb.4db"));
  EXPECT_EQ(ReadFile(m_folder / "DBFileVersion" / "qordb.4db"), "the project in use");
  // The restart's selection now chooses the received file, and it opens with the project key.
  EXPECT_EQ(PrepareDBFile4db(), L"");
  const std::wstring chosen = PrepareDBFileS3db();
  EXPECT_EQ(ToPath(chosen), m_folder / "qordb.s3db");
  EXPECT_TRUE(CountFilePoints(chosen));
}

TEST_F(FileTransferTest, FailedDownloadsAreReportedAndListeningResumes) {
  const fs::path empty = m_folder / "source" / "empty.s3db";
  MakeProjectFile(empty, kProjectKey, 0);
  const fs::path otherKey = m_folder / "source" / "other.s3db";
  MakeProjectFile(otherKey, "another key", 2);
  const fs::path good = m_folder / "source" / "good.s3db";
  MakeProjectFile(good, kProjectKey, 2);

  auto listener = MakeListener();
  ASSERT_TRUE(listener->StartDownloadListener());
  ASSERT_TRUE(listener->WaitUntilListening(1, kWaitMs));
  const int port = listener->GetListenPort();

  // A tool that connects and closes at once sends an empty file, which fails the check and is
  // not kept.
  ASSERT_TRUE(SendToLoopback(port, ""));
  ASSERT_TRUE(listener->WaitUntilListening(2, kWaitMs));
  EXPECT_EQ(CountLines(m_owner.Logs(), kFileCheckFailed), 1);
  EXPECT_TRUE(VersionFolder().empty());
  EXPECT_FALSE(listener->IsReceived());

  // A project file without points, and one with another key.
  ASSERT_TRUE(SendToLoopback(port, ReadFile(empty)));
  ASSERT_TRUE(listener->WaitUntilListening(3, kWaitMs));
  ASSERT_TRUE(SendToLoopback(port, ReadFile(otherKey)));
  ASSERT_TRUE(listener->WaitUntilListening(4, kWaitMs));
  EXPECT_EQ(CountLines(m_owner.Logs(), kFileCheckFailed), 3);
  // A stream cut off in the middle of a good file.
  const std::string goodBytes = ReadFile(good);
  ASSERT_TRUE(SendToLoopback(port, goodBytes.substr(0, goodBytes.size() / 2)));
  ASSERT_TRUE(listener->WaitUntilListening(5, kWaitMs));
  EXPECT_EQ(CountLines(m_owner.Logs(), kFileCheckFailed), 4);
  EXPECT_TRUE(VersionFolder().empty());

  // A sender that goes silent without closing is given up after the idle time-out.
  const int silent = ConnectLoopback(port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(m_owner.Logs(), kStarting) == 5; }, kWaitMs));
  ASSERT_EQ(send(silent, "SQLite", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(listener->WaitUntilListening(6, kWaitMs));
  EXPECT_EQ(CountLines(m_owner.Logs(), kTimeoutFailed), 1);
  CloseSocket(silent);
  EXPECT_FALSE(listener->IsReceived());
  EXPECT_TRUE(listener->ListenerRunning());
  EXPECT_TRUE(VersionFolder().empty());

  ASSERT_TRUE(SendToLoopback(port, ReadFile(good)));
  EXPECT_EQ(listener->JoinListener(), 0);
  EXPECT_TRUE(listener->IsReceived());
  EXPECT_EQ(ReadFile(ToPath(listener->GetReceivedFilePath())), ReadFile(good));
  EXPECT_EQ(CountLines(m_owner.Logs(), kStarting), 6);
  EXPECT_EQ(ReceivedFiles().size(), 1u);
  EXPECT_EQ(VersionFolder().size(), 1u);
}

TEST_F(FileTransferTest, SlowSendersAreCutAndTheSlotIsFreed) {
  // Whole-transfer limit: a sender that trickles one byte at a time, each before the idle time-out.
  CFileTransferSettings settings;
  settings.SetMaxSeconds(1);
  settings.SetMinBytesPerSecond(0);
  auto listener = MakeListener(settings);
  ASSERT_TRUE(listener->StartDownloadListener());
  ASSERT_TRUE(listener->WaitUntilListening(1, kWaitMs));
  const int trickle = ConnectLoopback(listener->GetListenPort());
  ASSERT_GE(trickle, 0);
  const auto start = SteadyClock::now();
  bool cut = false;
  while (!cut && SteadyClock::now() - start < std::chrono::seconds(10)) {
    // Writes fail once the listener has dropped the connection.
    cut = send(trickle, "x", 1, MSG_NOSIGNAL) != 1 || listener->WaitUntilListening(2, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(listener->WaitUntilListening(2, kWaitMs)) << "the slot was not freed";
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(m_owner.Logged(L"DB File Download from 127.0.0.1 cut after 1 seconds"));
  CloseSocket(trickle);
  EXPECT_TRUE(VersionFolder().empty());
  listener->StopThreads();

  // Minimum rate: 10 bytes every 100 ms is below 1000 bytes per second over a 300 ms window.
  CFileTransferSettings rated;
  rated.SetMinBytesPerSecond(1000);
  auto slow = MakeListener(rated);
  CCoreFileTransfer::Timing timing = {0, 0, 1000, 10000, 30000, 300};
  slow->SetTiming(timing);
  ASSERT_TRUE(slow->StartDownloadListener());
  ASSERT_TRUE(slow->WaitUntilListening(1, kWaitMs));
  const int dribble = ConnectLoopback(slow->GetListenPort());
  ASSERT_GE(dribble, 0);
  const auto slowStart = SteadyClock::now();
  while (!slow->WaitUntilListening(2, 0) && SteadyClock::now() - slowStart < std::chrono::seconds(10)) {
    if (send(dribble, "0123456789", 10, MSG_NOSIGNAL) != 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(slow->WaitUntilListening(2, kWaitMs));
  EXPECT_LT(SteadyClock::now() - slowStart, std::chrono::seconds(3));
  EXPECT_TRUE(m_owner.Logged(L"DB File Download from 127.0.0.1 cut: "));
  EXPECT_TRUE(m_owner.Logged(L"slower than 1000 bytes per second"));
  CloseSocket(dribble);
  EXPECT_TRUE(VersionFolder().empty());
  slow->StopThreads();
}

TEST_F(FileTransferTest, OnlyTheNewestReceivedFilesAreKept) {
  const fs::path good = m_folder / "source" / "good.s3db";
  MakeProjectFile(good, kProjectKey, 2);
  const fs::path folder = m_folder / "DBFileVersion";
  fs::create_directories(folder);
  for (const char* name : {"ZAFTDATA20200101000000.s3db", "ZAFTDATA20210101000000.s3db", "ZAFTDATA20220101000000.s3db",
                           "ZAFTDATA20230101000000.s3db.part", "qordb.s3db", "notes.txt"}) {
    WriteFile(folder / name, "old");
  }
  CFileTransferSettings settings;
  settings.SetKeepVersions(2);
  auto listener = MakeListener(settings);
  ASSERT_TRUE(listener->StartDownloadListener());
  ASSERT_TRUE(listener->WaitUntilListening(1, kWaitMs));
  ASSERT_TRUE(SendToLoopback(listener->GetListenPort(), ReadFile(good)));
  EXPECT_EQ(listener->JoinListener(), 0);
  ASSERT_TRUE(listener->IsReceived());

  // The oldest received files and the partial one went; backups and other files stay.
  const std::string received = ToPath(listener->GetReceivedFilePath()).filename().string();
  EXPECT_EQ(VersionFolder(), (std::vector<std::string>{"ZAFTDATA20220101000000.s3db", received, "notes.txt", "qordb.s3db"}));
}

TEST_F(FileTransferTest, SenderNotOnTheAllowListIsRefusedAndLogged) {
  auto listener = MakeListener(AllowOnly(L"10.9.8.7"));
  ASSERT_TRUE(listener->StartDownloadListener());
  ASSERT_TRUE(listener->WaitUntilListening(1, kWaitMs));

  const int client = ConnectLoopback(listener->GetListenPort());
  ASSERT_GE(client, 0);
  EXPECT_TRUE(WaitPeerClosed(client, kWaitMs));
  CloseSocket(client);

  EXPECT_TRUE(m_owner.Logged(L"refused from 127.0.0.1"));
  EXPECT_EQ(CountLines(m_owner.Logs(), kStarting), 0);
  EXPECT_TRUE(ReceivedFiles().empty());
  EXPECT_TRUE(m_owner.Keys().empty());
  // Still listening on the same socket for an allowed tool.
  EXPECT_TRUE(listener->ListenerRunning());
  EXPECT_TRUE(listener->WaitUntilListening(1, 0));
  EXPECT_FALSE(listener->WaitUntilListening(2, 0));

  listener->StopThreads();
  EXPECT_EQ(listener->JoinListener(), 0);
}

// A listener waiting for a sender sleeps until one connects or a stop comes; either way of stopping
// ends it at once, and a listener stopped and started again serves senders as before.
TEST_F(FileTransferTest, IdleListenerStopsAtOnceAndServesAgainAfterARestart) {
  auto listener = MakeListener(AllowOnly(L"10.9.8.7"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(listener->StartDownloadListener());
    ASSERT_TRUE(listener->WaitUntilListening(round, kWaitMs));
    const int client = ConnectLoopback(listener->GetListenPort());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(WaitPeerClosed(client, kWaitMs));  // refused: the listener went back to waiting
    CloseSocket(client);
    const auto refusals = [this] {
      const auto lines = m_owner.Logs();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::wstring& line) { return line.find(L"refused from") != std::wstring::npos; });
    };
    EXPECT_EQ(refusals(), round);

    const auto start = SteadyClock::now();
    if (round == 1) {
      listener->SetStopListening(true);
    } else {
      listener->StopThreads();
    }
    EXPECT_EQ(listener->JoinListener(), 0);
    // The listener's own wait lasts a minute: only the stop's wake-up ends it this soon.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
    listener->SetStopListening(false);
  }
}

TEST_F(FileTransferTest, ListenerEndsWhenThePortIsTaken) {
  OneShotReceiver occupant;
  CFileTransferSettings settings;
  ASSERT_TRUE(settings.SetBindAddress(L"127.0.0.1"));
  auto listener = MakeListener(settings);
  listener->SetListenPort(occupant.Port());
  ASSERT_TRUE(listener->StartDownloadListener());
  EXPECT_EQ(listener->JoinListener(), -1);
  EXPECT_TRUE(m_owner.Logged(platform::text::FormatW(L"port %d", occupant.Port())));
}

TEST_F(FileTransferTest, StopEndsADownloadInProgress) {
  auto listener = MakeListener();
  CCoreFileTransfer::Timing timing;
  timing.receiveIdleTimeoutMs = 600000;
  listener->SetTiming(timing);
  ASSERT_TRUE(listener->StartDownloadListener());
  ASSERT_TRUE(listener->WaitUntilListening(1, kWaitMs));
  const int client = ConnectLoopback(listener->GetListenPort());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitUntil([&] { return listener->IsBusy(); }, kWaitMs));

  const auto start = SteadyClock::now();
  listener->StopThreads();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(listener->JoinListener(), 0);
  EXPECT_FALSE(listener->IsBusy());
  EXPECT_FALSE(listener->IsReceived());
  EXPECT_EQ(CountLines(m_owner.Logs(), kTimeoutFailed), 1);
  CloseSocket(client);
}

TEST_F(FileTransferTest, UploadSendsTheProjectFileAndReportsTheEnd) {
  std::string content(700000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  WriteFile(m_folder / "source" / "qordb.s3db", content);

  OneShotReceiver tool;
  auto upload = MakeUploader(Source("qordb.s3db"), L"127.0.0.1", tool.Port());
  ASSERT_TRUE(upload->StartUpload());
  std::string bytes;
  ASSERT_TRUE(tool.Receive(kWaitMs, bytes));
  EXPECT_EQ(upload->JoinUpload(), 0);

  EXPECT_EQ(bytes.size(), content.size());
  EXPECT_TRUE(bytes == content);
  using Keys = std::vector<std::pair<std::wstring, std::wstring>>;
  EXPECT_EQ(m_owner.Keys(), (Keys{{L"filerecved", L"finish"}, {L"pointupload", L"0"}}));
  EXPECT_TRUE(upload->IsSent());
  EXPECT_FALSE(upload->IsBusy());
}

TEST_F(FileTransferTest, UploadThatCannotStartWritesNoKeys) {
  WriteFile(m_folder / "source" / "qordb.s3db", "project");
  int closedPort = 0;
  {
    OneShotReceiver gone;
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::wstring host;
    const wchar_t* allowList;
    bool useClosedPort;
    std::wstring logPart;  // empty: the failure is silent
  };
  const Case cases[] = {
      {"address not on the list", L"127.0.0.1", L"10.9.8.7", false, L"Upload to 127.0.0.1 refused"},
      {"host name instead of an address", L"localhost", L"127.0.0.0/8", false, L"Upload to localhost refused"},
      {"line break in the request", L"127.0.0.1\r\nINFO : forged", L"127.0.0.0/8", false,
       L"Upload to 127.0.0.1??INFO : forged refused"},
      {"nothing listening", L"127.0.0.1", L"127.0.0.0/8", true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOwner owner;
    OneShotReceiver tool;
    auto upload = MakeUploader(Source("qordb.s3db"), c.host, c.useClosedPort ? closedPort : tool.Port(),
                               AllowOnly(c.allowList));
    upload->SetOwner(&owner);
    ASSERT_TRUE(upload->StartUpload());
    EXPECT_EQ(upload->JoinUpload(), -1);
    EXPECT_FALSE(tool.ConnectionPending());
    EXPECT_TRUE(owner.Keys().empty());
    EXPECT_FALSE(upload->IsSent());
    if (c.logPart.empty()) {
      EXPECT_TRUE(owner.Logs().empty());
    } else {
      ASSERT_EQ(owner.Logs().size(), 1u);
      EXPECT_NE(owner.Logs()[0].find(c.logPart), std::wstring::npos) << platform::text::WideToUtf8(owner.Logs()[0]);
    }
  }
}

TEST_F(FileTransferTest, UploadOfAMissingFileClosesTheConnectionWithoutKeys) {
  OneShotReceiver tool;
  auto upload = MakeUploader(Source("missing.s3db"), L"127.0.0.1", tool.Port());
  ASSERT_TRUE(upload->StartUpload());
  std::string bytes;
  ASSERT_TRUE(tool.Receive(kWaitMs, bytes));
  EXPECT_EQ(upload->JoinUpload(), 0);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(m_owner.Logs(), std::vector<std::wstring>{L"ERROR: CCoreFileTransfer::SendFile Failed."});
  EXPECT_TRUE(m_owner.Keys().empty());
  EXPECT_FALSE(upload->IsSent());
  EXPECT_FALSE(upload->IsBusy());
}

TEST_F(FileTransferTest, FileCheckNeedsAProjectFileWithPointsUnderTheProjectKey) {
  const fs::path source = m_folder / "source";
  MakeProjectFile(source / "points.s3db", kProjectKey, 2);
  MakeProjectFile(source / "nopoints.s3db", kProjectKey, 0);
  MakeProjectFile(source / "otherkey.s3db", "another key", 2);
  MakeProjectFile(source / "plain.s3db", "", 2);
  // A name with "4db" is the plain project file and is opened without the key.
  MakeProjectFile(source / "plain.4db", "", 2);
  WriteFile(source / "garbage.s3db", std::string(5000, 'x'));
  WriteFile(source / "empty.s3db", "");

  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {"points.s3db", true},    {"nopoints.s3db", false}, {"otherkey.s3db", false}, {"plain.s3db", false},
      {"plain.4db", true},      {"garbage.s3db", false},  {"empty.s3db", false},    {"missing.s3db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountFilePoints(Source(c.name)), c.expected);
  }
  EXPECT_FALSE(fs::exists(source / "missing.s3db"));

  // The key is the installation setting, not a fixed text.
  WriteFile(m_folder / "qorcore.ini", "[install]\nprojectkey=another key\n");
  settings::ReloadInstallSettings();
  EXPECT_TRUE(CountFilePoints(Source("otherkey.s3db")));
  EXPECT_FALSE(CountFilePoints(Source("points.s3db")));
}

}  // namespace
