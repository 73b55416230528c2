#pragma once
// The CO3P adapter of the data-link manager: one per CO3P device. It holds the device's points and
// takes the connection from param1 of the points: "a.b.c.d/port" or "a.b.c.d" (port 502) over TCP;
// "COM/baud" and "COM/baud/parity" name a serial line, which CO3P is not read over (the manager
// then reports the engine as failed). The manager hands the driver its settings and starts it.
#include <memory>
#include <string>
#include <vector>

#include "common/point/data_point_entry.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CCKECO3PTcpCtrl;
class CZAFTDataLinkManager;

class CCO3PEngine {
 public:
  // manager: borrowed, may be null. Creates the driver.
  explicit CCO3PEngine(CZAFTDataLinkManager* manager);
  // Stops and deletes the driver.
  ~CCO3PEngine();
  CCO3PEngine(const CCO3PEngine&) = delete;
  CCO3PEngine& operator=(const CCO3PEngine&) = delete;

  // Copies the points and reads the connection from the first point with a param1.
  void ReadHosts(const std::vector<DataPointEntry>& points);
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }

  bool IsTcp() const { return m_tcp; }
  CCKECO3PTcpCtrl* GetDriver() const { return m_driver.get(); }
  Zaftdatalink::CLogDBAccess* GetLogSession() const { return m_logSession; }
  const std::vector<DataPointEntry>& GetPointList() const { return m_points; }
  const std::wstring& GetHostText() const { return m_host; }
  const std::wstring& GetTcpHost() const { return m_tcpHost; }
  const std::wstring& GetTcpPort() const { return m_tcpPort; }
  const std::wstring& GetSerialPort() const { return m_serialPort; }
  const std::wstring& GetBaudRate() const { return m_baudRate; }
  const std::wstring& GetParity() const { return m_parity; }

 private:
  std::vector<DataPointEntry> m_points;
  bool m_tcp = true;
  std::unique_ptr<CCKECO3PTcpCtrl> m_driver;
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  CZAFTDataLinkManager* m_manager;
  std::wstring m_host;
  std::wstring m_serialPort;
  std::wstring m_baudRate = L"9600";
  std::wstring m_parity = L"N";
  std::wstring m_tcpPort = L"502";
  std::wstring m_tcpHost;
};
