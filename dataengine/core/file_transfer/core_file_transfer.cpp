/*
 * Receives a project database file from a sender on the network and sends one to a peer, each on
 * its own thread. The listener thread accepts one allowed sender, closes its listening socket and
 * runs the download; a failed download leads to a pause and a new listen, a good one ends the
 * thread. The upload thread connects to the peer host set beforehand and streams the file of the
 * owner's path. Neither direction sends a name or a length: closing the connection marks the end
 * of the file. Texts and settings shared between threads are copied out under m_textLock, and both
 * transfers consume the same m_stopRequest.
 */
#include "dataengine/core/file_transfer/core_file_transfer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/file_transfer/transfer_socket.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

namespace sock = file_transfer::sock;

constexpr wchar_t kReceivedFolder[] = L"DBFileVersion";
// Received files are named kReceivedPrefix + time + kReceivedSuffix, so names sort by age.
constexpr char kReceivedPrefix[] = "ZAFTDATA";
constexpr char kReceivedSuffix[] = ".s3db";
// A download in progress is written under its name with this suffix.
constexpr char kPartialSuffix[] = ".part";
// The unit01 key for progress: the bytes received so far during a download, kFinish at the end of
// an upload.
constexpr wchar_t kKeyFileReceived[] = L"filerecved";
constexpr wchar_t kKeyPointUpload[] = L"pointupload";
constexpr wchar_t kFinish[] = L"finish";
// Longest single wait of the transfer threads, so a stop is seen within it.
constexpr int kWaitStepMs = 500;
// Longest single wait of the listener for a connection; a stop wakes it at once.
constexpr int kAcceptWaitMs = 60'000;
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;
// SQLite's own result codes: 100 means a step delivered a row, 0 means success.
constexpr int kSqliteRow = 100;
constexpr int kSqliteOk = 0;

// The Linux file name of a path written with either separator.
std::string FileSystemPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return platform::text::WideToUtf8(path);
}

// Text from outside (a unit01 value) made safe for one log line.
std::wstring LogSafe(std::wstring text) {
  for (wchar_t& c : text) {
    if (c < L' ' || c == 0x7F) c = L'?';
  }
  return text;
}

// "ZAFTDATA" + local time "%Y%m%d%H%M%S" + ".s3db".
std::wstring GeneratedFileName() {
  const SystemTime now = platform::time::LocalNow();
  // The literal must begin and end like kReceivedPrefix and kReceivedSuffix, or PruneReceivedFiles
  // would not find the files. Zero padding keeps the order by name equal to the order by time:
  // 7:08:09 is written 070809. Two names made within the same second are equal.
  return platform::text::FormatW(L"ZAFTDATA%04d%02d%02d%02d%02d%02d.s3db", now.wYear, now.wMonth, now.wDay,
                                 now.wHour, now.wMinute, now.wSecond);
}

}  // namespace

CCoreFileTransfer::CCoreFileTransfer(int listenPort, IFileTransferOwner* owner)
    : CCoreFileTransfer(listenPort, owner, CFileTransferSettings::ReadFromIni(settings::CoreIniPath())) {}

// Reports each ignored setting through PrintLog, so a given owner must already be able to take
// WriteLog calls while this object is being constructed.
CCoreFileTransfer::CCoreFileTransfer(int listenPort, IFileTransferOwner* owner, const CFileTransferSettings& settings)
    : m_listenPort(listenPort), m_owner(owner), m_settings(settings), m_listenerWaker(sock::OpenWaker()) {
  for (const std::wstring& entry : m_settings.IgnoredEntries()) {
    PrintLog(platform::text::FormatW(L"ERROR: File transfer setting ignored (filetransfer): %ls\r\n",
                                     LogSafe(entry).c_str()));
  }
}

// The threads are joined before the waker is closed, because the listener may still be waiting on
// it.
CCoreFileTransfer::~CCoreFileTransfer() {
  StopThreads();
  sock::Close(m_listenerWaker);
}

