#pragma once
// Moves the project file over plain TCP between the data engine and a configuration tool. The wire
// carries the bare file content: no header, length, name or checksum; the sender closes the
// connection after the last byte. Download: the listener object receives one file into the folder
// DBFileVersion beside the program under a generated name and checks it. Upload: the upload object
// connects to a peer and sends the current project file. Each object is driven by one thread at a
// time; the main loop only reads the received and sent flags and sets fields before it starts a
// thread. The object is never freed while its threads run: the destructor stops and joins them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "dataengine/core/file_transfer/file_transfer_owner.h"
#include "dataengine/core/file_transfer/file_transfer_settings.h"
#include "platform/sync/thread.h"

class CCoreFileTransfer {
 public:
  static constexpr int kDownloadListenPort = 3456;
  static constexpr int kUploadObjectPort = 3457;  // stored in the upload object, never opened
  static constexpr int kUploadDestinationPort = 3458;
  static constexpr int kListenBacklog = 5;
  static constexpr std::size_t kChunkSize = 262144;
  static constexpr int64_t kDownloadSizeLimit = 262144000;  // bytes written before a chunk
  static constexpr int kDownloadChunkLimit = 20000;        // receive calls
  static constexpr int kProgressEveryChunks = 10;

  // Pauses and time-outs; tests shorten them.
  struct Timing {
    int failedDownloadPauseMs = 2000;   // before listening again after a failed download
    int successPauseMs = 3000;          // after a good download, before it is reported received
    int receiveIdleTimeoutMs = 60000;   // a sender silent this long fails the download
    int connectTimeoutMs = 10000;       // upload connection set-up
    int sendIdleTimeoutMs = 30000;      // a receiver that takes nothing this long ends the upload
    int rateWindowMs = 30000;           // a download must bring minbytespersecond over each window
  };

  // listenPort: kDownloadListenPort for the listener object, kUploadObjectPort for the upload
  // object (0 lets the system pick a free port at the first listen). owner may be null: messages
  // then go to the console only and no unit01 key is written. The listen address and allow-list
  // are read from qorcore.ini beside the program.
  CCoreFileTransfer(int listenPort, IFileTransferOwner* owner);
  CCoreFileTransfer(int listenPort, IFileTransferOwner* owner, const CFileTransferSettings& settings);
  // Stops and joins both threads.
  ~CCoreFileTransfer();
  CCoreFileTransfer(const CCoreFileTransfer&) = delete;
  CCoreFileTransfer& operator=(const CCoreFileTransfer&) = delete;

  // ---- fields

  // True while a send or a receive runs.
  bool IsBusy() const { return m_busy.load() != 0; }
  // The running send or receive ends after its current chunk (and clears the request).
  void RequestStop() { m_stopRequest = 1; }
  // The file to send; also the file to receive into when name generation is off.
  std::wstring GetFilePath() const;
  void SetFilePath(const std::wstring& path);
  // Ends the listener loop before its next accept (and wakes its pauses).
  void SetStopListening(bool stop);
  bool GetStopListening() const { return m_stopListening.load(); }
  // Port to listen on; after a listen on port 0, the port the system chose.
  int GetListenPort() const { return m_listenPort.load(); }
  void SetListenPort(int port) { m_listenPort = port; }
  // A received file gets a generated name in DBFileVersion instead of the file path.
  bool GetGenerateName() const { return m_generateName.load(); }
  void SetGenerateName(bool generate) { m_generateName = generate; }
  std::wstring GetPeerHost() const;
  void SetPeerHost(const std::wstring& host);
  int GetPeerPort() const { return m_peerPort.load(); }
  void SetPeerPort(int port) { m_peerPort = port; }
  // Set when a download has been received and checked; the main loop clears it after installing.
  bool IsReceived() const { return m_received.load(); }
  void ClearReceived() { m_received = false; }
  // Set when an upload has ended.
  bool IsSent() const { return m_sent.load(); }
  void ClearSent() { m_sent = false; }
  IFileTransferOwner* GetOwner() const { return m_owner.load(); }
  void SetOwner(IFileTransferOwner* owner) { m_owner = owner; }
  // The file the last good download wrote (empty before one).
  std::wstring GetReceivedFilePath() const;
  void SetTiming(const Timing& timing);
  const CFileTransferSettings& GetSettings() const { return m_settings; }

