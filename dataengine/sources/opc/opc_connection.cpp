#include "dataengine/sources/opc/opc_connection.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/log/debug_log.h"
#include "common/tools/path_functions.h"
#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_server.h"
#include "dataengine/sources/opc/k_sinks.h"
#include "dataengine/sources/opc/opc_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/opcda/com.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

using platform::text::FormatW;
using Project::Tools::ScopedLock;

namespace {

constexpr uint16_t kQualityGood = 192;

void Print(const std::wstring& text) { platform::console::Write(text); }

void PauseMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::atomic<int> g_reloadPauseMs{1000};

}  // namespace

void SetOPCReloadPauseMsForTesting(int ms) { g_reloadPauseMs = ms; }

COPCConnection::COPCConnection() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

COPCConnection::~COPCConnection() {
  // The items belong to the group, the group to the server: deleting the server frees all three.
  m_itemMap.clear();
  m_itemArray.clear();
  m_group = nullptr;
  delete m_server;
  m_server = nullptr;
  CoUninitialize();
}

// ---- connect and disconnect ----------------------------------------------------------------------

bool COPCConnection_AutoBrowse::ConnectAndAddItems(const std::wstring& host, bool qualityCheckOff, int index,
                                                   uint32_t updateRate, LCID localeId, int addChunk, int debug) {
  ScopedLock guard(m_lock);
  m_qualityCheckOff = qualityCheckOff;
  m_index = index;
  m_updateRate = updateRate;
  m_localeId = localeId;
  m_addChunk = addChunk;
  m_debug = debug;
  m_connected = false;
  m_passDone = false;
  if (m_points.empty()) return false;
  m_pointItems.clear();
  for (const DataPointEntry& point : m_points) m_pointItems[point.name] = point.param1;

  m_connected = ConnectServer(index, host);
  if (!m_connected) {
    CDebugLog::GetInstance()->SetErrCode(35215, false);
    return false;
  }
  m_groupAdded = AddGroup(updateRate, localeId);
  Print(FormatW(m_groupAdded ? L"INFO : Add OPC Group Success(language:%d, rate:%dms, addrate:%d, index:%d).\r\n"
                             : L"ERROR: Add OPC Group Fail(language:%d, rate:%dms, addrate:%d, index:%d).\r\n",
                static_cast<int>(localeId), static_cast<int>(updateRate), addChunk, index));
  if (m_groupAdded) {
    Print(L"INFO : Add OPC Items...\r\n");
    if (m_debug == 1) WriteDebugLog(L"INFO : Add OPC Items...\r\n");
    m_itemsAdded = BrowseItems(addChunk);
  }
  return m_connected && m_groupAdded;
}

bool COPCConnection::ConnectServer(int index, const std::wstring& host) {
  if (!host.empty()) m_host = host;
  if (!m_server) {
    Print(index < 0 ? FormatW(L"INFO : Connect to OPC Server :%ls\r\n", m_host.c_str())
                    : FormatW(L"INFO : Connect to OPC Server :%ls(index:%d)\r\n", m_host.c_str(), index));
    m_server = new CKServer(m_progId, m_host);
  }
  if (IsLocalHost(m_host)) {
    m_serverConnected = m_server->ConnectLocal();
  } else {
    CLSID clsid = GUID_NULL;
    if (GetRemoteServerCLSID(clsid, m_host, m_progId)) {
      m_serverConnected = m_server->ConnectRemote(clsid);
    } else {
      Print(L"ERROR: Can not find OPC Service...\r\n");
      CDebugLog::GetInstance()->SetErrCode(35210, false);
    }
  }
  return m_serverConnected;
}

bool COPCConnection::GetRemoteServerCLSID(CLSID& clsid, const std::wstring& host, const std::wstring& progId) {
  COSERVERINFO info;
  std::wstring name = host;
  info.pwszName = name.data();
  MULTI_QI request{&IID_IOPCServerList, nullptr, S_OK};
  if (FAILED(CoCreateInstanceEx(CLSID_OPCServerList, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &request)) ||
      FAILED(request.hr) || !request.pItf) {
    return false;
  }
  auto* list = static_cast<IOPCServerList*>(request.pItf);
  bool found = false;
  IEnumGUID* classes = nullptr;
  if (SUCCEEDED(list->EnumClassesOfCategories(1, &CATID_OPCDAServer20, 1, &CATID_OPCDAServer20, &classes)) &&
      classes) {
    GUID candidate;
    uint32_t fetched = 0;
    while (classes->Next(1, &candidate, &fetched) == S_OK && fetched == 1) {
      LPOLESTR classProgId = nullptr;
      LPOLESTR userType = nullptr;
      if (SUCCEEDED(list->GetClassDetails(candidate, &classProgId, &userType)) && classProgId &&
          std::wstring(classProgId).find(progId) != std::wstring::npos) {
        clsid = candidate;
        found = true;
      }
      CoTaskMemFree(classProgId);
      CoTaskMemFree(userType);
    }
    classes->Release();
  }
  list->Release();
  return found;
}