std::wstring CCoreFileTransfer::GetFilePath() const {
  std::lock_guard<std::mutex> guard(m_textLock);
  return m_filePath;
}

void CCoreFileTransfer::SetFilePath(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(m_textLock);
  m_filePath = path;
}

// The flag and the stop request come before the waker signal, so a listener woken by it finds the
// stop already set. Passing false only clears the flag; it does not start a listener.
void CCoreFileTransfer::SetStopListening(bool stop) {
  m_stopListening = stop;
  if (stop) {
    m_listenerThread.RequestStop();
    sock::SignalWaker(m_listenerWaker);
  }
}

std::wstring CCoreFileTransfer::GetPeerHost() const {
  std::lock_guard<std::mutex> guard(m_textLock);
  return m_peerHost;
}

void CCoreFileTransfer::SetPeerHost(const std::wstring& host) {
  std::lock_guard<std::mutex> guard(m_textLock);
  m_peerHost = host;
}

std::wstring CCoreFileTransfer::GetReceivedFilePath() const {
  std::lock_guard<std::mutex> guard(m_textLock);
  return m_receivedPath;
}

void CCoreFileTransfer::SetTiming(const Timing& timing) {
  std::lock_guard<std::mutex> guard(m_textLock);
  m_timing = timing;
}

// Returns a copy, so a transfer that took its timing at the start keeps it when SetTiming is
// called meanwhile.
CCoreFileTransfer::Timing CCoreFileTransfer::CurrentTiming() const {
  std::lock_guard<std::mutex> guard(m_textLock);
  return m_timing;
}

// False when a listener already runs. The result is reset before the start, since a thread that
// ends quickly could otherwise have its result overwritten. After StopThreads the stop flag is
// still set: without SetStopListening(false) a new listener would return 0 at once.
bool CCoreFileTransfer::StartDownloadListener() {
  if (m_listenerThread.Running()) return false;
  m_listenerResult = kNoResult;
  return m_listenerThread.Start([this] { m_listenerResult = ThreadFuncDownloadListen(this); });
}

bool CCoreFileTransfer::StartUpload() {
  if (m_uploadThread.Running()) return false;
  m_uploadResult = kNoResult;
  return m_uploadThread.Start([this] { m_uploadResult = ThreadFuncUpload(this); });
}

// Both threads are asked to stop before either is joined, so their last waits overlap instead of
// adding up.
void CCoreFileTransfer::StopThreads() {
  m_stopListening = true;
  m_listenerThread.RequestStop();
  sock::SignalWaker(m_listenerWaker);
  m_uploadThread.RequestStop();
  m_listenerThread.Join();
  m_uploadThread.Join();
}

// Waits without asking for a stop, so it blocks until a file was received, listening failed or
// somebody else stopped the listener.
int CCoreFileTransfer::JoinListener() {
  m_listenerThread.Join();
  return m_listenerResult.load();
}

int CCoreFileTransfer::JoinUpload() {
  m_uploadThread.Join();
  return m_uploadResult.load();
}

// Counts the listens opened since construction, not only the current state. With times = 2 it
// waits until the listener has reopened after a first download that failed; during a download it
// is not open, so the wait goes on.
bool CCoreFileTransfer::WaitUntilListening(int times, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_listenLock);
  return m_listenChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_listenOpen && m_listenCount >= times; });
}

void CCoreFileTransfer::NoteListening(bool open) {
  {
    std::lock_guard<std::mutex> guard(m_listenLock);
    m_listenOpen = open;
    if (open) ++m_listenCount;
  }
  m_listenChanged.notify_all();
}

// False tells the caller to give up because a stop was requested. With 0 ms it only checks for the
// stop.
bool CCoreFileTransfer::ListenerPause(int ms) {
  if (ms > 0 && !m_listenerThread.SleepFor(ms)) return false;
  return !ListenerStopping();
}

bool CCoreFileTransfer::ListenerStopping() const {
  return m_stopListening.load() || m_listenerThread.StopRequested();
}

