#pragma once
// One connection to an OPC DA server, on this machine or on another host, and the groups created
// on it. No lock of its own: the OPC connection calls it under its lock.
#include <cstdint>
#include <string>

#include "platform/opcda/opc.h"

class CKGroup;
class IKShutdownSink;
class CObjectArchive;

class CKServer {
 public:
  static constexpr int kInterfaceRequests = 5;

  CKServer(const std::wstring& progId, const std::wstring& host);
  ~CKServer();
  CKServer(const CKServer&) = delete;
  CKServer& operator=(const CKServer&) = delete;

  bool ConnectLocal();
  bool ConnectRemote(const CLSID& clsid);
  // Connects and adds every group of the list and its items again; the connected flag.
  bool Connect(bool remote, const CLSID& clsid);
  void Disconnect();
  bool GetStatus();
  bool AddGroup(CKGroup* group, bool noLink);
  // Keep: detach and remove every group from the server, leaving them listed with their items.
  // Delete: the same and delete them.
  void RemoveGroups(bool deleteGroups);
  void Serialize(CObjectArchive& archive);

  bool IsConnected() const { return m_connected; }
  CKGroup* FirstGroup() const { return m_groupHead; }
  int GroupCount() const { return m_groupCount; }

  std::wstring m_progId;
  std::wstring m_host;
  uint32_t m_flags = 0;
  MULTI_QI m_requests[kInterfaceRequests];
  IOPCServer* m_opcServer = nullptr;
  IOPCCommon* m_common = nullptr;
  IConnectionPointContainer* m_container = nullptr;
  IOPCItemProperties* m_itemProperties = nullptr;
  IOPCBrowseServerAddressSpace* m_browse = nullptr;
  IKShutdownSink* m_shutdownSink = nullptr;
  uint32_t m_shutdownCookie = 0;

 private:
  bool ConnectClass(const CLSID& clsid);
  void UnlinkGroup(CKGroup* group);

  bool m_connected = false;
  CKGroup* m_groupHead = nullptr;
  int m_groupCount = 0;
};
