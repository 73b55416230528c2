#include "dataengine/sources/opc/k_server.h"

#include <vector>

#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_sinks.h"
#include "dataengine/sources/opc/object_archive.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

using platform::text::FormatW;

namespace {

constexpr uint32_t kSchema = 1;
// Bit 0 of the server flags is cleared at every connect.
constexpr uint32_t kFlagBit0 = 0x1;
constexpr std::size_t kMaxGroupName = 259;

template <class T>
void ReleaseInterface(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

const IID* const kRequested[CKServer::kInterfaceRequests] = {
    &IID_IOPCServer, &IID_IOPCCommon, &IID_IConnectionPointContainer, &IID_IOPCItemProperties,
    &IID_IOPCBrowseServerAddressSpace,
};

template <class T>
T* Kept(const MULTI_QI& request) {
  if (FAILED(request.hr) || !request.pItf) return nullptr;
  return static_cast<T*>(request.pItf);
}

}  // namespace

CKServer::CKServer(const std::wstring& progId, const std::wstring& host) : m_progId(progId), m_host(host) {}

CKServer::~CKServer() {
  RemoveGroups(true);
  Disconnect();
}

bool CKServer::ConnectLocal() {
  m_flags &= ~kFlagBit0;
  Disconnect();
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(m_progId.c_str(), &clsid))) return false;
  return ConnectClass(clsid);
}

bool CKServer::ConnectRemote(const CLSID& clsid) {
  m_flags &= ~kFlagBit0;
  Disconnect();
  return ConnectClass(clsid);
}

bool CKServer::ConnectClass(const CLSID& clsid) {
  for (int i = 0; i < kInterfaceRequests; ++i) m_requests[i] = MULTI_QI{kRequested[i], nullptr, S_OK};
  COSERVERINFO info;
  std::wstring host = m_host;
  info.pwszName = host.data();
  const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, m_host.empty() ? nullptr : &info,
                                        kInterfaceRequests, m_requests);
  if (FAILED(hr)) return false;
  m_opcServer = Kept<IOPCServer>(m_requests[0]);
  m_common = Kept<IOPCCommon>(m_requests[1]);
  m_container = Kept<IConnectionPointContainer>(m_requests[2]);
  m_itemProperties = Kept<IOPCItemProperties>(m_requests[3]);
  m_browse = Kept<IOPCBrowseServerAddressSpace>(m_requests[4]);
  if (m_container) {
    try {
      IConnectionPoint* point = nullptr;
      if (SUCCEEDED(m_container->FindConnectionPoint(IID_IOPCShutdown, &point)) && point) {
        m_shutdownSink = new IKShutdownSink(this);
        m_shutdownSink->AddRef();
        if (FAILED(point->Advise(static_cast<IOPCShutdown*>(m_shutdownSink), &m_shutdownCookie))) m_shutdownCookie = 0;
        point->Release();
      }
    } catch (...) {
    }
  }
  m_connected = m_opcServer != nullptr;
  return m_connected;
}

bool CKServer::Connect(bool remote, const CLSID& clsid) {
  if (remote) {
    ConnectRemote(clsid);
  } else {
    ConnectLocal();
  }
  if (m_connected) {
    for (CKGroup* group = m_groupHead; group; group = group->m_next) {
      AddGroup(group, true);
      group->AddAllItems();
    }
  }
  return m_connected;
}

void CKServer::Disconnect() {
  m_connected = false;
  ReleaseInterface(m_opcServer);
  ReleaseInterface(m_common);
  if (m_container && m_shutdownCookie) {
    IConnectionPoint* point = nullptr;
    if (SUCCEEDED(m_container->FindConnectionPoint(IID_IOPCShutdown, &point)) && point) {
      point->Unadvise(m_shutdownCookie);
      point->Release();
    }
    m_shutdownCookie = 0;
  }
  ReleaseInterface(m_shutdownSink);
  ReleaseInterface(m_container);
  ReleaseInterface(m_itemProperties);
  ReleaseInterface(m_browse);
}

bool CKServer::GetStatus() {
  if (!m_connected || !m_opcServer) return false;
  OPCSERVERSTATUS* status = nullptr;
  if (FAILED(m_opcServer->GetStatus(&status))) return false;
  if (status) {
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
  }
  return true;
}