// Looks at the thread's own stop request only, so SetStopListening does not end an upload.
bool CCoreFileTransfer::UploadStopping() const { return m_uploadThread.StopRequested(); }

void CCoreFileTransfer::PrintLog(const std::wstring& text) {
  platform::console::Write(text);
  // The pointer is loaded once, so an owner cleared by another thread between the test and the
  // call cannot turn it into null. The owner object itself must live until the call returns.
  if (IFileTransferOwner* owner = m_owner.load()) owner->WriteLog(text);
}

void CCoreFileTransfer::WriteKey(const std::wstring& key, const std::wstring& value) {
  if (IFileTransferOwner* owner = m_owner.load()) owner->WriteUnit01(key, value);
}

// Runs on the listener thread and takes over the socket, closing it on every path. The data goes
// to a partial file that is checked and then renamed; a failure after its creation removes it.
// Returns true only when the file is in place.
bool CCoreFileTransfer::ReceiveDBFile(int socket, uint32_t peer) {
  m_busy = 1;
  PrintLog(L"Starting DB File Download...\r\n");
  const Timing timing = CurrentTiming();

  // The protocol carries no file name, so the target is always ours: a generated name inside
  // DBFileVersion, or the path the owner set.
  std::wstring target;
  if (m_generateName) {
    std::wstring folder;
    GetModuleDirectory(folder);
    const std::wstring receivedFolder = folder + L"/" + kReceivedFolder;
    CreateDirectoryChain(receivedFolder);
    target = receivedFolder + L"/" + GeneratedFileName();
  } else {
    target = GetFilePath();
  }

  const std::filesystem::path finalPath(FileSystemPath(target));
  std::filesystem::path partialPath = finalPath;
  partialPath += kPartialSuffix;
  const auto discard = [&partialPath] {
    std::error_code ignored;
    std::filesystem::remove(partialPath, ignored);
  };
  std::ofstream file(partialPath, std::ios::binary | std::ios::trunc);
  if (!file) {
    PrintLog(platform::text::FormatW(L"ERROR: DB File Download cannot create %ls\r\n", target.c_str()));
    sock::Close(socket);
    m_busy = 0;
    m_received = false;
    return false;
  }

  std::vector<char> buffer(kChunkSize);
  int64_t total = 0;
  int chunk = 0;
  int idleMs = 0;
  // Set by the size and count limits, a stop, a silent or failing connection and a failed write.
  bool failed = false;
  // A sender that keeps the only slot without delivering is cut: by the whole-transfer limit, and
  // by the rate measured over each window.
  const int64_t startMs = platform::time::TickMs();
  const int64_t limitMs = static_cast<int64_t>(m_settings.MaxSeconds()) * 1000;
  int64_t windowStartMs = startMs;
  int64_t windowStartTotal = 0;
  const std::wstring sender = DottedIPv4Text(peer);
  for (;;) {
    // Checked before the first wait too, so a sender accepted just as the stop came is dropped and
    // its socket closed below. The exchange consumes m_stopRequest: one request ends one transfer.
    if (ListenerStopping() || m_stopRequest.exchange(0) != 0) {
      failed = true;
      break;
    }
    const int64_t nowMs = platform::time::TickMs();
    if (nowMs - startMs >= limitMs) {
      PrintLog(platform::text::FormatW(L"ERROR: DB File Download from %ls cut after %d seconds (filetransfer/maxseconds).\r\n",
                                       sender.c_str(), m_settings.MaxSeconds()));
      failed = true;
      break;
    }
    // The rate is taken over the time really elapsed, as a wait can overrun the window. With a
    // window of 10000 ms and 1000 bytes per second, a look after 10400 ms wants 10400 bytes; fewer
    // cut the sender. Otherwise a new window starts, so an early burst cannot pay for a later
    // stall.
    if (timing.rateWindowMs > 0 && nowMs - windowStartMs >= timing.rateWindowMs) {
      const int64_t windowBytes = total - windowStartTotal;
      const int64_t wanted = static_cast<int64_t>(m_settings.MinBytesPerSecond()) * (nowMs - windowStartMs) / 1000;
      if (windowBytes < wanted) {
        PrintLog(platform::text::FormatW(
            L"ERROR: DB File Download from %ls cut: %lld bytes in %lld ms, slower than %d bytes per second "
            L"(filetransfer/minbytespersecond).\r\n",
            sender.c_str(), static_cast<long long>(windowBytes), static_cast<long long>(nowMs - windowStartMs),
            m_settings.MinBytesPerSecond()));
        failed = true;
        break;
      }
      windowStartMs = nowMs;
      windowStartTotal = total;
    }
    // The last step is shortened to end on the time-out: with 1200 ms the waits are 500, 500 and
    // 200. The lower bound of 1 keeps the wait positive when the time-out is set to 0 or less.
    const int step = std::min(kWaitStepMs, std::max(1, timing.receiveIdleTimeoutMs - idleMs));
    const sock::WaitResult wait = sock::WaitReadable(socket, step);
    if (wait == sock::WaitResult::kTimeout) {
      idleMs += step;
      if (idleMs >= timing.receiveIdleTimeoutMs) {
        failed = true;
        break;
      }
      continue;
    }
    if (wait == sock::WaitResult::kError) {
      failed = true;
      break;
    }
    const long received = sock::Receive(socket, buffer.data(), buffer.size());
    if (received == 0) break;  // the sender closed: the file is complete
    if (received < 0) {
      failed = true;
      break;
    }
    // Any data starts the idle count again, so that time-out covers silence only; slow but steady
    // senders are left to the rate and total limits.
    idleMs = 0;
    // Compares the total before this chunk, so the file may pass the size limit by up to one
    // chunk. The chunk limit also bounds senders that deliver in tiny pieces.
    if (total > kDownloadSizeLimit || chunk >= kDownloadChunkLimit) {
      failed = true;
      break;
    }
    if (!file.write(buffer.data(), received)) {
      failed = true;
      break;
    }
    total += received;
    if (m_stopRequest.exchange(0) != 0) {
      failed = true;
      break;
    }
    // Chunk 0 counts as well, so the first progress value is written with the first data.
    if (chunk % kProgressEveryChunks == 0) WriteKey(kKeyFileReceived, Int64ToWideText(total));
    ++chunk;
  }
  // Closing flushes the stream's buffer, so a full disk may show only here; the state is therefore
  // tested after the close.
  file.close();
  if (file.fail()) failed = true;
  sock::Close(socket);

  if (failed) {
    discard();
    PrintLog(L"Download Failed (Timeout)\r\n");
    m_busy = 0;
    m_received = false;
    return false;
  }
  // A sender that closes halfway looks the same as one that has finished, so the partial file must
  // first open as a database and hold at least one list_point row.
  if (!CountFilePoints(platform::text::Utf8ToWide(partialPath.string()))) {
    discard();
    PrintLog(L"Download Failed (File Check failed) ERROR!!!\r\n");
    m_busy = 0;
    m_received = false;
    return false;
  }
  // Partial and final file share a folder, so the rename replaces the target in one step and
  // readers of the final name do not meet a half-written file.
  std::error_code renameError;
  std::filesystem::rename(partialPath, finalPath, renameError);
  if (renameError) {
    discard();
    PrintLog(platform::text::FormatW(L"ERROR: DB File Download cannot create %ls\r\n", target.c_str()));
    m_busy = 0;
    m_received = false;
    return false;
  }
  // Must follow the rename: pruning deletes every partial file with the prefix and would take this
  // download with it. A path set by the owner is never pruned.
  if (m_generateName) PruneReceivedFiles(target.substr(0, target.find_last_of(L'/')));
  PrintLog(platform::text::FormatW(L"Download Success(File Size:%.2f MB)\r\n",
                                   static_cast<double>(total) / kBytesPerMegabyte));
  {
    std::lock_guard<std::mutex> guard(m_textLock);
    m_receivedPath = target;
  }
  // The file is put in place by the main loop (InstallReceivedProjectFile), which restarts the
  // engine on it; a copy beside the program under the generated name would never be chosen.
  ListenerPause(timing.successPauseMs);
  m_busy = 0;
  m_received = true;
  return true;
}

