#pragma once
// One group of items on an OPC DA server, with the synchronous and asynchronous read, write and
// refresh paths. The group holds no lock of its own: every call comes from the OPC connection
// under the connection's lock. Callbacks reach its items through the client-handle map.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dataengine/sources/opc/client_handle_map.h"
#include "platform/opcda/opc.h"

class CKServer;
class CKItem;
class IKDataSink20;
class CKAdviseSink;
class CObjectArchive;

class CKGroup {
 public:
  // Server handles of the items of one call; longer lists are split by the callers.
  static constexpr int kHandleTableSize = 512;
  // Update modes: 2 data changes through IOPCDataCallback; 0 or 1 through the OPC DA 1.0 advise.
  static constexpr uint32_t kUpdateModeCallback = 2;
  static constexpr uint32_t kUpdateModeAdvise = 1;

  explicit CKGroup(CKServer* server);
  ~CKGroup();
  CKGroup(const CKGroup&) = delete;
  CKGroup& operator=(const CKGroup&) = delete;

  // Links the items at the head of the list (unless noLink) and registers them with the server.
  // Items passed here belong to the group from then on.
  void AddItems(CKItem* const* items, int count, bool noLink);
  void AddAllItems();
  // Null entries are allowed. With deleteItems the items are unlinked and deleted, else reset.
  void RemoveItems(CKItem* const* items, int count, bool deleteItems);
  void RemoveAllItems(bool deleteItems);
  // At most kHandleTableSize items; true when at least one value was stored.
  bool ReadSync(CKItem* const* items, int count, bool fromDevice);
  // Writes the first text to the first item. True when the write was issued and the server took it;
  // a refused conversion clears the item's entry.
  bool WriteSync(std::vector<CKItem*>& items, const std::vector<std::wstring>& texts);
  bool ReadAsync20(const std::vector<CKItem*>& items);
  bool WriteAsync20(std::vector<CKItem*>& items, const std::vector<std::wstring>& texts);
  void RefreshAsync20(bool fromDevice);
  void AttachInterfaces(IUnknown* group);
  void DetachInterfaces(bool deleteItems);
  bool TakeInvalidHandleItems(std::vector<CKItem*>& items);
  // Takes item out of the list; with null, deletes every item of the list.
  void UnlinkItem(CKItem* item);
  void Serialize(CObjectArchive& archive);

  // The group's data-change sink, or null (update mode 1, or not attached).
  IKDataSink20* DataSink() const { return m_dataSink; }
  CKItem* FirstItem() const { return m_itemHead; }
  int ItemCount() const { return m_itemCount; }
  // The id sent to the server as the group's client handle.
  OPCHANDLE ClientHandle() const { return m_clientHandle; }

  std::wstring m_name;
  std::set<CKItem*> m_invalidHandleItems;
  uint32_t m_updateRate = 100;
  LCID m_locale = 1033;
  BOOL m_active = 1;
  int32_t m_timeBias = 0;
  float m_deadband = 0.0f;
  OPCHANDLE m_serverHandle = 0;
  BOOL m_added = 0;
  uint32_t m_updateMode = kUpdateModeCallback;
  uint32_t m_forceRemove = 0;

  IOPCGroupStateMgt* m_stateMgt = nullptr;
  IOPCPublicGroupStateMgt* m_publicStateMgt = nullptr;
  IOPCItemMgt* m_itemMgt = nullptr;
  IOPCSyncIO* m_syncIO = nullptr;
  IOPCAsyncIO* m_asyncIO = nullptr;
  IDataObject* m_dataObject = nullptr;
  IOPCAsyncIO2* m_asyncIO2 = nullptr;
  IConnectionPointContainer* m_container = nullptr;

  IKDataSink20* m_dataSink = nullptr;
  uint32_t m_callbackCookie = 0;
  CKAdviseSink* m_adviseSink = nullptr;
  uint32_t m_adviseData = 0;
  uint32_t m_adviseWrite = 0;

  CKServer* m_server;
  CKGroup* m_prev = nullptr;
  CKGroup* m_next = nullptr;
  OPCHANDLE m_handleTable[kHandleTableSize] = {};

 private:
  friend class CKServer;
  bool Connected() const;
  void LinkItem(CKItem* item);
  void DeleteItem(CKItem* item);
  void ReleaseInterfaces();
  std::wstring ErrorText(HRESULT error) const;
  void RemoveItemChunk(CKItem* const* items, int count, bool deleteItems);
  // The debug entry of the item at index i of a read request.
  std::wstring RequestEntry(CKItem* item, int index);
  bool IssueWrite(std::vector<CKItem*>& items, const std::vector<std::wstring>& texts, bool async);

  std::shared_ptr<CClientHandleMap> m_handles;
  OPCHANDLE m_clientHandle;
  CKItem* m_itemHead = nullptr;
  int m_itemCount = 0;
};

// Records the failure of a read call: the error line and, for the transport failures, the error
// code for the engine's error report. Returns that code (0 for other failures).
int LogOPCReadFailure(HRESULT result);