bool CKServer::AddGroup(CKGroup* group, bool noLink) {
  if (!group) return false;
  if (!noLink) {
    group->m_prev = nullptr;
    group->m_next = m_groupHead;
    if (m_groupHead) m_groupHead->m_prev = group;
    m_groupHead = group;
    ++m_groupCount;
  }
  if (!m_connected) {
    platform::console::Write(L"ERROR: OPCServer Can't AddGroup(Connect Fail)\r\n");
    return false;
  }
  const std::wstring name = group->m_name.substr(0, kMaxGroupName);
  int32_t bias = group->m_timeBias;
  float deadband = group->m_deadband;
  OPCHANDLE serverHandle = 0;
  uint32_t revised = group->m_updateRate;
  IUnknown* unknown = nullptr;
  const HRESULT hr = m_opcServer->AddGroup(name.c_str(), group->m_active, group->m_updateRate, group->ClientHandle(),
                                           &bias, &deadband, group->m_locale, &serverHandle, &revised, IID_IUnknown,
                                           &unknown);
  if (FAILED(hr)) {
    LPWSTR text = nullptr;
    m_opcServer->GetErrorString(hr, 0, &text);
    platform::console::Write(text ? L"ERROR: OPCServer Can't AddGroup(" + std::wstring(text) + L")\r\n"
                                  : FormatW(L"ERROR: OPCServer Can't AddGroup(0x%x)\r\n", static_cast<uint32_t>(hr)));
    CoTaskMemFree(text);
    return false;
  }
  group->m_added = 1;
  if (!unknown) {
    platform::console::Write(L"ERROR: OPC AddGroup " + group->m_name + L" Fail(IUnknown is invalid).\r\n");
    return false;
  }
  group->m_serverHandle = serverHandle;
  if (revised != group->m_updateRate) group->m_updateRate = revised;
  group->AttachInterfaces(unknown);
  unknown->Release();
  return true;
}

void CKServer::UnlinkGroup(CKGroup* group) {
  if (group->m_prev) {
    group->m_prev->m_next = group->m_next;
  } else {
    m_groupHead = group->m_next;
  }
  if (group->m_next) group->m_next->m_prev = group->m_prev;
  group->m_prev = group->m_next = nullptr;
  --m_groupCount;
}

void CKServer::RemoveGroups(bool deleteGroups) {
  auto removeFromServer = [this](CKGroup* group) {
    if (group->m_added && m_opcServer) m_opcServer->RemoveGroup(group->m_serverHandle, group->m_forceRemove & 1);
    group->m_added = 0;
  };
  if (!deleteGroups) {
    for (CKGroup* group = m_groupHead; group; group = group->m_next) {
      group->DetachInterfaces(false);
      removeFromServer(group);
    }
    return;
  }
  while (m_groupHead) {
    CKGroup* group = m_groupHead;
    group->DetachInterfaces(true);
    removeFromServer(group);
    UnlinkGroup(group);
    delete group;
  }
  m_groupCount = 0;
}

void CKServer::Serialize(CObjectArchive& archive) {
  if (archive.IsStoring()) {
    archive.WriteU32(kSchema);
    archive.WriteString(m_progId);
    archive.WriteString(m_host);
    archive.WriteU32(m_flags);
    archive.WriteU32(static_cast<uint32_t>(m_groupCount));
    for (CKGroup* group = m_groupHead; group; group = group->m_next) group->Serialize(archive);
    return;
  }
  if (archive.ReadU32() != kSchema) {
    archive.SetError(CObjectArchive::Error::kBadSchema);
    return;
  }
  std::wstring progId = archive.ReadString();
  std::wstring host = archive.ReadString();
  const uint32_t flags = archive.ReadU32();
  const uint32_t count = archive.ReadU32();
  std::vector<CKGroup*> loaded;
  for (uint32_t i = 0; i < count && archive.GetError() == CObjectArchive::Error::kNone; ++i) {
    auto* group = new CKGroup(this);
    group->Serialize(archive);
    loaded.push_back(group);
  }
  if (archive.GetError() != CObjectArchive::Error::kNone) {
    for (CKGroup* group : loaded) {
      group->UnlinkItem(nullptr);
      delete group;
    }
    return;
  }
  m_progId = std::move(progId);
  m_host = std::move(host);
  m_flags = flags;
  for (CKGroup* group : loaded) {
    group->m_prev = nullptr;
    group->m_next = m_groupHead;
    if (m_groupHead) m_groupHead->m_prev = group;
    m_groupHead = group;
    ++m_groupCount;
  }
}
