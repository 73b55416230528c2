// The BACnet engine of CZAFTDataLinkManager: creation, value set, writes, seeding, the one-time
// network status report and stop.
#include <cwchar>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "dataengine/core/engines/bacnet_engine.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// Minutes after the start from which the network status is written (whole minutes mod 60).
constexpr int64_t kStatusMinuteAfterStart = 4;
constexpr int64_t kMinutesPerHour = 60;

}  // namespace

bool CZAFTDataLinkManager::InitBacnetEngine(const std::vector<DataPointEntry>& points) {
  if (points.empty()) return true;
  m_bacnetEngine = std::make_shared<CBacnetEngine>(this, m_commonAccess);
  m_bacnetEngine->GetPointList() = points;
  m_bacnetEngine->SetLogSession(m_logAccess);
  return m_bacnetEngine->Start();
}

void CZAFTDataLinkManager::CreateBacnetEngine() {
  std::vector<DataPointEntry> points;
  m_pointTable->GetBacnetPointList(points);
  if (points.empty()) return;
  AddLog(L"INFO : Init Bacnet Engine...\r\n");
  if (!InitBacnetEngine(points)) AddLog(L"ERROR: Init Bacnet Engine Failed...\r\n");
}

void CZAFTDataLinkManager::GetBacnetValueSets(ValueSet& values) {
  if (m_bacnetEngine && m_bacnetEngine->GetDriver()) m_bacnetEngine->GetDriver()->GetValueSet(values);
}

bool CZAFTDataLinkManager::SetBacnetValue(Zaftdatalink::CRealTimeDataEntry entry) {
  if (!m_bacnetEngine || !m_bacnetEngine->GetDriver()) return false;
  // A command that holds no number is not written as 0.
  double number = 0.0;
  if (!ParseCommandNumber(entry.m_value, number)) return false;
  // Handed to the driver: it reports its own failures.
  m_bacnetEngine->GetDriver()->SetValue(platform::text::Utf8ToWide(entry.m_name), number);
  return true;
}

void CZAFTDataLinkManager::SeedBacnetEngine(const std::wstring& name, const std::wstring& value) {
  if (m_bacnetEngine && m_bacnetEngine->GetDriver()) {
    m_bacnetEngine->GetDriver()->UpdatePointValue(name, platform::text::WideToDouble(value));
  }
}

void CZAFTDataLinkManager::WriteBacnetNetworkStatus() {
  if (m_bacnetEngine) m_bacnetEngine->SaveNetworkSettings();
}

bool CZAFTDataLinkManager::WriteBacnetStatusOnce() {
  if (m_bacnetSettingsSaved || !m_bacnetEngine) return false;
  const int64_t elapsedMs =
      platform::time::ToEpochMs(platform::time::LocalNow()) - platform::time::ToEpochMs(m_bacnetStartTime);
  const int64_t minutes = (elapsedMs + 500) / 60000;
  if (minutes % kMinutesPerHour <= kStatusMinuteAfterStart) return false;
  WriteBacnetNetworkStatus();
  m_bacnetSettingsSaved = true;
  return true;
}

void CZAFTDataLinkManager::ExitBacnetEngine() {
  if (m_bacnetEngine && m_bacnetEngine->GetDriver()) m_bacnetEngine->GetDriver()->Exit();
}
