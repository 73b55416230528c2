#include "dataengine/remote/my_client_iocp.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "dataengine/remote/received_files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace {

using Project::Tools::ScopedLock;
using platform::text::Format;

constexpr wchar_t kSettingsSection[] = L"upperlink";
constexpr wchar_t kMaxFileBytesKey[] = L"maxfilebytes";

}  // namespace

MyClientIOCP::MyClientIOCP() : m_maxFileBytes(ReadMaxFileBytes(settings::CoreIniPath())) {
  m_tools.SetLogFilePath();
}

MyClientIOCP::~MyClientIOCP() {
  // Here, while the overrides still exist: the readers call them until they have ended.
  Shutdown();
}

uint64_t MyClientIOCP::ReadMaxFileBytes(const std::string& iniPath) {
  const std::wstring text = platform::ini::GetPrivateProfileString(kSettingsSection, kMaxFileBytesKey, L"", iniPath);
  const int64_t value = platform::text::WideToInt64(text);
  return value > 0 ? static_cast<uint64_t>(value) : kDefaultMaxFileBytes;
}

std::string MyClientIOCP::UpdateFolder() {
  return platform::text::WideToUtf8(CToolsFunction::GetProgramFolder()) + kUpdateFolder + "/";
}

std::string MyClientIOCP::SafeFileName(const std::string& offeredName) {
  if (offeredName.size() > kMaxFileNameBytes) return std::string();
  for (const unsigned char c : offeredName) {
    if (c < 0x20 || c == 0x7F) return std::string();
  }
  // Cut in wide text: a second byte of a two-byte character may look like '\'.
  std::wstring name = CToolsFunction::AnsiToWide(offeredName.data(), offeredName.size());
  const std::size_t cut = name.find_last_of(L"/\\");
  if (cut != std::wstring::npos) name.erase(0, cut + 1);
  if (name.empty() || name == L"." || name == L"..") return std::string();
  return platform::text::WideToUtf8(name);
}

void MyClientIOCP::SetNotification(Notification handler) {
  ScopedLock lock(m_clientLock);
  m_notification = std::move(handler);
}

void MyClientIOCP::SetServer(const std::string& address, int port) {
  ScopedLock lock(m_clientLock);
  m_serverAddress = address;
  m_serverPort = port;
}

void MyClientIOCP::SetAutoReconnect(bool on) {
  ScopedLock lock(m_clientLock);
  m_autoReconnect = on;
}

void MyClientIOCP::SetReply(const std::string& text, bool on) {
  ScopedLock lock(m_clientLock);
  m_reply = text;
  m_replyOn = on;
}

bool MyClientIOCP::ConnectToServer() {
  std::string address;
  int port = 0;
  {
    ScopedLock lock(m_clientLock);
    address = m_serverAddress;
    port = m_serverPort;
  }
  return Connect(address, port);
}

void MyClientIOCP::Notify(uint32_t message, uint32_t connectionId) {
  Notification handler;
  {
    ScopedLock lock(m_clientLock);
    handler = m_notification;
  }
  if (handler) handler(message, connectionId);
}

void MyClientIOCP::OnConnected(uint32_t connectionId) { Notify(kConnectedMessage, connectionId); }

void MyClientIOCP::InitClientContext(ClientContext* context) {
  context->clientField1 = 0;
  context->clientField2 = 1;
}

void MyClientIOCP::OnDisconnected(uint32_t connectionId) {
  Notify(kDisconnectedMessage, connectionId);
  ScopedLock lock(m_clientLock);
  if (!m_autoReconnect) return;
  static thread_local std::mt19937 random(static_cast<unsigned>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::this_thread::sleep_for(std::chrono::milliseconds(random() % kMaxReconnectDelayMs));
  Connect(m_serverAddress, m_serverPort);
}

void MyClientIOCP::WriteLog(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_logLock);
  m_tools.WriteLogLine(text);
}

bool MyClientIOCP::BuildPackageAndSend(ClientContext* context, const std::string& text) {
  return BuildPackageAndSend(context, text, kText);
}

bool MyClientIOCP::BuildPackageAndSend(ClientContext* context, const std::string& text, uint8_t type) {
  if (!context) return false;
  CIOCPBuffer* buffer = AllocateBuffer(CIOCPBuffer::Operation::kWrite);
  if (!buffer->CreatePackage(type, text)) {
    WriteLog("CreatePackage(0,sText) Failed in BuildPackageAndSend.  \r\n");
    ReleaseBuffer(buffer);
    return false;
  }
  return ASend(context, buffer);
}