void CCoreFileTransfer::PruneReceivedFiles(const std::wstring& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> received;
  std::error_code error;
  // With the error argument, a folder that cannot be opened gives an empty range instead of an
  // exception, and nothing is pruned.
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(FileSystemPath(folder)), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kReceivedPrefix)) continue;
    if (name.ends_with(kPartialSuffix)) {
      // Left by a download that never ended (the program was killed during it).
      fs::remove(entry.path(), error);
    } else if (name.ends_with(kReceivedSuffix)) {
      received.push_back(entry.path());
    }
  }
  const size_t keep = static_cast<size_t>(m_settings.KeepVersions());
  if (received.size() <= keep) return;
  // Oldest names come first and the newest are kept: with five files and three to keep, i runs
  // over 0 and 1. The file just received is among those counted.
  std::sort(received.begin(), received.end());
  for (size_t i = 0; i + keep < received.size(); ++i) {
    if (!fs::remove(received[i], error)) {
      PrintLog(platform::text::FormatW(L"ERROR: Cannot remove old project file %ls\r\n",
                                       platform::text::Utf8ToWide(received[i].string()).c_str()));
    }
  }
}

// Runs on the upload thread and takes over the connected socket. When the file cannot be opened,
// the unit01 keys and m_sent stay as they were.
void CCoreFileTransfer::SendFile(int socket) {
  m_busy = 1;
  const Timing timing = CurrentTiming();
  std::ifstream file(std::filesystem::path(FileSystemPath(GetFilePath())), std::ios::binary);
  if (!file) {
    PrintLog(L"ERROR: CCoreFileTransfer::SendFile Failed.");
    sock::Close(socket);
    m_busy = 0;
    return;
  }
  std::vector<char> buffer(kChunkSize);
  bool sendFailed = false;
  for (;;) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and sets the stream's fail state, so the byte count
    // decides, not the state. A file of two and a half chunks gives two full reads, a half one and
    // then 0, which ends the loop.
    const std::streamsize count = file.gcount();
    if (count <= 0) break;
    if (!sock::SendAll(socket, buffer.data(), static_cast<std::size_t>(count), timing.sendIdleTimeoutMs,
                       [this] { return UploadStopping(); })) {
      sendFailed = true;
      break;
    }
    if (m_stopRequest.exchange(0) != 0) break;
  }
  file.close();
  // The close tells the tool that the file is complete.
  sock::Close(socket);
  if (sendFailed) {
    PrintLog(platform::text::FormatW(L"ERROR: DB File Upload to %ls ended early.\r\n",
                                     LogSafe(GetPeerHost()).c_str()));
  }
  WriteKey(kKeyFileReceived, kFinish);
  WriteKey(kKeyPointUpload, L"0");
  m_busy = 0;
  m_sent = true;
}