bool COPCConnection::Reconnect() {
  m_serverConnected = false;
  if (!m_server) return false;
  m_server->RemoveGroups(false);
  m_server->Disconnect();
  CLSID clsid = GUID_NULL;
  if (!GetRemoteServerCLSID(clsid, m_host, m_progId)) return false;
  m_serverConnected = m_server->Connect(!IsLocalHost(m_host), clsid);
  return m_serverConnected;
}

bool COPCConnection::Connect() {
  ScopedLock guard(m_lock);
  m_connected = Reconnect();
  if (!m_connected) {
    Print(L"ERROR: OPC Engine Connected Failed.\r\n");
    CDebugLog::GetInstance()->SetErrCode(35215, false);
    return false;
  }
  Print(L"INFO : OPC Engine Connected Success.\r\n");
  if (!m_groupAdded) {
    m_groupAdded = AddGroup(m_updateRate, m_localeId);
    Print(FormatW(m_groupAdded ? L"INFO : Add OPC Group Success(language:%d, rate:%dms, index:%d).\r\n"
                               : L"ERROR: Add OPC Group Fail(language:%d, rate:%dms, index:%d).\r\n",
                  static_cast<int>(m_localeId), static_cast<int>(m_updateRate), m_index));
    if (m_groupAdded) m_itemsAdded = BrowseItems(m_addChunk);
  } else if (!m_itemsAdded) {
    m_itemsAdded = BrowseItems(m_addChunk);
  }
  return m_connected && m_itemsAdded;
}

bool COPCConnection::Disconnect() {
  ScopedLock guard(m_lock);
  m_connected = false;
  if (m_server && m_server->IsConnected()) {
    if (m_group) m_group->RemoveAllItems(true);
    m_server->RemoveGroups(true);
    m_serverConnected = false;
    m_server->Disconnect();
    m_itemArray.clear();
    m_itemMap.clear();
    m_itemsVersion = NextItemsVersion();
    m_group = nullptr;
    delete m_server;
    m_server = nullptr;
    m_groupAdded = false;
    m_itemsAdded = false;
  }
  return true;
}

// ---- group and items -----------------------------------------------------------------------------

bool COPCConnection::AddGroup(uint32_t updateRate, LCID localeId) {
  if (!m_server) return false;
  if (!m_group) m_group = new CKGroup(m_server);
  m_group->m_name = L"zaftopc";
  m_group->m_active = 1;
  m_group->m_updateRate = updateRate;
  m_group->m_locale = localeId;
  m_group->m_timeBias = 0;
  m_group->m_deadband = 0.0f;
  m_group->m_updateMode = CKGroup::kUpdateModeCallback;
  return m_server->AddGroup(m_group, false);
}

void COPCConnection::EnterItem(CKItem* item) {
  m_itemArray.push_back(item);
  m_itemMap[item->m_itemId] = item;
  m_itemsVersion = NextItemsVersion();
}

uint64_t COPCConnection::NextItemsVersion() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

bool COPCConnection::BrowseItems(int /*addChunk*/) {
  if (!m_server || !m_group || !m_server->GetStatus() || !m_server->m_browse) return false;
  IOPCBrowseServerAddressSpace* browse = m_server->m_browse;
  // Up to the root; a server that never refuses would loop, so the climb is bounded.
  for (int i = 0; i < 1000 && SUCCEEDED(browse->ChangeBrowsePosition(OPC_BROWSE_UP, L"")); ++i) {
  }
  IEnumString* ids = nullptr;
  if (FAILED(browse->BrowseOPCItemIDs(m_flatBrowse ? OPC_FLAT : OPC_LEAF, m_browseFilter.c_str(), VT_EMPTY, 0, &ids)) ||
      !ids) {
    return false;
  }
  AddBrowsedItems(ids);
  ids->Release();
  return true;
}

