#pragma once
// The IEC 60870-5-104 adapter of the data-link manager: one per station (param1 of its points). It
// holds the station's points, hands the driver the host and the points and starts it; the driver
// keeps its own port (2404).
#include <memory>
#include <vector>

#include "common/point/data_point_entry.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CProtocol104Ctrl;
class CZAFTDataLinkManager;

class CProtocol104Engine {
 public:
  // manager: borrowed, may be null. Creates the driver, not started.
  explicit CProtocol104Engine(CZAFTDataLinkManager* manager);
  // Stops and deletes the driver.
  ~CProtocol104Engine();
  CProtocol104Engine(const CProtocol104Engine&) = delete;
  CProtocol104Engine& operator=(const CProtocol104Engine&) = delete;

  void SetPointList(const std::vector<DataPointEntry>& points) { m_points = points; }
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
  // True without points. Otherwise the host is param1 of the first point that has one (false when
  // none has) and the result is the driver's Init.
  bool Init();
  bool Exit();

  CProtocol104Ctrl* GetDriver() const { return m_driver.get(); }
  std::vector<DataPointEntry>& GetPointList() { return m_points; }

 private:
  std::vector<DataPointEntry> m_points;
  std::unique_ptr<CProtocol104Ctrl> m_driver;
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  CZAFTDataLinkManager* m_manager;
};