// Body of the listener thread. Returns -1 when listening or accepting fails, and 0 both after a
// received file and after a stop.
int ThreadFuncDownloadListen(CCoreFileTransfer* transfer) {
  CCoreFileTransfer& t = *transfer;
  const uint32_t bindAddress = t.m_settings.BindAddress();
  while (!t.m_stopListening) {
    int listenSocket = sock::OpenListener(bindAddress, t.m_listenPort, CCoreFileTransfer::kListenBacklog);
    if (listenSocket == sock::kNoSocket) {
      t.PrintLog(platform::text::FormatW(L"ERROR: DB File Download cannot listen on %ls port %d.\r\n",
                                         DottedIPv4Text(bindAddress).c_str(), t.m_listenPort.load()));
      return -1;
    }
    // A listen on port 0 keeps the port the system chose for the listens after it.
    if (t.m_listenPort == 0) t.m_listenPort = sock::LocalPort(listenSocket);
    t.NoteListening(true);

    int client = sock::kNoSocket;
    uint32_t peer = 0;
    bool acceptFailed = false;
    while (client == sock::kNoSocket && !t.ListenerStopping()) {
      // Asleep until a sender connects or a stop signals the waker (without one, in steps).
      const int waker = t.m_listenerWaker;
      const sock::WaitResult wait =
          sock::WaitReadable(listenSocket, waker == sock::kNoSocket ? kWaitStepMs : kAcceptWaitMs, waker);
      // Neither result brings a connection; going round again tests the stop, which is what a
      // signalled waker is for.
      if (wait == sock::WaitResult::kTimeout || wait == sock::WaitResult::kWoken) continue;
      const sock::AcceptResult accepted =
          wait == sock::WaitResult::kError ? sock::AcceptResult::kFailed : sock::Accept(listenSocket, client, peer);
      // The connection can be gone again between the wait and the accept; the listener then simply
      // keeps waiting.
      if (accepted == sock::AcceptResult::kNothing) continue;
      if (accepted == sock::AcceptResult::kFailed) {
        acceptFailed = true;
        break;
      }
      if (!t.m_settings.IsAllowed(peer)) {
        t.PrintLog(platform::text::FormatW(L"ERROR: DB File Download refused from %ls (not in filetransfer/allowlist).\r\n",
                                           DottedIPv4Text(peer).c_str()));
        sock::Close(client);
      }
    }
    // Only one tool is served at a time: nobody else can connect during the download.
    t.NoteListening(false);
    sock::Close(listenSocket);
    if (acceptFailed) {
      t.PrintLog(L"ERROR: DB File Download accept failed.\r\n");
      return -1;
    }
    if (client == sock::kNoSocket) break;  // told to stop
    if (t.ReceiveDBFile(client, peer)) return 0;
    if (!t.ListenerPause(t.CurrentTiming().failedDownloadPauseMs)) break;
  }
  return 0;
}