void COPCConnection::AddBrowsedItems(IEnumString* ids) {
  ids->Reset();
  const std::size_t first = m_itemArray.size();
  LPOLESTR text = nullptr;
  uint32_t fetched = 0;
  while (ids->Next(1, &text, &fetched) == S_OK && fetched == 1) {
    auto* item = new CKItem(m_group);
    item->m_itemId = text ? text : L"";
    item->m_active = 1;
    EnterItem(item);
    CoTaskMemFree(text);
    text = nullptr;
  }
  const int count = static_cast<int>(m_itemArray.size() - first);
  if (count > 0) m_group->AddItems(m_itemArray.data() + first, count, false);
}

void COPCConnection::AddItemChunks(std::vector<CKItem*>& items, int addChunk) {
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, addChunk));
  for (std::size_t start = 0; start < items.size(); start += chunk) {
    const std::size_t count = std::min(chunk, items.size() - start);
    m_group->AddItems(items.data() + start, static_cast<int>(count), false);
    PauseMs(10);
  }
}

bool COPCConnection_ManualBrowse::BrowseItems(int addChunk) {
  if (m_points.empty() || !m_group) return false;
  if (m_debug == 1) Print(FormatW(L"INFO : Add OPC Items(%d).\r\n", addChunk));
  m_itemArray.clear();
  std::vector<CKItem*> items;
  items.reserve(m_points.size());
  const int total = static_cast<int>(m_points.size());
  for (int i = 0; i < total; ++i) {
    const DataPointEntry& point = m_points[static_cast<std::size_t>(i)];
    auto* item = new CKItem(m_group);
    item->m_itemId = point.param1;
    item->m_active = 1;
    item->m_dataType = point.GetOPCValueType();
    EnterItem(item);
    if (m_debug == 1) Print(FormatW(L"INFO : Add OPC Items %ls(%d/%d).\r\n", item->m_itemId.c_str(), i, total));
    items.push_back(item);
  }
  AddItemChunks(items, addChunk);
  m_points.clear();
  return true;
}

bool COPCConnection::ReloadItems(bool plainMessage, const std::vector<std::wstring>& itemIds) {
  ScopedLock guard(m_lock);
  std::vector<CKItem*> items;
  for (const std::wstring& id : itemIds) {
    if (id.empty()) continue;
    CKItem* item = FindItem(id);
    if (!item) continue;
    item->m_active = 1;
    items.push_back(item);
  }
  if (items.empty() || !m_group) return false;
  m_group->RemoveItems(items.data(), static_cast<int>(items.size()), false);
  m_group->AddItems(items.data(), static_cast<int>(items.size()), true);
  Print(FormatW(plainMessage ? L"INFO : OPC Engine(%d):ReloadItem(%d).\r\n"
                             : L"INFO : OPC Engine(%d):ReloadItem Async20(%d).\r\n",
                m_index, static_cast<int>(items.size())));
  return true;
}

bool COPCConnection::CheckServerStatus() {
  ScopedLock guard(m_lock);
  if (!m_group) return false;
  std::vector<CKItem*> items;
  if (m_group->TakeInvalidHandleItems(items) && !items.empty()) {
    std::vector<std::wstring> ids;
    for (CKItem* item : items) ids.push_back(item->m_itemId);
    ReloadItems(false, ids);
    PauseMs(g_reloadPauseMs);
  }
  IKDataSink20* sink = m_group->DataSink();
  if (!sink) return false;
  auto inactiveIds = [](const std::vector<CKItem*>& taken) {
    std::vector<std::wstring> ids;
    for (CKItem* item : taken) {
      if (item && !item->m_active) ids.push_back(item->m_itemId);
    }
    return ids;
  };
  items.clear();
  if (sink->TakeReadFailedItems(items)) {
    const std::vector<std::wstring> ids = inactiveIds(items);
    if (!ids.empty()) return ReloadItems(true, ids);
  }
  if (m_passDone) {
    items.clear();
    if (sink->TakeBadItems(items)) {
      const std::vector<std::wstring> ids = inactiveIds(items);
      if (!ids.empty()) return ReloadItems(false, ids);
    }
  }
  return false;
}

CKItem* COPCConnection::FindItem(const std::wstring& itemId) {
  if (itemId.empty()) return nullptr;
  const auto found = m_itemMap.find(itemId);
  return found == m_itemMap.end() ? nullptr : found->second;
}

std::wstring COPCConnection::GetItemIdOfPoint(const std::wstring& pointName) {
  const auto found = m_pointItems.find(pointName);
  return found == m_pointItems.end() ? std::wstring() : found->second;
}

VARTYPE COPCConnection::GetItemDataType(const std::wstring& pointName) {
  CKItem* item = FindItem(GetItemIdOfPoint(pointName));
  if (!item) return 0;
  ScopedLock guard(item->Lock());
  return item->m_value.vt != VT_EMPTY ? item->m_value.vt : item->m_dataType;
}

