#pragma once
// The web adapter of the data-link manager: reads the web settings from unit01 and creates the
// REST subscription driver with them; starts nothing.
#include <memory>

#include "dataengine/sources/web/web_http_ctrl.h"

namespace Zaftdatalink {
class CCommonDBAccess;
class CLogDBAccess;
}  // namespace Zaftdatalink

class CZAFTDataLinkManager;

class CWebEngine {
 public:
  CWebEngine() = default;
  // Stops the driver (waiting for its end) before it goes.
  ~CWebEngine() = default;
  CWebEngine(const CWebEngine&) = delete;
  CWebEngine& operator=(const CWebEngine&) = delete;

  // Records manager and common access (may be null: the defaults are used and nothing is read),
  // reads the seven web keys (a missing key is inserted with its default) and creates the driver.
  bool Init(CZAFTDataLinkManager* manager, Zaftdatalink::CCommonDBAccess* commonAccess);

  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logAccess = session; }
  CWebHttpCtrl* GetDriver() const { return m_driver.get(); }

 private:
  CZAFTDataLinkManager* m_manager = nullptr;
  Zaftdatalink::CCommonDBAccess* m_commonAccess = nullptr;
  Zaftdatalink::CLogDBAccess* m_logAccess = nullptr;
  std::unique_ptr<CWebHttpCtrl> m_driver;
};
