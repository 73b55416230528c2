#pragma once
// The link of one OPC engine to one OPC DA server: the server object, its group "zaftopc" and one
// item per OPC item id, with the maps from item ids and point names to the items. The auto-browse
// form adds every item of the server's address space; the manual form adds the item ids of the
// engine's points and reads them from the server's cache with quality checks.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/point/data_point_entry.h"
#include "platform/opcda/opc.h"
#include "platform/sync/mutex.h"

class CKServer;
class CKGroup;
class CKItem;

// One point of a chunked read; the entries of one read are keyed by point name.
struct OPCReadEntry {
  std::wstring pointName;
  std::wstring valueText;
  VARTYPE valueType = VT_EMPTY;
  int pointIndex = 0;
  bool readOK = false;
};
using OPCReadEntryMap = std::map<std::wstring, OPCReadEntry>;

// The pause after reloading items with invalid handles (1 s; tests shorten it).
void SetOPCReloadPauseMsForTesting(int ms);

class COPCConnection {
 public:
  // Largest item list of one call to the server.
  static constexpr int kItemsPerCall = 512;

  COPCConnection();
  virtual ~COPCConnection();
  COPCConnection(const COPCConnection&) = delete;
  COPCConnection& operator=(const COPCConnection&) = delete;

  virtual bool AddGroup(uint32_t updateRate, LCID localeId);
  virtual bool BrowseItems(int addChunk);
  virtual bool GetItemValue(const std::wstring& itemId, std::wstring& text, bool fromDevice);
  virtual bool ReadItems(OPCReadEntryMap& entries);
  // True once the asynchronous write was issued.
  virtual bool SetItemValue(const std::wstring& itemId, const std::wstring& text);
  virtual bool Refresh(bool fromDevice);

  // Reconnect with the same server object; the group and its items come back with it.
  bool Connect();
  bool Disconnect();
  // Reloads items the server lost; called once a minute under the engine's lock.
  bool CheckServerStatus();
  bool ConnectServer(int index, const std::wstring& host);
  bool Reconnect();
  // The class id of the first server class on host whose ProgID contains progId (the last one listed wins).
  bool GetRemoteServerCLSID(CLSID& clsid, const std::wstring& host, const std::wstring& progId);
  bool ReloadItems(bool plainMessage, const std::vector<std::wstring>& itemIds);
  void AddBrowsedItems(IEnumString* ids);
  void WriteDebugLog(const std::wstring& text);

  std::wstring GetItemIdOfPoint(const std::wstring& pointName);
  // The type of the item's value, its canonical type while it has none; 0 without an item.
  VARTYPE GetItemDataType(const std::wstring& pointName);
  // Reads the items from the server cache, in calls of at most kItemsPerCall.
  void ReadFromCache(std::vector<CKItem*>& items);
  // Starts an asynchronous read and gives the cached value text at once.
  bool ReadItemAsync(const std::wstring& itemId, std::wstring& text);

  bool WritePointValue(bool value, const std::wstring& pointName);
  bool WritePointValue(int32_t value, const std::wstring& pointName);
  bool WritePointValue(double value, const std::wstring& pointName);
  bool WriteItemValue(bool value, const std::wstring& itemId);
  bool WriteItemValue(int32_t value, const std::wstring& itemId);
  bool WriteItemValue(double value, const std::wstring& itemId);
  bool ReadPointValue(bool& value, const std::wstring& pointName);
  bool ReadPointValue(std::wstring& value, const std::wstring& pointName);
  bool ReadItemValue(bool& value, const std::wstring& itemId);
  bool ReadItemValue(std::wstring& value, const std::wstring& itemId);

  // The item of an OPC item id, or null.
  CKItem* FindItem(const std::wstring& itemId);
  // Changes whenever the items FindItem finds change; never the same number on two connections, so
  // that items looked up before are known good while it stays. Any thread.
  uint64_t ItemsVersion() const { return m_itemsVersion.load(); }
  CKGroup* Group() const { return m_group; }
  CKServer* Server() const { return m_server; }
  bool IsConnected() const { return m_connected; }
  void SetProgID(const std::wstring& progId) { m_progId = progId; }
  const std::wstring& ProgID() const { return m_progId; }
  const std::wstring& Host() const { return m_host; }
  void SetDebug(int debug) { m_debug = debug; }
  int Debug() const { return m_debug; }
  void SetPointList(const std::vector<DataPointEntry>& points) { m_points = points; }
  const std::vector<DataPointEntry>& PointList() const { return m_points; }
  void SetPassDone(bool done) { m_passDone = done; }
  bool PassDone() const { return m_passDone; }
  std::size_t ItemCount() const { return m_itemArray.size(); }

 protected:
  template <typename T>
  bool WriteTyped(const T& value, const std::wstring& itemId);
  // Adds the items of the list in chunks of addChunk, pausing 10 ms after each.
  void AddItemChunks(std::vector<CKItem*>& items, int addChunk);
  void EnterItem(CKItem* item);
  bool IsLocalHost(const std::wstring& host) const { return host == L"localhost" || host == L"127.0.0.1"; }

  std::wstring m_progId;
  std::wstring m_host = L"localhost";
  std::wstring m_browseFilter = L"*";
  bool m_flatBrowse = true;
  std::vector<CKItem*> m_itemArray;
  // A process-wide number for ItemsVersion, new at each call.
  static uint64_t NextItemsVersion();
  std::unordered_map<std::wstring, CKItem*> m_itemMap;
  std::atomic<uint64_t> m_itemsVersion{NextItemsVersion()};
  CKServer* m_server = nullptr;
  CKGroup* m_group = nullptr;
  bool m_serverConnected = false;
  bool m_itemsAdded = false;
  bool m_groupAdded = false;
  Project::Tools::Mutex m_baseLock;
  std::atomic<bool> m_connected{false};
  int m_index = -1;
  std::atomic<int> m_debug{0};

  // Lock of connect, disconnect, reads and synchronous writes.
  Project::Tools::Mutex m_lock;
  bool m_qualityCheckOff = false;
  uint32_t m_updateRate = 500;
  LCID m_localeId = 0;
  int m_addChunk = 1000;
  std::atomic<bool> m_passDone{false};
  std::vector<DataPointEntry> m_points;
  std::unordered_map<std::wstring, std::wstring> m_pointItems;
};

class COPCConnection_AutoBrowse : public COPCConnection {
 public:
  bool ConnectAndAddItems(const std::wstring& host, bool qualityCheckOff, int index, uint32_t updateRate,
                          LCID localeId, int addChunk, int debug);
};

class COPCConnection_ManualBrowse : public COPCConnection_AutoBrowse {
 public:
  bool BrowseItems(int addChunk) override;
  bool GetItemValue(const std::wstring& itemId, std::wstring& text, bool fromDevice) override;
  bool ReadItems(OPCReadEntryMap& entries) override;
  bool SetItemValueSync(const std::wstring& itemId, const std::wstring& text);
};
