#pragma once
// Serial transport of the DTU sender: one DTU modem on a COM port (the device that
// platform::serial::ComDevicePath names), 8N1 with RTS on. A monitor thread writes the pending
// frame and collects received bytes into blocks ending with a line feed, which go to the receive
// callback. The settings RecLog, CmdTerminator, SerialRMode and the three read time-outs come from
// unit01 through the common access object when it is given.
//
// One frame is pending at a time: a write waits (bounded) until the monitor has written the one
// before it. Order of use: SetCommonDBAccess, Open, StartMonitoring; writes from any thread;
// StopMonitoring or destruction ends the monitor.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dataengine/transport/com_base.h"
#include "platform/serial/serial_port.h"
#include "platform/sync/mutex.h"

namespace Zaftdatalink {
class CCommonDBAccess;
}

class CSerialPort : public CComBase {
 public:
  using ReceiveCallback = int32_t (*)(const unsigned char* data, int32_t length, void* user);

  static constexpr std::size_t kWriteBufferBytes = 1024;
  static constexpr std::size_t kReceiveBufferBytes = 8192;
  static constexpr std::size_t kReadBlockBytes = 1024;
  // Longest wait of a write for the frame before it.
  static constexpr int kWriteWaitMs = 5000;

  CSerialPort();
  ~CSerialPort() override;

  void SetCommonDBAccess(Zaftdatalink::CCommonDBAccess* access) { m_access = access; }
  // Ini file that maps COM numbers to devices; by default qorcore.ini beside the program.
  void SetSettingsPath(const std::string& iniPath) { m_iniPath = iniPath; }

  // Opens COM port number with the baud rate (8N1, RTS on) and reads the settings; false when the
  // device is missing or in use. A running monitor is stopped first.
  bool Open(int portNumber, int baudRate);
  // Stores the callback (null: received bytes are not delivered and send times not recorded) and
  // starts the monitor thread; false when it did not start.
  bool StartMonitoring(ReceiveCallback callback, void* user);
  // Removes the callback, ends the monitor thread and closes the port.
  void StopMonitoring();
  void SetReceiveOn(bool on) { m_receiveOn.store(on); }

  // Queues text followed by ";" and a line feed (and a zero byte with CmdTerminator), the text cut
  // to 1018 bytes. False when the port is closed or the frame before it is still not written.
  bool WriteToPort(std::string_view text);
  // Queues the bytes as they are (at most 1024).
  bool WriteRaw(std::string_view bytes);

  // Reads count bytes into data (the caller's buffer, cast from the transport signature); each wait
  // is bounded by the read time-outs. False on a read failure or a time-out.
  bool OnCommunication(const unsigned char* data, unsigned long count) override;

  bool IsOpen() const { return m_serial.IsOpen(); }
  bool IsSendIdle(int seconds) const;
  std::string GetLastSent() const;
  bool SaveSendTime();
  // True once the monitor has purged the port and waits for events.
  bool IsMonitorAlive() const { return m_alive.load(); }
  int ReceiveMode() const { return m_receiveMode; }
  bool Terminator() const { return m_terminator; }
  // Read time-outs in ms (interval between bytes, per byte, constant); UINT32_MAX for "-1".
  uint32_t ReadIntervalTimeout() const { return m_readInterval; }

 private:
  bool Queue(std::string_view bytes);
  void MonitorThread();
  void WriteChars();
  void ReceiveChars();
  void ReadSettings();

  std::atomic<ReceiveCallback> m_callback{nullptr};  // read by the monitor thread
  void* m_user = nullptr;
  std::thread m_monitor;
  Project::Tools::Mutex m_portLock;
  std::atomic<bool> m_alive{false};
  std::atomic<bool> m_receiveOn{false};
  uint32_t m_readInterval = 1000;
  uint32_t m_readMultiplier = 1000;
  uint32_t m_readConstant = 1000;
  platform::serial::SerialPort m_serial;
  int m_portNumber = 0;
  std::mutex m_writeLock;  // the pending frame
  std::condition_variable m_written;
  std::string m_pending;
  mutable std::mutex m_lastLock;
  std::string m_lastSent;
  std::atomic<int64_t> m_lastSendMs;
  bool m_printReceived = true;
  int m_receiveMode = 0;
  bool m_terminator = false;
  std::string m_received;  // monitor thread only
  std::string m_iniPath;
  Zaftdatalink::CCommonDBAccess* m_access = nullptr;
};
