#pragma once
// TCP transport of the DTU sender: one connection to the data centre, kept up by a reconnect
// thread, frames written under a send lock, and the received stream cut into server frames
// (ending with ";;" and a line feed) that go to the sender's receive callback.
//
// Order of use: SetCommonDBAccess, SetReceiveCallback, Init (connects or not), StartReconnectThread;
// writes from any thread; Exit before destruction (it stops the threads that call back).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataengine/transport/tcp_client.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace Zaftdatalink {
class CCommonDBAccess;
}

class CTCPDataSender : public CTcpClient {
 public:
  // Called with each received record (at most 4096 bytes) and the user value given with it.
  using ReceiveCallback = int32_t (*)(const unsigned char* data, int32_t length, void* user);

  static constexpr uint16_t kDefaultPort = 9500;
  static constexpr int kDefaultReconnectSeconds = 60;
  static constexpr int kMaxFailedSends = 5;
  static constexpr int kErrConnectFailed = 34080;
  static constexpr int kErrReconnectFailed = 34088;

  CTCPDataSender();
  ~CTCPDataSender() override;

  // Borrowed; may be null. Send times go to unit01 key dtusendtime through it.
  void SetCommonDBAccess(Zaftdatalink::CCommonDBAccess* access) { m_access = access; }
  void SetReceiveCallback(ReceiveCallback callback, void* user);

  // Keeps the settings and connects; false (console line, error code) when that fails. The second
  // address and the number are kept, not used.
  bool Init(const std::string& host, uint16_t port, const std::string& secondAddress, int reconnectSeconds,
            int number);
  // Starts the thread that reconnects while the link is down (first check at once, then every
  // reconnect period). False when it already runs.
  bool StartReconnectThread();

  // Writes text followed by ";" and a line feed, the text cut to 4048 bytes. False when not
  // connected or the send failed (each failure counts; five in a row make the next check reconnect).
  bool WriteToPort(std::string_view text);
  // Writes the bytes as they are (at most 4050).
  bool WriteRawToPort(std::string_view bytes);

  bool OnCommunication(const unsigned char* data, unsigned long count) override;
  // Collects received bytes and hands every complete record to the callback; false for null bytes.
  bool HandleRecData(const unsigned char* data, unsigned long count);

  // Whether at least that many seconds passed since the last send (rounded to whole seconds).
  bool IsSendIdle(int seconds) const;
  std::string GetLastSent() const;
  bool SaveSendTime();
  bool IsLinkUp() const { return m_linkUp.load(); }
  int FailureCount() const { return m_failures.load(); }
  // Stops the reconnect thread, disconnects, drops the send buffer; true.
  bool Exit();

 protected:
  bool StopRequested() const override { return m_stop.load(); }

 private:
  bool Send(std::string_view frame);
  void ReconnectThread();

  std::string m_host;
  uint16_t m_port = kDefaultPort;
  Project::Tools::Mutex m_receiveLock;
  Project::Tools::Mutex m_connectionLock;
  Project::Tools::Mutex m_sendLock;
  platform::sync::StoppableThread m_reconnectThread;
  std::atomic<int> m_failures{0};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_linkUp{false};
  std::string m_secondAddress;
  ReceiveCallback m_callback = nullptr;
  void* m_user = nullptr;
  int m_number = 0;
  int m_reconnectSeconds = kDefaultReconnectSeconds;
  std::atomic<int64_t> m_lastSendMs;
  mutable Project::Tools::Mutex m_lastSentLock;
  std::string m_lastSent;
  std::string m_assembly;  // received bytes not yet handed over (receive lock)
  Zaftdatalink::CCommonDBAccess* m_access = nullptr;
};
