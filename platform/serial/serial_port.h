#pragma once
// A serial line for the field-bus masters: a tty device opened read-write, exclusively, existing
// only and without becoming the controlling terminal, configured for raw 8-bit data. Two
// manual-reset events (write requested, shutdown) can be waited for together with received data,
// so one monitor thread serves reads, writes and its own end.
//
// Every configuration step is its own call, so the caller can tell which one failed. Open already
// puts the line in raw mode (no line editing, echo or character mapping) at the rate it had, so a
// port whose later steps fail still passes bytes unchanged. A device without modem lines (a
// pseudo-terminal) ignores the RTS request.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::serial {

// Device path of COM port n: key "COM<n>" of section "serial" in the ini file at iniPath, else
// "/dev/ttyS<n-1>". Empty for n below 1.
std::string ComDevicePath(int comNumber, const std::string& iniPath);

class SerialPort {
 public:
  // What WaitEvents found; shutdown has precedence over received data, received data over a write.
  enum class Event { kShutdown, kReceived, kWrite, kLineError };

  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the device and makes the line raw; false when it is missing, not openable, held by
  // another process, or a terminal that cannot be made raw.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

  // Time-out of a read or a write, in ms. False when the port is closed.
  bool SetTimeouts(int ms);
  // Reads the line settings of the device.
  bool GetState();
  // Changes the read settings to baud rate, parity (N, E, O, M, S, either case), 8 data bits and
  // 1 stop bit; false for a rate below 1 or a parity the line cannot take (the settings stay as they
  // were). Any rate is taken: one outside the Bnnn list is set by SetState through termios2.
  bool BuildState(int baudRate, char parity, int dataBits = 8, int stopBits = 1);
  // Writes the settings to the device; false also when the driver cannot run the rate.
  bool SetState();
  // The line's current rate as the kernel reports it; 0 when unknown.
  int BaudRate() const;
  // Holds RTS on where the device has modem lines. False only for a real failure.
  bool RaiseRts();
  // Drops what both queues hold.
  void Purge();

  // Waits up to timeoutMs (negative: without limit) for the events or received data; false on
  // time-out. A hung-up line reports kLineError (and is not polled again for 100 ms).
  bool WaitEvents(int timeoutMs, Event& event);
  // Bytes waiting in the input queue (0 when unknown).
  int QueuedBytes() const;
  // Reads up to size bytes without waiting; the count, 0 when none, -1 on failure or hang-up.
  long Read(unsigned char* data, std::size_t size);
  // Drops any input received so far (unless keepInput), then writes all bytes within the time-out
  // and waits until they left. False when not all bytes went out or the shutdown event cut the
  // write short.
  bool Write(const unsigned char* data, std::size_t count, bool keepInput = false);
  // Drops what the output queue still holds.
  void PurgeOutput();

  void SignalWrite();
  void ResetWrite();
  void SignalShutdown();
  void ResetShutdown();
  bool IsShutdownSignalled() const;
  // Waits up to timeoutMs for the shutdown event; true when it is signalled.
  bool WaitForShutdown(int timeoutMs) const;

  // errno of the last failed call.
  int LastError() const { return m_lastError; }

 private:
  int m_fd = -1;
  int m_writeEvent = -1;
  int m_shutdownEvent = -1;
  int m_timeoutMs = 1000;
  int m_lastError = 0;
  bool m_haveState = false;
  int m_anyRate = 0;  // a rate outside the Bnnn list for SetState, else 0
  alignas(8) unsigned char m_state[128] = {};  // termios of the device
};

}  // namespace platform::serial