// ---- reads ---------------------------------------------------------------------------------------

bool COPCConnection::GetItemValue(const std::wstring& itemId, std::wstring& text, bool /*fromDevice*/) {
  if (itemId.empty()) return false;
  CKItem* item = FindItem(itemId);
  if (!item) {
    CDebugLog::GetInstance()->SetErrCode(35212, false);
    return false;
  }
  if (!m_server || !m_server->m_itemProperties) {
    CDebugLog::GetInstance()->SetErrCode(35213, false);
    return false;
  }
  item->GetValueText(text);
  return true;
}

bool COPCConnection::ReadItems(OPCReadEntryMap& /*entries*/) { return true; }

bool COPCConnection_ManualBrowse::GetItemValue(const std::wstring& itemId, std::wstring& text, bool fromDevice) {
  ScopedLock guard(m_lock);
  CKItem* item = FindItem(itemId);
  if (!item || !m_group) return false;
  if (!item->m_added) {
    Print(FormatW(L"ERROR: OPCItem(%ls) is Not Valid.\r\n", itemId.c_str()));
    return false;
  }
  CKItem* one[] = {item};
  if (!m_group->ReadSync(one, 1, fromDevice)) return false;
  uint16_t quality = 0;
  {
    ScopedLock itemGuard(item->Lock());
    quality = item->m_quality;
  }
  if (quality == kQualityGood || m_qualityCheckOff) {
    item->GetValueText(text);
    return true;
  }
  const std::wstring line = FormatW(L"ERROR: OPC Engine(%d):GetItemValue(%ls) Failed(%ls).\r", m_index, itemId.c_str(),
                                    item->GetQualityText().c_str());
  Print(line);
  if (m_debug == 1) WriteDebugLog(line);
  return false;
}

bool COPCConnection_ManualBrowse::ReadItems(OPCReadEntryMap& entries) {
  ScopedLock guard(m_lock);
  if (entries.empty() || !m_group) return false;
  std::vector<CKItem*> entryItems;
  std::vector<CKItem*> readList;
  entryItems.reserve(entries.size());
  for (auto& [name, entry] : entries) {
    const std::wstring itemId = GetItemIdOfPoint(name);
    CKItem* item = FindItem(itemId);
    if (item) {
      ScopedLock itemGuard(item->Lock());
      item->m_received = 0;
      if (!item->m_added) {
        const std::wstring line = FormatW(L"ERROR: OPCItem(%ls) is Not Valid.\r\n", itemId.c_str());
        Print(line);
        if (m_debug == 1) WriteDebugLog(line);
        item = nullptr;
      }
    }
    entryItems.push_back(item);
    if (item) readList.push_back(item);
  }
  bool stored = false;
  for (std::size_t start = 0; start < readList.size(); start += kItemsPerCall) {
    const int count = static_cast<int>(std::min<std::size_t>(kItemsPerCall, readList.size() - start));
    if (m_group->ReadSync(readList.data() + start, count, false)) stored = true;
  }
  if (!stored) return false;
  std::size_t i = 0;
  for (auto& [name, entry] : entries) {
    CKItem* item = entryItems[i++];
    entry.valueText.clear();
    entry.readOK = false;
    if (!item) continue;
    bool received = false;
    uint16_t quality = 0;
    {
      ScopedLock itemGuard(item->Lock());
      received = item->m_received != 0;
      quality = item->m_quality;
    }
    if (!received) continue;
    if (quality == kQualityGood || m_qualityCheckOff) {
      item->GetValueText(entry.valueText);
      entry.readOK = true;
      continue;
    }
    if (m_debug == 1) {
      const std::wstring line = FormatW(L"ERROR: COPCConnection_ManualBrowse(%d):Read MutilValue(%ls) Failed(%ls).\r\n",
                                        m_index, name.c_str(), item->GetQualityText().c_str());
      Print(line);
      WriteDebugLog(line);
    }
    CDebugLog::GetInstance()->SetNamedPointError(name, POINTTYPE_OPC, 35216);
  }
  return true;
}

void COPCConnection::ReadFromCache(std::vector<CKItem*>& items) {
  ScopedLock guard(m_lock);
  if (!m_group) return;
  for (std::size_t start = 0; start < items.size(); start += kItemsPerCall) {
    const int count = static_cast<int>(std::min<std::size_t>(kItemsPerCall, items.size() - start));
    m_group->ReadSync(items.data() + start, count, false);
  }
}