  // ---- threads

  // Starts ThreadFuncDownloadListen with this object. False while the listener still runs.
  bool StartDownloadListener();
  // Starts ThreadFuncUpload with this object (peer host, peer port and file path set before).
  // False while an earlier upload still runs.
  bool StartUpload();
  // Stops listening, ends a running send or receive, and joins both threads.
  void StopThreads();
  // Waits for the listener / upload thread to end; its result (see the thread procedures), or
  // kNoResult when none was started.
  static constexpr int kNoResult = -2;
  int JoinListener();
  int JoinUpload();
  bool ListenerRunning() const { return m_listenerThread.Running(); }
  // Waits up to timeoutMs until the listener has opened its listening socket at least `times`
  // times and holds it open now. For supervision and tests.
  bool WaitUntilListening(int times, int timeoutMs);

  // ---- transfer operations (called on the transfer threads)

  // Receives, stores and checks one file from a connected socket, which it closes. peer: the
  // sender's address (host byte order) for the log. The file is written under a temporary name
  // and takes its own only after the check, so a failed download leaves nothing behind; a good one
  // in DBFileVersion leaves at most filetransfer/keepversions received files there (the oldest go
  // first). A download is cut when it takes longer than filetransfer/maxseconds or brings less
  // than filetransfer/minbytespersecond over a rate window.
  bool ReceiveDBFile(int socket, uint32_t peer = 0);
  // Sends the file at the file path over a connected socket, which it closes.
  void SendFile(int socket);

 private:
  friend int ThreadFuncDownloadListen(CCoreFileTransfer* transfer);
  friend int ThreadFuncUpload(CCoreFileTransfer* transfer);

  // Console line plus the owner's log.
  void PrintLog(const std::wstring& text);
  // Removes the oldest received files of folder beyond the kept number, and stale partial ones.
  void PruneReceivedFiles(const std::wstring& folder);
  void WriteKey(const std::wstring& key, const std::wstring& value);
  // Sleeps on the listener thread; false when a stop came first.
  bool ListenerPause(int ms);
  void NoteListening(bool open);
  bool ListenerStopping() const;
  bool UploadStopping() const;
  Timing CurrentTiming() const;

  std::atomic<int> m_busy{0};
  std::atomic<int> m_stopRequest{0};
  mutable std::mutex m_textLock;  // guards the texts below and the timing
  std::wstring m_filePath;
  std::atomic<bool> m_stopListening{false};
  std::atomic<int> m_listenPort;
  std::atomic<bool> m_generateName{true};
  std::wstring m_peerHost;
  std::atomic<int> m_peerPort{0};
  std::atomic<bool> m_received{false};
  std::atomic<bool> m_sent{false};
  std::atomic<IFileTransferOwner*> m_owner;
  std::wstring m_receivedPath;
  Timing m_timing;
  const CFileTransferSettings m_settings;

  std::atomic<int> m_listenerResult{kNoResult};
  std::atomic<int> m_uploadResult{kNoResult};
  std::mutex m_listenLock;
  std::condition_variable m_listenChanged;
  int m_listenCount = 0;
  bool m_listenOpen = false;
  // Wakes the listener's wait for a connection when it is told to stop (kNoSocket: none, the
  // listener then looks for the stop every kWaitStepMs).
  int m_listenerWaker;

  // Declared last: destroyed (and joined) before the fields their bodies use.
  platform::sync::StoppableThread m_uploadThread;
  platform::sync::StoppableThread m_listenerThread;
};

// Listener thread: listens on the listen port (backlog 5), serves one allowed sender at a time
// with the listening socket closed during a download, and listens again 2 s after a failed one.
// 0 after a good download or when told to stop listening; -1 when the socket cannot be set up or
// an accept fails.
int ThreadFuncDownloadListen(CCoreFileTransfer* transfer);
// Upload thread: connects to peer host and port and runs SendFile. 0 after SendFile ran; -1 when
// the peer is not an allowed IPv4 address or the connection fails.
int ThreadFuncUpload(CCoreFileTransfer* transfer);
// True when the file opens as a project file (with the project-file key) and its list_point
// table holds at least one row. A missing file is not created.
bool CountFilePoints(const std::wstring& path);
