#pragma once
// The client side of the upper-machine link engine: connects to the server and reacts to what it
// sends. Texts are stored (and answered with the reply text when that is switched on); offered
// files are received into "UpdateFiles" beside the program; transfer control packages drive a
// file being sent; a type 13 shows the update notice. Nothing received is ever run.
//
// File names from the server are reduced to the part after the last '/' or '\'; an empty name,
// "." or "..", a name with control characters or of 256 bytes or more, and a file larger than the
// link's limit (qorcore.ini [upperlink] maxfilebytes, 64 MiB by default) are refused with a type 3
// and a log line. Log lines go to LogFile.dat beside the program.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/tools/tools_function.h"
#include "dataengine/remote/iocps.h"
#include "dataengine/remote/pop_window.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"

class MyClientIOCP : public IOCPS {
 public:
  // Notifications to the owner, with the connection id.
  static constexpr uint32_t kConnectedMessage = 0x9001;
  static constexpr uint32_t kDisconnectedMessage = 0x9003;
  static constexpr int kMaxReconnectDelayMs = 79;  // the reconnect waits rand() % 79 ms
  static constexpr uint64_t kDefaultMaxFileBytes = 64ull * 1024 * 1024;
  static constexpr std::size_t kMaxFileNameBytes = 255;
  static constexpr const char* kUpdateFolder = "UpdateFiles";

  using Notification = std::function<void(uint32_t message, uint32_t connectionId)>;

  // Reads the file limit from qorcore.ini beside the program; starts nothing.
  MyClientIOCP();
  ~MyClientIOCP() override;

  void OnConnected(uint32_t connectionId) override;
  void InitClientContext(ClientContext* context) override;
  // Notifies the owner, then reconnects when automatic reconnect is on.
  void OnDisconnected(uint32_t connectionId) override;
  void OnPackageReceived(CIOCPBuffer* buffer, ClientContext* context) override;
  void WriteLog(const std::string& text) override;
  // A file received in full is noted as delivered: the updater outside takes it from here.
  void OnFileReceived(ClientContext* context) override;

  // A text package of type 0, or of the given type, on the connection. False when the text cannot
  // be packed (empty or too long) or the send fails.
  bool BuildPackageAndSend(ClientContext* context, const std::string& text);
  bool BuildPackageAndSend(ClientContext* context, const std::string& text, uint8_t type);
  void OnTextPackage(CIOCPBuffer* buffer, ClientContext* context);
  void OnFilePackage(CIOCPBuffer* buffer, ClientContext* context);
  // Logs the notice and brings the pop-up to the front when its window exists.
  void ShowPopup();

  void SetNotification(Notification handler);
  void SetServer(const std::string& address, int port);
  void SetAutoReconnect(bool on);
  void SetReply(const std::string& text, bool on);
  void SetMaxFileBytes(uint64_t bytes) { m_maxFileBytes = bytes; }
  uint64_t GetMaxFileBytes() const { return m_maxFileBytes; }
  // Connects to the stored server.
  bool ConnectToServer();

  // Waits for the completion event (set by a type 4); true when it came within timeoutMs.
  bool WaitForCompletion(int timeoutMs) { return m_completion.Wait(timeoutMs); }
  CPopWindow& GetPopup() { return m_popup; }
  // The last text (or received file path) of the connection and its package count.
  std::string GetLastText();
  int GetReceivedCount() const { return m_receivedCount.load(); }
  // The program folder's UpdateFiles folder, with a trailing '/'.
  static std::string UpdateFolder();
  // The limit from the ini file at iniPath ([upperlink] maxfilebytes); the default when missing or
  // not a positive number.
  static uint64_t ReadMaxFileBytes(const std::string& iniPath);
  // The file name to store a name offered by the server under, or empty when it is refused.
  static std::string SafeFileName(const std::string& offeredName);

 private:
  void Notify(uint32_t message, uint32_t connectionId);
  // Room under the received files' cap for a file of size bytes under name (logs what was
  // removed); false with the reason when it does not fit.
  bool MakeRoom(const std::string& name, uint64_t size, std::string& reason);

  Project::Tools::Mutex m_clientLock;  // reconnect and the settings below
  platform::sync::Event m_completion{platform::sync::Event::Mode::kAutoReset};
  Notification m_notification;
  std::mutex m_logLock;
  CToolsFunction m_tools;
  std::string m_reply;
  bool m_replyOn = false;
  std::string m_serverAddress;
  int m_serverPort = 0;
  bool m_autoReconnect = false;
  uint64_t m_maxFileBytes = kDefaultMaxFileBytes;
  std::atomic<int> m_receivedCount{0};
  CPopWindow m_popup;
};
