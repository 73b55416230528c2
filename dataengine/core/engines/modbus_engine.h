#pragma once
// The Modbus adapter of the data-link manager: one per device connection. It holds the
// connection's points, takes the connection (TCP host and port, or serial port, baud rate and
// parity) from param5 of the points, hands the manager's settings to the driver and starts it.
//
// The connection text: "a.b.c.d" (TCP, port 502), "a.b.c.d/port", "COM" (serial port number,
// 9600 baud), "COM/baud", "COM/baud/parity". Serial connections have no master in this build:
// their Init fails.
#include <memory>
#include <string>
#include <vector>

#include "common/point/data_point_entry.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CModbusRTUCtrl;
class CModbusTcpCtrl;
class CZAFTDataLinkManager;
class IFieldDriver;

class CModbusEngine {
 public:
  // manager: borrowed, may be null. Creates the TCP and the serial driver.
  explicit CModbusEngine(CZAFTDataLinkManager* manager);
  // Stops and deletes the drivers.
  ~CModbusEngine();
  CModbusEngine(const CModbusEngine&) = delete;
  CModbusEngine& operator=(const CModbusEngine&) = delete;

  // Copies the points and reads the connection from the first point with a param5; its param10,
  // when it reads as a number of 0 or more, becomes the TCP driver's pause after each round (s).
  void ReadHosts(const std::vector<DataPointEntry>& points);
  // The manager's Modbus settings, for both masters (saveLog for the serial one only).
  void SetOptions(int readIntervalMs, int multiCount, int idIntervalMs, bool disableSingleRead, int timeoutMs,
                  int pollIntervalS, int precision, bool saveLog);
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
  // Starts the selected driver: true without points; false when its address is missing or it did
  // not start (either driver keeps reconnecting).
  bool Init();
  // Stops the selected driver (threads joined). True.
  bool Exit();

  bool IsTcp() const { return m_tcp; }
  CModbusTcpCtrl* GetTcpDriver() const { return m_tcpDriver.get(); }
  CModbusRTUCtrl* GetRtuDriver() const { return m_rtuDriver.get(); }
  // The driver the connection selects (TCP or serial); null when it is missing.
  IFieldDriver* GetActiveDriver() const;
  // The debug level (debugmodbus) of the selected driver.
  void SetDebugLevel(int level);
  // modbusreadonebyone, for the selected driver.
  void SetReadOneByOne(bool on);
  std::vector<DataPointEntry>& GetPointList() { return m_points; }
  const std::wstring& GetHostText() const { return m_host; }
  const std::wstring& GetTcpHost() const { return m_tcpHost; }
  const std::wstring& GetTcpPort() const { return m_tcpPort; }
  const std::wstring& GetSerialPort() const { return m_serialPort; }
  const std::wstring& GetBaudRate() const { return m_baudRate; }
  const std::wstring& GetParity() const { return m_parity; }
  double GetExtraPause() const { return m_extraPause; }

 private:
  std::vector<DataPointEntry> m_points;
  bool m_tcp = true;
  std::unique_ptr<CModbusTcpCtrl> m_tcpDriver;
  std::unique_ptr<CModbusRTUCtrl> m_rtuDriver;
  bool m_rtuStarted = false;  // Init ran the serial driver; Exit stops it once
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  CZAFTDataLinkManager* m_manager;
  std::wstring m_host;
  std::wstring m_serialPort;
  std::wstring m_baudRate = L"9600";
  std::wstring m_parity = L"N";
  std::wstring m_tcpPort = L"502";
  std::wstring m_tcpHost;
  double m_extraPause = 0.0;
};
