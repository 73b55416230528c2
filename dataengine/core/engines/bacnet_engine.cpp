/*
 * Loads the BACnet settings from unit01, builds the client from them and brings it up in a fixed
 * sequence: points and log access first, then the network checks, then the driver and its read
 * groups. The point list has to be filled before Start, which blocks its caller while it waits.
 * Settings are read once, in the constructor, so a changed row takes effect only in a new engine.
 */
#include "dataengine/core/engines/bacnet_engine.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/db/common_db_access.h"
#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

constexpr int kAddressChecks = 60;
constexpr int kGroupPauseMs = 1000;

}  // namespace

CBacnetEngine::CBacnetEngine(CZAFTDataLinkManager* manager, Zaftdatalink::CCommonDBAccess* commonAccess)
    : m_commonAccess(commonAccess), m_manager(manager) {
  // Without common access the initialisers of Settings stay in force, and they differ from the row
  // defaults: precision is then 6, while the default passed for its row is 2.
  if (m_commonAccess != nullptr) {
    // Read in this order, the stored text as it stands (an empty one reads 0); none written back.
    const struct {
      const wchar_t* key;
      const wchar_t* defaultValue;
      int Settings::*field;
    } rows[] = {
        {L"readinterval", L"30", &Settings::readinterval},
        {L"readtypeinterval", L"1000", &Settings::readtypeinterval},
        {L"readcmdinterval", L"500", &Settings::readcmdinterval},
        {L"readbacnetmode", L"0", &Settings::readbacnetmode},
        {L"readtimeout", L"2000", &Settings::readtimeout},
        {L"bacnetreadlimit", L"20", &Settings::bacnetreadlimit},
        {L"precision", L"2", &Settings::precision},
        {L"writepriority", L"0", &Settings::writepriority},
    };
    for (const auto& row : rows) {
      m_settings.*row.field = platform::text::WideToInt(m_commonAccess->ReadOrCreateUnit01(row.key, row.defaultValue));
    }
  }
  const Settings& s = m_settings;
  m_driver = std::make_unique<CBacnetCtrl>(s.readinterval, s.readtypeinterval, s.readcmdinterval, s.readbacnetmode,
                                           s.precision, s.bacnetreadlimit, s.writepriority);
}

CBacnetEngine::~CBacnetEngine() {
  if (m_driver) m_driver->Exit();
}

bool CBacnetEngine::CommonConnected() const { return m_commonAccess != nullptr && m_commonAccess->IsConnected(); }

bool CBacnetEngine::Start() {
  m_driver->SetPointList(m_points);
  CBacnetCtrl::SetLogSession(m_logAccess);

  bool addressed = false;
  // Each failed check is followed by a pause, the last one too, so without an address the caller
  // is held for about 60 x 1000 ms, one minute.
  for (int i = 0; i < kAddressChecks && !addressed; ++i) {
    addressed = HasLocalIPAddress();
    if (!addressed) std::this_thread::sleep_for(std::chrono::milliseconds(m_addressCheckPauseMs));
  }
  if (!addressed) {
    platform::console::Write(L"ERROR: Ip address init failed.\r\n");
    return false;
  }

  // Only a socket that clashes with the datalink's own bind counts as the port's owner.
  std::string owner;
  const std::wstring portLine = CBacnetCtrl::PortCheckLine(owner);
  if (!portLine.empty()) platform::console::Write(portLine);
  // Written even when owner is still empty, so that an owner stored by an earlier run does not
  // linger.
  if (CommonConnected()) m_commonAccess->WriteUnit01(L"BacnetPortOccupy", platform::text::Utf8ToWide(owner));

  platform::console::Write(CBacnetCtrl::InterfaceCheckLine(std::getenv("BACNET_IFACE")));

  m_driver->Init();
  std::this_thread::sleep_for(std::chrono::milliseconds(kGroupPauseMs));
  m_driver->BuildReadGroups();
  // Emptied only after a full start; a failed address wait keeps the points for another Start.
  m_points.clear();
  return true;
}

void CBacnetEngine::SaveNetworkSettings() {
  CBacnetCtrl::NetworkStatus status;
  m_driver->GetNetworkStatus(status);
  for (const auto& [key, value] : status) {
    if (CommonConnected()) m_commonAccess->WriteUnit01(key, value);
  }
}
