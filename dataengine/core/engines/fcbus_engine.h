#pragma once
// The FC-protocol adapter of the data-link manager: one per FC host. It holds the host's points
// and starts the driver with the host (param1) and port (param2) of the first point that names
// either.
#include <memory>
#include <vector>

#include "common/point/data_point_entry.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CFCBusTcpCtrl;
class CZAFTDataLinkManager;

class CFCbusEngine {
 public:
  // manager: borrowed, may be null. Creates the driver.
  explicit CFCbusEngine(CZAFTDataLinkManager* manager);
  // Stops and deletes the driver.
  ~CFCbusEngine();
  CFCbusEngine(const CFCbusEngine&) = delete;
  CFCbusEngine& operator=(const CFCbusEngine&) = delete;

  void SetPointList(const std::vector<DataPointEntry>& points) { m_points = points; }
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
  // True without points. Otherwise the first point with a param1 or a param2 decides: with both,
  // the driver's start (true when it connected); with only one of them, or no such point, false.
  bool Init();

  CFCBusTcpCtrl* GetDriver() const { return m_driver.get(); }
  const std::vector<DataPointEntry>& GetPointList() const { return m_points; }

 private:
  std::vector<DataPointEntry> m_points;
  std::unique_ptr<CFCBusTcpCtrl> m_driver;
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  CZAFTDataLinkManager* m_manager;
};
