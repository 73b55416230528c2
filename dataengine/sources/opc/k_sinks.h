#pragma once
// The COM sinks of the OPC client: IKDataSink20 receives OPC DA 2.0 data changes and the
// completions of asynchronous reads and writes, CKAdviseSink the OPC DA 1.0 data streams, and
// IKShutdownSink a server's shutdown request. They are created with a reference count of 0, take
// their first reference from their creator and delete themselves when the count returns to 0;
// counts change atomically, since callbacks arrive on the bridge's receive threads. Client handles
// are looked up in the group's handle map: an id that names no live item is a bad handle.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "dataengine/sources/opc/client_handle_map.h"
#include "platform/opcda/opc.h"
#include "platform/time/ole_date_time.h"

class CKItem;
class CKServer;

class IKDataSink20 final : public IOPCDataCallback {
 public:
  explicit IKDataSink20(std::shared_ptr<CClientHandleMap> items);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT OnDataChange(uint32_t transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                       uint32_t count, OPCHANDLE* clientItems, VARIANT* values, uint16_t* qualities,
                       FILETIME* timeStamps, HRESULT* errors) override;
  HRESULT OnReadComplete(uint32_t transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                         uint32_t count, OPCHANDLE* clientItems, VARIANT* values, uint16_t* qualities,
                         FILETIME* timeStamps, HRESULT* errors) override;
  HRESULT OnWriteComplete(uint32_t transactionId, OPCHANDLE group, HRESULT masterError, uint32_t count,
                          OPCHANDLE* clientItems, HRESULT* errors) override;
  HRESULT OnCancelComplete(uint32_t transactionId, OPCHANDLE group) override;

  // Each take empties its set in one step. Read-failed: false when empty; the array is filled only
  // while item errors are reported. Bad: true with the array untouched once a failure was recorded.
  bool TakeReadFailedItems(std::vector<CKItem*>& items);
  bool TakeBadItems(std::vector<CKItem*>& items);
  bool TakeWriteCompletedItems(std::vector<CKItem*>& items);
  // Takes an item that is being deleted out of every set.
  void ForgetItem(CKItem* item);

  // Local time of the last callback that stored or completed something (the creation time at first).
  platform::time::OleDateTime LastCallback() const;

  std::atomic<bool> m_dataArrived{false};
  std::atomic<bool> m_printEveryChange{false};
  std::atomic<bool> m_reportItemErrors{false};
  std::atomic<bool> m_failureRecorded{false};
  std::atomic<bool> m_keepNoBadItems{false};

 private:
  ~IKDataSink20() = default;
  void Touch();
  static bool TakeSet(std::set<CKItem*>& set, std::vector<CKItem*>& items);

  std::shared_ptr<CClientHandleMap> m_items;
  std::atomic<uint32_t> m_refs{0};
  mutable std::mutex m_lock;  // the sets and the last callback
  platform::time::OleDateTime m_lastCallback;
  std::set<CKItem*> m_readFailed;
  std::set<CKItem*> m_bad;
  std::set<CKItem*> m_writeCompleted;
};

class CKAdviseSink final : public IAdviseSink {
 public:
  explicit CKAdviseSink(std::shared_ptr<CClientHandleMap> items);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Parses an OPC DA 1.0 stream and stores its values into the items. Every offset, count and
  // length is checked against the medium before it is read; an item that does not fit is skipped.
  void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
  void OnViewChange(uint32_t, int32_t) override {}
  void OnRename(IUnknown*) override {}
  void OnSave() override {}
  void OnClose() override {}

 private:
  ~CKAdviseSink() = default;
  std::shared_ptr<CClientHandleMap> m_items;
  std::atomic<uint32_t> m_refs{0};
};

class IKShutdownSink final : public IOPCShutdown {
 public:
  explicit IKShutdownSink(CKServer* server) : m_server(server) {}

  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // Does nothing: a server going away is noticed by the failing calls and status checks.
  HRESULT ShutdownRequest(LPCWSTR reason) override;

  CKServer* Server() const { return m_server; }

 private:
  ~IKShutdownSink() = default;
  CKServer* m_server;
  std::atomic<uint32_t> m_refs{0};
};
