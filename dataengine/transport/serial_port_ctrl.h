#pragma once
// Serial transport of the Modbus RTU master: one COM port, a monitor thread that reads what
// arrives (blocks of up to 256 bytes handed to OnCommunication), writes the request its owner has
// placed in the write buffer and ends on the shutdown event.
//
// COM port n is the device that platform::serial::ComDevicePath names (qorcore.ini [serial]
// COM<n>, default /dev/ttyS<n-1>). The owner opens the port, starts the monitor thread, places
// requests (PlaceRequest) and reopens the port after failures; it stops the monitor thread before
// a derived object is destroyed, since the thread calls into it.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/transport/com_base.h"
#include "platform/serial/serial_port.h"
#include "platform/sync/mutex.h"

class CSerialPortCtrl : public CComBase {
 public:
  static constexpr int kWriteBufferBytes = 1024;
  static constexpr std::size_t kReadBlockBytes = 256;
  static constexpr int kTimeoutMs = 1000;

  CSerialPortCtrl();
  // Stops the monitor thread, closes the port, prints "Thread ended".
  ~CSerialPortCtrl() override;

  // Opens and configures COM port; 1 when the device was opened (also when a setting failed and
  // was reported), 0 when it could not be opened.
  int OpenPort(unsigned int port, int baudRate, char parity);
  // Stops the monitor thread, closes the port and opens it again with the stored settings; false
  // when the device cannot be opened. The owner starts a new monitor thread.
  bool ReopenPort();
  // Starts the monitor thread (a thread still running is stopped first); false when it did not start.
  bool StartMonitorThread();
  // Signals the shutdown event and waits until the monitor thread has ended.
  void StopMonitorThread();
  // Stops the monitor thread and closes the port; clears the open flag and the error count.
  void ClosePort();

  // Copies a request into the write buffer and signals the write event; false when the port is
  // closed or the request does not fit.
  bool PlaceRequest(const unsigned char* data, std::size_t count);

  // The transport's own version accepts and ignores the block.
  bool OnCommunication(const unsigned char* data, unsigned long count) override;

  bool IsOpen() const { return m_open.load(); }
  bool IsMonitorRunning() const { return m_monitorRunning.load(); }
  int GetErrorCount() const { return m_errorCount.load(); }
  unsigned int GetPortNumber() const { return m_port; }
  int GetBaudRate() const { return m_baudRate; }
  char GetParity() const { return m_parity; }
  void SetReceiveEnabled(bool on) { m_receiveEnabled.store(on); }

  // Ini file that maps COM numbers to devices; by default qorcore.ini beside the program.
  void SetSettingsPath(const std::string& iniPath) { m_iniPath = iniPath; }
  std::string DevicePath() const;

 protected:
  // Counts and prints a port error naming the failed call.
  void ReportError(const char* call);
  void MonitorThread();
  // False after a failed read. A failed read or a hung-up line is reported once until data is
  // received again.
  bool ReceiveChars();
  void WriteChars();

 private:
  // Opens the device and applies the settings (lock held); false when it could not be opened.
  bool OpenDevice();

  platform::serial::SerialPort m_serial;
  Project::Tools::Mutex m_lock;  // port, write buffer, reads
  std::thread m_monitor;
  std::atomic<bool> m_monitorRunning{false};
  std::atomic<bool> m_receiveEnabled{true};
  std::atomic<bool> m_open{false};
  std::atomic<int> m_errorCount{0};
  bool m_lineFailing = false;  // monitor thread only: the loss of the line was reported
  std::vector<unsigned char> m_writeBuffer;
  int m_bytesToWrite = 1;
  unsigned int m_port = 0;
  int m_baudRate = 19200;
  int m_dataBits = 8;
  int m_stopBits = 1;
  char m_parity = 'N';
  std::string m_iniPath;
};