bool COPCConnection::ReadItemAsync(const std::wstring& itemId, std::wstring& text) {
  CKItem* item = FindItem(itemId);
  if (!item || !m_group) return false;
  m_group->ReadAsync20({item});
  item->GetValueText(text);
  return true;
}

bool COPCConnection::Refresh(bool fromDevice) {
  if (!m_group) return false;
  m_group->RefreshAsync20(fromDevice);
  return true;
}

// ---- writes --------------------------------------------------------------------------------------

bool COPCConnection::SetItemValue(const std::wstring& itemId, const std::wstring& text) {
  if (itemId.empty()) return false;
  ScopedLock guard(m_baseLock);
  CKItem* item = FindItem(itemId);
  if (!item || !m_group) return false;
  std::vector<CKItem*> items{item};
  // A write the client layer did not issue is not reported as written.
  return m_group->WriteAsync20(items, {text});
}

bool COPCConnection_ManualBrowse::SetItemValueSync(const std::wstring& itemId, const std::wstring& text) {
  ScopedLock guard(m_lock);
  CKItem* item = FindItem(itemId);
  if (!item || !m_group) return false;
  if (!item->m_added) {
    const std::wstring line = FormatW(L"ERROR: OPCItem(%ls) is Not Valid.\r\n", itemId.c_str());
    Print(line);
    if (m_debug == 1) WriteDebugLog(line);
    return false;
  }
  std::vector<CKItem*> items{item};
  m_group->WriteSync(items, {text});
  return true;
}

template <typename T>
bool COPCConnection::WriteTyped(const T& value, const std::wstring& itemId) {
  std::wostringstream stream;
  stream << value;
  return SetItemValue(itemId, stream.str());
}

bool COPCConnection::WriteItemValue(bool value, const std::wstring& itemId) {
  return SetItemValue(itemId, value ? L"1" : L"0");
}
bool COPCConnection::WriteItemValue(int32_t value, const std::wstring& itemId) { return WriteTyped(value, itemId); }
bool COPCConnection::WriteItemValue(double value, const std::wstring& itemId) {
  // Not through the stream: its six significant digits would write 2000000 as "2e+06".
  return SetItemValue(itemId, NumberText(value));
}

bool COPCConnection::WritePointValue(bool value, const std::wstring& pointName) {
  const std::wstring id = GetItemIdOfPoint(pointName);
  return !id.empty() && WriteItemValue(value, id);
}
bool COPCConnection::WritePointValue(int32_t value, const std::wstring& pointName) {
  const std::wstring id = GetItemIdOfPoint(pointName);
  return !id.empty() && WriteItemValue(value, id);
}
bool COPCConnection::WritePointValue(double value, const std::wstring& pointName) {
  const std::wstring id = GetItemIdOfPoint(pointName);
  return !id.empty() && WriteItemValue(value, id);
}

bool COPCConnection::ReadItemValue(std::wstring& value, const std::wstring& itemId) {
  std::wstring text;
  if (!GetItemValue(itemId, text, false)) return false;
  std::wistringstream stream(text);
  value.clear();
  stream >> value;
  return true;
}

bool COPCConnection::ReadItemValue(bool& value, const std::wstring& itemId) {
  std::wstring text;
  if (!ReadItemAsync(itemId, text)) return false;
  std::wistringstream stream(text);
  bool parsed = false;
  if (!(stream >> parsed)) return false;
  value = parsed;
  return true;
}

bool COPCConnection::ReadPointValue(bool& value, const std::wstring& pointName) {
  const std::wstring id = GetItemIdOfPoint(pointName);
  return !id.empty() && ReadItemValue(value, id);
}
bool COPCConnection::ReadPointValue(std::wstring& value, const std::wstring& pointName) {
  const std::wstring id = GetItemIdOfPoint(pointName);
  return !id.empty() && ReadItemValue(value, id);
}

// ---- debug log -----------------------------------------------------------------------------------

void COPCConnection::WriteDebugLog(const std::wstring& text) {
  try {
    std::wstring folder;
    GetModuleDirectory(folder);
    folder += L"/log";
    if (!CreateFolderIfMissing(folder)) return;
    const platform::time::SystemTime now = platform::time::LocalNow();
    const std::wstring path =
        FormatW(L"%ls/opc_debug_%d_%02d_%02d.log", folder.c_str(), now.wYear, now.wMonth, now.wDay);
    const std::wstring stamp = FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                                       now.wMinute, now.wSecond);
    // Code page 936, as every other log file of the program.
    platform::files::AppendLineCp936(platform::text::WideToUtf8(path), stamp + L"::" + text);
  } catch (...) {
  }
}
