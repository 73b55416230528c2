#pragma once
// The BACnet adapter of the data-link manager: reads the BACnet settings from unit01, owns the
// process's BACnet client, checks what the client needs of the network (a local address, the
// BACnet port, BACNET_IFACE) before it starts it, and writes the client's network status back.
#include <memory>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/fieldbus/bacnet/bacnet_ctrl.h"

namespace Zaftdatalink {
class CCommonDBAccess;
class CLogDBAccess;
}  // namespace Zaftdatalink

class CZAFTDataLinkManager;

class CBacnetEngine {
 public:
  // The settings the constructor reads (unit01 keys), with the values used without common access.
  struct Settings {
    int readinterval = 30;
    int readtypeinterval = 1;
    int readcmdinterval = 500;
    int readbacnetmode = 0;
    int readtimeout = 2000;
    int bacnetreadlimit = 20;
    int precision = 6;
    int writepriority = 0;
  };

  // commonAccess: borrowed, may be null. Reads the settings (none written back) and creates the
  // driver; starts nothing.
  CBacnetEngine(CZAFTDataLinkManager* manager, Zaftdatalink::CCommonDBAccess* commonAccess);
  ~CBacnetEngine();
  CBacnetEngine(const CBacnetEngine&) = delete;
  CBacnetEngine& operator=(const CBacnetEngine&) = delete;

  // Hands the points to the driver, waits for a local address (60 checks 1 s apart), reports the
  // owner of the BACnet port (BacnetPortOccupy), checks BACNET_IFACE, starts the driver and builds
  // its read groups. False when no local address came up (the driver is not started).
  bool Start();
  // Writes the driver's network status to unit01 while the common access is connected.
  void SaveNetworkSettings();

  std::vector<DataPointEntry>& GetPointList() { return m_points; }
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logAccess = session; }
  CBacnetCtrl* GetDriver() const { return m_driver.get(); }
  const Settings& GetSettings() const { return m_settings; }
  // Tests: the pause between the local-address checks.
  void SetAddressCheckPauseMsForTesting(int ms) { m_addressCheckPauseMs = ms; }

 private:
  bool CommonConnected() const;

  std::vector<DataPointEntry> m_points;
  Zaftdatalink::CCommonDBAccess* m_commonAccess;
  Settings m_settings;
  std::unique_ptr<CBacnetCtrl> m_driver;
  Zaftdatalink::CLogDBAccess* m_logAccess = nullptr;
  CZAFTDataLinkManager* m_manager;
  int m_addressCheckPauseMs = 1000;
};