// Body of the upload thread. The host must be a dotted IPv4 address, as names are not resolved
// here, and it must pass the same allow list as senders. Returns -1 when refused or not connected;
// 0 says only that SendFile ran, not that the whole file was delivered.
int ThreadFuncUpload(CCoreFileTransfer* transfer) {
  CCoreFileTransfer& t = *transfer;
  const std::wstring host = t.GetPeerHost();
  const auto address = ParseDottedIPv4(host);
  if (!address || !t.m_settings.IsAllowed(*address)) {
    t.PrintLog(platform::text::FormatW(L"ERROR: DB File Upload to %ls refused (not in filetransfer/allowlist).\r\n",
                                       LogSafe(host).c_str()));
    return -1;
  }
  int socket = sock::Connect(*address, t.m_peerPort, t.CurrentTiming().connectTimeoutMs,
                             [&t] { return t.UploadStopping(); });
  if (socket == sock::kNoSocket) return -1;
  t.SendFile(socket);
  return 0;
}

// True when the file opens with the project key and list_point has at least one row. A missing
// file, a failed open, a missing table and an empty table all give false.
bool CountFilePoints(const std::wstring& path) {
  // The SQLite open would create a missing file.
  if (!FileExists(path)) return false;
  CSqliteAcess database(FileSystemPath(path), settings::Install().projectKey);
  if (!database.GetOpenState()) return false;
  int count = 0;
  if (database.SqlQuery("select count(*) from list_point;") == kSqliteOk && database.SqlStep() == kSqliteRow) {
    count = database.getColumn_Int(0);
  }
  // An unfinalized statement would keep the SQLite connection from closing completely, so it goes
  // first, also after a failed query.
  database.SqlFinalize();
  database.CloseDataBase();
  return count > 0;
}