void MyClientIOCP::OnPackageReceived(CIOCPBuffer* buffer, ClientContext* context) {
  const uint32_t length = buffer->DeclaredLength();
  if (buffer->GetUsed() < CIOCPBuffer::kHeaderBytes || length < 1 || length > CIOCPBuffer::kMaxPackageLength) return;
  switch (buffer->GetBuffer()[CIOCPBuffer::kLengthBytes]) {
    case kText:
      OnTextPackage(buffer, context);
      break;
    case kFileHeader:
      SetTransferActive(true);
      OnFilePackage(buffer, context);
      break;
    case kReadyToReceive:
      SetTransferActive(true);
      StartSendFile(context);
      break;
    case kRefused:
      SetTransferActive(false);
      CancelFileTransfer(IOCPS::SocketOf(context));
      FinishSendTransfer(false);
      break;
    case kTransferDone:
      SetTransferActive(false);
      m_completion.Set();
      FinishSendTransfer(true);
      break;
    case kEndOfTransfer:
      SetTransferActive(false);
      break;
    case kShowPopup:
      SetTransferActive(false);
      ShowPopup();
      break;
    default:
      break;
  }
}

void MyClientIOCP::OnTextPackage(CIOCPBuffer* buffer, ClientContext* context) {
  uint8_t type = 0;
  std::string text;
  if (!buffer->GetPackageInfo(type, text)) return;
  {
    ScopedLock lock(context->lock);
    context->lastText = text;
    ++context->receivedCount;
  }
  ++m_receivedCount;
  std::string reply;
  bool replyOn = false;
  {
    ScopedLock lock(m_clientLock);
    reply = m_reply;
    replyOn = m_replyOn;
  }
  if (replyOn) BuildPackageAndSend(context, reply);
}

void MyClientIOCP::OnFilePackage(CIOCPBuffer* buffer, ClientContext* context) {
  uint8_t type = 0;
  uint32_t size = 0;
  std::string offeredName;
  if (!buffer->GetPackageInfo(type, size, offeredName)) return;
  const std::string name = SafeFileName(offeredName);
  std::string path;
  bool opened = false;
  if (name.empty()) {
    WriteLog(Format("File name \"%s\" from the server refused.  \r\n",
                    platform::text::WideToUtf8(CToolsFunction::AnsiToWide(offeredName.data(), offeredName.size()))
                        .substr(0, kMaxFileNameBytes)
                        .c_str()));
  } else if (size > m_maxFileBytes) {
    WriteLog(Format("File %s from the server refused: %u bytes, more than %llu.  \r\n", name.c_str(), size,
                    static_cast<unsigned long long>(m_maxFileBytes)));
  } else if (std::string reason; !MakeRoom(name, size, reason)) {
    WriteLog(Format("File %s from the server refused: %s.  \r\n", name.c_str(), reason.c_str()));
  } else {
    const std::string folder = UpdateFolder();
    CreateFolderIfMissing(platform::text::Utf8ToWide(folder.substr(0, folder.size() - 1)));
    path = folder + name;
    opened = PrepareReceiveFile(context, path, size);
    if (!opened) WriteLog(Format("File %s cannot be written.  \r\n", path.c_str()));
  }
  CIOCPBuffer* answer = AllocateBuffer(CIOCPBuffer::Operation::kWrite);
  answer->CreatePackage(opened ? kReadyToReceive : kRefused);
  ASend(context, answer);
  {
    ScopedLock lock(context->lock);
    context->lastText = path;
    ++context->receivedCount;
  }
  ++m_receivedCount;
}

bool MyClientIOCP::MakeRoom(const std::string& name, uint64_t size, std::string& reason) {
  std::error_code error;
  const std::string path = UpdateFolder() + name;
  const uint64_t replaced = std::filesystem::is_regular_file(path, error) ? std::filesystem::file_size(path, error) : 0;
  std::vector<std::string> dropped;
  const bool fits = remote_files::MakeRoom(size, error ? 0 : replaced, reason, dropped);
  for (const std::string& file : dropped) {
    WriteLog(Format("%s removed to make room for %s.  \r\n", file.c_str(), name.c_str()));
  }
  return fits;
}

void MyClientIOCP::OnFileReceived(ClientContext* context) {
  std::string path;
  {
    ScopedLock lock(context->lock);
    path = context->receivePath;
  }
  const std::string folder = UpdateFolder();
  if (path.rfind(folder, 0) == 0) remote_files::NoteReceived(kUpdateFolder, path.substr(folder.size()), {}, true);
}

void MyClientIOCP::ShowPopup() {
  WriteLog(CToolsFunction::WideToAnsi(m_popup.GetText()));
  m_popup.ShowTopmost();
}

std::string MyClientIOCP::GetLastText() {
  ClientContext* context = GetConnectionContext();
  if (!context) return std::string();
  ScopedLock lock(context->lock);
  return context->lastText;
}
