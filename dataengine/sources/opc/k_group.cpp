#include "dataengine/sources/opc/k_group.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/log/debug_log.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_server.h"
#include "dataengine/sources/opc/k_sinks.h"
#include "dataengine/sources/opc/object_archive.h"
#include "dataengine/sources/opc/opc_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

using platform::text::FormatW;

namespace {

constexpr uint32_t kSchema = 1;
// Error codes recorded for the transport failures of reads.
constexpr int kErrDisconnected = 35208;
constexpr int kErrCallFailed = 35209;
constexpr int kErrServerUnavailable = 35211;

std::atomic<OPCHANDLE> g_nextGroupHandle{1};

OPCHANDLE NewGroupHandle() {
  OPCHANDLE id = g_nextGroupHandle++;
  if (id == 0) id = g_nextGroupHandle++;
  return id;
}

template <class T>
void ReleaseInterface(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

template <class T>
void Ask(IUnknown* unknown, const IID& iid, T*& out) {
  void* p = nullptr;
  out = SUCCEEDED(unknown->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

uint32_t TransactionId() { return static_cast<uint32_t>(platform::time::TickMs()); }

void FreeStates(OPCITEMSTATE* states, uint32_t count) {
  if (!states) return;
  for (uint32_t i = 0; i < count; ++i) VariantClear(&states[i].vDataValue);
  CoTaskMemFree(states);
}

}  // namespace

int LogOPCReadFailure(HRESULT result) {
  int code = 0;
  switch (result) {
    case RPC_E_DISCONNECTED:
      WriteOPCErrLog(L"ERROR: Called object(opc) has been disconnected from its clients.\r\n");
      code = kErrDisconnected;
      break;
    case HRESULT_RPC_S_CALL_FAILED:
      WriteOPCErrLog(L"ERROR: Call the remote procedure(opc) fails.\r\n");
      code = kErrCallFailed;
      break;
    case HRESULT_RPC_S_SERVER_UNAVAILABLE:
      WriteOPCErrLog(L"ERROR: RPC server(opc) is unavailable\r\n");
      code = kErrServerUnavailable;
      break;
    default:
      WriteOPCErrLog(FormatW(L"ERROR: OPC Server Read Fail(0x%x)\r\n", static_cast<uint32_t>(result)));
      break;
  }
  if (code != 0) CDebugLog::GetInstance()->SetErrCode(code, false);
  return code;
}

CKGroup::CKGroup(CKServer* server)
    : m_server(server), m_handles(std::make_shared<CClientHandleMap>()), m_clientHandle(NewGroupHandle()) {}

CKGroup::~CKGroup() = default;

bool CKGroup::Connected() const { return m_server && m_server->IsConnected(); }

std::wstring CKGroup::ErrorText(HRESULT error) const {
  if (!m_server || !m_server->m_opcServer) return {};
  LPWSTR text = nullptr;
  std::wstring out;
  if (SUCCEEDED(m_server->m_opcServer->GetErrorString(error, 0, &text)) && text) out = text;
  CoTaskMemFree(text);
  return out;
}

void CKGroup::LinkItem(CKItem* item) {
  item->m_group = this;
  item->m_prev = nullptr;
  item->m_next = m_itemHead;
  if (m_itemHead) m_itemHead->m_prev = item;
  m_itemHead = item;
  ++m_itemCount;
}

void CKGroup::UnlinkItem(CKItem* item) {
  if (!item) {
    while (m_itemHead) {
      CKItem* next = m_itemHead->m_next;
      DeleteItem(m_itemHead);
      m_itemHead = next;
    }
    m_itemCount = 0;
    return;
  }
  if (item->m_prev) {
    item->m_prev->m_next = item->m_next;
  } else if (m_itemHead == item) {
    m_itemHead = item->m_next;
  } else {
    return;  // not in this list
  }
  if (item->m_next) item->m_next->m_prev = item->m_prev;
  item->m_prev = item->m_next = nullptr;
  --m_itemCount;
  // An item outside the list is no longer one a callback may reach.
  m_handles->Remove(item->m_clientHandle);
  item->m_clientHandle = 0;
}

void CKGroup::DeleteItem(CKItem* item) {
  m_handles->Remove(item->m_clientHandle);
  m_invalidHandleItems.erase(item);
  if (m_dataSink) m_dataSink->ForgetItem(item);
  delete item;
}

void CKGroup::AddItems(CKItem* const* items, int count, bool noLink) {
  if (!items || count <= 0) return;
  if (!noLink) {
    for (int i = 0; i < count; ++i) {
      if (items[i]) LinkItem(items[i]);
    }
  }
  if (!Connected() || !m_itemMgt) return;
  std::vector<OPCITEMDEF> defs(static_cast<std::size_t>(count));
  std::vector<std::wstring> paths(static_cast<std::size_t>(count));
  std::vector<std::wstring> ids(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    CKItem* item = items[i];
    if (!item) continue;
    if (item->m_clientHandle == 0) item->m_clientHandle = m_handles->Add(item);
    paths[i] = item->m_accessPath;
    ids[i] = item->m_itemId;
    defs[i].szAccessPath = paths[i].empty() ? nullptr : paths[i].data();
    defs[i].szItemID = ids[i].data();
    defs[i].bActive = item->m_active;
    defs[i].hClient = item->m_clientHandle;
    defs[i].vtRequestedDataType = VT_EMPTY;
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  const HRESULT hr = m_itemMgt->AddItems(static_cast<uint32_t>(count), defs.data(), &results, &errors);
  for (int i = 0; i < count; ++i) {
    CKItem* item = items[i];
    if (!item) continue;
    if (SUCCEEDED(hr) && errors && results && SUCCEEDED(errors[i])) {
      Project::Tools::ScopedLock guard(item->Lock());
      item->m_added = 1;
      item->m_serverHandle = results[i].hServer;
      item->m_dataType = results[i].vtCanonicalDataType;
      item->m_accessRights = results[i].dwAccessRights;
      continue;
    }
    if (errors && FAILED(errors[i])) {
      const std::wstring text = ErrorText(errors[i]);
      WriteOPCErrLog(text.empty() ? FormatW(L"ERROR: OPCServer Can't AddItem %ls(0x%x)\r\n", item->m_itemId.c_str(),
                                            static_cast<uint32_t>(errors[i]))
                                  : FormatW(L"ERROR: OPCServer Can't AddItem %ls(0x%x:%ls)\r\n",
                                            item->m_itemId.c_str(), static_cast<uint32_t>(errors[i]), text.c_str()));
    } else {
      WriteOPCErrLog(FormatW(L"ERROR: OPCServer Can't AddItem %ls(0x%x)\r\n", item->m_itemId.c_str(),
                             static_cast<uint32_t>(hr)));
    }
    item->Reset();
  }
  if (results) {
    for (int i = 0; i < count; ++i) CoTaskMemFree(results[i].pBlob);
  }
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
}

void CKGroup::AddAllItems() {
  if (m_itemCount == 0) return;
  std::vector<CKItem*> all;
  for (CKItem* item = m_itemHead; item; item = item->m_next) all.push_back(item);
  AddItems(all.data(), static_cast<int>(all.size()), true);
}

void CKGroup::RemoveItemChunk(CKItem* const* items, int count, bool deleteItems) {
  const bool connected = Connected() && m_itemMgt;
  if (connected) {
    std::fill(std::begin(m_handleTable), std::end(m_handleTable), 0);
    for (int i = 0; i < count; ++i) m_handleTable[i] = items[i] ? items[i]->m_serverHandle : 0;
    HRESULT* errors = nullptr;
    m_itemMgt->RemoveItems(static_cast<uint32_t>(count), m_handleTable, &errors);
    CoTaskMemFree(errors);
  } else if (!deleteItems) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    CKItem* item = items[i];
    if (!item) continue;
    if (deleteItems) {
      UnlinkItem(item);
      DeleteItem(item);
    } else {
      item->Reset();
    }
  }
}

void CKGroup::RemoveItems(CKItem* const* items, int count, bool deleteItems) {
  if (!items || count <= 0) return;
  // The handle table holds one call's items; longer lists go in several calls.
  for (int start = 0; start < count; start += kHandleTableSize) {
    RemoveItemChunk(items + start, std::min(kHandleTableSize, count - start), deleteItems);
  }
}

void CKGroup::RemoveAllItems(bool deleteItems) {
  if (m_itemCount > 0 && m_itemMgt) {
    std::vector<CKItem*> added;
    for (CKItem* item = m_itemHead; item; item = item->m_next) {
      Project::Tools::ScopedLock guard(item->Lock());
      if (item->m_added) added.push_back(item);
    }
    RemoveItems(added.data(), static_cast<int>(added.size()), deleteItems);
  }
  if (deleteItems) UnlinkItem(nullptr);
}

std::wstring CKGroup::RequestEntry(CKItem* item, int index) {
  if (!item) return FormatW(L"NULL(%d),", index);
  if (item->m_serverHandle == 0) {
    WriteOPCErrLog(FormatW(L"ERROR: OPCItem(%ls) server handle is Null\r\n", item->m_itemId.c_str()));
    return item->m_itemId + FormatW(L"(%d,0x0),", index);
  }
  return FormatW(L"%ls(%d,0x%x),", item->m_itemId.c_str(), index, item->m_serverHandle);
}

bool CKGroup::ReadSync(CKItem* const* items, int count, bool fromDevice) {
  if (!m_syncIO || !Connected() || !items || count <= 0 || count > kHandleTableSize) return false;
  const OPCDATASOURCE source = fromDevice ? OPC_DS_DEVICE : OPC_DS_CACHE;
  std::fill(std::begin(m_handleTable), std::end(m_handleTable), 0);
  std::wstring request = L"OPC Read (";
  for (int i = 0; i < count; ++i) {
    m_handleTable[i] = items[i] ? items[i]->m_serverHandle : 0;
    request += RequestEntry(items[i], i);
  }
  request += L")";
  CDebugLog::GetInstance()->AddDebugRecord(request);

  OPCITEMSTATE* states = nullptr;
  HRESULT* errors = nullptr;
  const HRESULT hr = m_syncIO->Read(source, static_cast<uint32_t>(count), m_handleTable, &states, &errors);
  if (FAILED(hr)) {
    LogOPCReadFailure(hr);
    FreeStates(states, static_cast<uint32_t>(count));
    CoTaskMemFree(errors);
    return false;
  }
  int read = 0;
  if (states && errors) {
    std::wstring answer = L"OPC Receive (";
    for (int i = 0; i < count; ++i) {
      CKItem* item = items[i];
      if (!item) {
        answer += FormatW(L"NULL(%d),", i);
        continue;
      }
      if (FAILED(errors[i])) {
        if (errors[i] == OPC_E_INVALIDHANDLE) m_invalidHandleItems.insert(item);
        const std::wstring text = ErrorText(errors[i]);
        WriteOPCErrLog(text.empty() ? FormatW(L"ERROR: OPCServer Can't read %ls(0x%x)\r\n", item->m_itemId.c_str(),
                                              static_cast<uint32_t>(errors[i]))
                                    : FormatW(L"ERROR: OPCServer Can't read %ls(0x%x:%ls)\r\n",
                                              item->m_itemId.c_str(), static_cast<uint32_t>(errors[i]), text.c_str()));
        continue;
      }
      item->SetValue(states[i].vDataValue, states[i].wQuality, states[i].ftTimeStamp);
      ++read;
      std::wstring value;
      item->GetValueText(value);
      answer += item->m_itemId + FormatW(L"(%d,", i) + value + L"),";
    }
    answer += L")";
    CDebugLog::GetInstance()->AddDebugRecord(answer);
  }
  FreeStates(states, static_cast<uint32_t>(count));
  CoTaskMemFree(errors);
  if (read < count) {
    platform::console::Write(FormatW(L"ERROR: KGroup ReadSync Read MutilValue num (%d/%d) Failed.\r\n", read, count));
  }
  return read > 0;
}

bool CKGroup::IssueWrite(std::vector<CKItem*>& items, const std::vector<std::wstring>& texts, bool async) {
  if (!Connected() || (async ? !m_asyncIO2 : !m_syncIO)) return false;
  if (items.empty() || texts.empty() || !items[0]) return false;
  CKItem* item = items[0];
  VARIANT value;
  VariantInit(&value);
  bool converted = false;
  {
    Project::Tools::ScopedLock guard(item->Lock());
    const VARTYPE type = item->m_value.vt != VT_EMPTY ? item->m_value.vt : item->m_dataType;
    converted = TextToWriteValue(type, item->m_value, texts[0], value);
  }
  if (!converted) {
    items[0] = nullptr;
    return false;
  }
  OPCHANDLE handle = item->m_serverHandle;
  HRESULT* errors = nullptr;
  HRESULT hr = S_OK;
  if (async) {
    uint32_t cancel = 0;
    hr = m_asyncIO2->Write(1, &handle, &value, TransactionId(), &cancel, &errors);
  } else {
    hr = m_syncIO->Write(1, &handle, &value, &errors);
    if (errors && FAILED(errors[0])) {
      const std::wstring text = ErrorText(errors[0]);
      WriteOPCErrLog(text.empty() ? FormatW(L"ERROR: OPCServer Can't write %ls(0x%x)\r\n", item->m_itemId.c_str(),
                                            static_cast<uint32_t>(errors[0]))
                                  : FormatW(L"ERROR: OPCServer Can't write %ls(0x%x:%ls)\r\n",
                                            item->m_itemId.c_str(), static_cast<uint32_t>(errors[0]), text.c_str()));
    }
  }
  const bool issued = SUCCEEDED(hr) && (!errors || SUCCEEDED(errors[0]));
  VariantClear(&value);
  CoTaskMemFree(errors);
  return issued;
}

bool CKGroup::WriteSync(std::vector<CKItem*>& items, const std::vector<std::wstring>& texts) {
  return IssueWrite(items, texts, false);
}

bool CKGroup::WriteAsync20(std::vector<CKItem*>& items, const std::vector<std::wstring>& texts) {
  return IssueWrite(items, texts, true);
}

bool CKGroup::ReadAsync20(const std::vector<CKItem*>& items) {
  if (!Connected() || !m_asyncIO2 || items.empty() || !items[0]) return false;
  CKItem* item = items[0];
  OPCHANDLE handle = item->m_serverHandle;
  CDebugLog::GetInstance()->AddDebugRecord(L"OPC ReadAsync20 (" + RequestEntry(item, 0) + L")");
  uint32_t cancel = 0;
  HRESULT* errors = nullptr;
  const HRESULT hr = m_asyncIO2->Read(1, &handle, TransactionId(), &cancel, &errors);
  bool accepted = false;
  if (FAILED(hr)) {
    LogOPCReadFailure(hr);
  } else if (errors && SUCCEEDED(errors[0])) {
    accepted = true;
    std::wstring value;
    item->GetValueText(value);
    CDebugLog::GetInstance()->AddDebugRecord(L"OPC Receive (" + item->m_itemId + L"(0," + value + L"),)");
  } else if (errors) {
    if (errors[0] == OPC_E_INVALIDHANDLE) m_invalidHandleItems.insert(item);
    const std::wstring text = ErrorText(errors[0]);
    WriteOPCErrLog(text.empty() ? FormatW(L"ERROR: OPCServer Can't read %ls(0x%x)\r\n", item->m_itemId.c_str(),
                                          static_cast<uint32_t>(errors[0]))
                                : FormatW(L"ERROR: OPCServer Can't read %ls(0x%x:%ls)\r\n", item->m_itemId.c_str(),
                                          static_cast<uint32_t>(errors[0]), text.c_str()));
  }
  CoTaskMemFree(errors);
  return accepted;
}

void CKGroup::RefreshAsync20(bool fromDevice) {
  if (!Connected() || !m_asyncIO2) return;
  uint32_t cancel = 0;
  const HRESULT hr = m_asyncIO2->Refresh2(fromDevice ? OPC_DS_DEVICE : OPC_DS_CACHE, TransactionId(), &cancel);
  if (FAILED(hr)) WriteOPCErrLog(FormatW(L"ERROR: OPCServer RefreshAsync20 Fail(0x%x)\r\n", static_cast<uint32_t>(hr)));
}

void CKGroup::AttachInterfaces(IUnknown* group) {
  if (!group) return;
  Ask(group, IID_IOPCGroupStateMgt, m_stateMgt);
  if (m_stateMgt && m_name.empty()) {
    uint32_t rate = 0;
    BOOL active = 0;
    LPWSTR name = nullptr;
    int32_t bias = 0;
    float deadband = 0;
    LCID lcid = 0;
    OPCHANDLE client = 0;
    OPCHANDLE server = 0;
    if (SUCCEEDED(m_stateMgt->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server))) {
      m_updateRate = rate;
      m_active = active;
      m_name = name ? name : L"";
      m_timeBias = bias;
      m_deadband = deadband;
      m_locale = lcid;
      m_serverHandle = server;
    }
    CoTaskMemFree(name);
  }
  Ask(group, IID_IOPCPublicGroupStateMgt, m_publicStateMgt);
  Ask(group, IID_IOPCItemMgt, m_itemMgt);
  Ask(group, IID_IOPCSyncIO, m_syncIO);
  Ask(group, IID_IOPCAsyncIO, m_asyncIO);
  Ask(group, IID_IDataObject, m_dataObject);
  Ask(group, IID_IOPCAsyncIO2, m_asyncIO2);
  Ask(group, IID_IConnectionPointContainer, m_container);

  if (m_updateMode == kUpdateModeCallback) {
    bool advised = false;
    IConnectionPoint* point = nullptr;
    if (m_container && SUCCEEDED(m_container->FindConnectionPoint(IID_IOPCDataCallback, &point)) && point) {
      if (!m_dataSink) {
        m_dataSink = new IKDataSink20(m_handles);
        m_dataSink->AddRef();
      }
      advised = SUCCEEDED(point->Advise(static_cast<IOPCDataCallback*>(m_dataSink), &m_callbackCookie));
      if (!advised) m_callbackCookie = 0;
      point->Release();
    }
    if (!advised) m_updateMode = kUpdateModeAdvise;
  }
  if (m_updateMode <= kUpdateModeAdvise && m_dataObject) {
    m_adviseSink = new CKAdviseSink(m_handles);
    m_adviseSink->AddRef();
    // Values with their time stamps.
    FORMATETC format{OpcFormats().dataTime, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    if (FAILED(m_dataObject->DAdvise(&format, 0, m_adviseSink, &m_adviseData))) m_adviseData = 0;
    format.cfFormat = OpcFormats().writeComplete;
    if (FAILED(m_dataObject->DAdvise(&format, 0, m_adviseSink, &m_adviseWrite))) m_adviseWrite = 0;
  }
}

void CKGroup::DetachInterfaces(bool deleteItems) {
  if (m_dataObject) {
    if (m_adviseData) m_dataObject->DUnadvise(m_adviseData);
    if (m_adviseWrite) m_dataObject->DUnadvise(m_adviseWrite);
  }
  m_adviseData = m_adviseWrite = 0;
  ReleaseInterface(m_adviseSink);
  if (m_callbackCookie) {
    IConnectionPoint* point = nullptr;
    if (m_container && SUCCEEDED(m_container->FindConnectionPoint(IID_IOPCDataCallback, &point)) && point) {
      point->Unadvise(m_callbackCookie);
      point->Release();
    }
    m_callbackCookie = 0;
  }
  ReleaseInterface(m_dataSink);
  RemoveAllItems(deleteItems);
  ReleaseInterfaces();
}

void CKGroup::ReleaseInterfaces() {
  ReleaseInterface(m_stateMgt);
  ReleaseInterface(m_publicStateMgt);
  ReleaseInterface(m_itemMgt);
  ReleaseInterface(m_syncIO);
  ReleaseInterface(m_asyncIO);
  ReleaseInterface(m_dataObject);
  ReleaseInterface(m_asyncIO2);
  ReleaseInterface(m_container);
}

bool CKGroup::TakeInvalidHandleItems(std::vector<CKItem*>& items) {
  items.clear();
  if (m_invalidHandleItems.empty()) return false;
  items.assign(m_invalidHandleItems.begin(), m_invalidHandleItems.end());
  m_invalidHandleItems.clear();
  return true;
}

void CKGroup::Serialize(CObjectArchive& archive) {
  if (archive.IsStoring()) {
    archive.WriteU32(kSchema);
    archive.WriteString(m_name);
    archive.WriteU32(m_updateRate);
    archive.WriteU32(m_locale);
    archive.WriteU32(static_cast<uint32_t>(m_timeBias));
    archive.WriteFloat(m_deadband);
    archive.WriteU32(static_cast<uint32_t>(m_active));
    archive.WriteU32(m_updateMode);
    archive.WriteU32(m_forceRemove);
    archive.WriteU32(static_cast<uint32_t>(m_itemCount));
    for (CKItem* item = m_itemHead; item; item = item->m_next) item->Serialize(archive);
    return;
  }
  if (archive.ReadU32() != kSchema) {
    archive.SetError(CObjectArchive::Error::kBadSchema);
    return;
  }
  std::wstring name = archive.ReadString();
  const uint32_t rate = archive.ReadU32();
  const uint32_t locale = archive.ReadU32();
  const auto bias = static_cast<int32_t>(archive.ReadU32());
  const float deadband = archive.ReadFloat();
  const uint32_t active = archive.ReadU32();
  const uint32_t mode = archive.ReadU32();
  const uint32_t force = archive.ReadU32();
  const uint32_t count = archive.ReadU32();
  std::vector<CKItem*> loaded;
  for (uint32_t i = 0; i < count && archive.GetError() == CObjectArchive::Error::kNone; ++i) {
    auto* item = new CKItem(this);
    item->Serialize(archive);
    loaded.push_back(item);
  }
  if (archive.GetError() != CObjectArchive::Error::kNone) {
    for (CKItem* item : loaded) delete item;
    return;
  }
  m_name = std::move(name);
  m_updateRate = rate;
  m_locale = locale;
  m_timeBias = bias;
  m_deadband = deadband;
  m_active = static_cast<BOOL>(active);
  m_updateMode = mode;
  m_forceRemove = force;
  for (CKItem* item : loaded) {
    LinkItem(item);
    item->m_clientHandle = m_handles->Add(item);
  }
}
