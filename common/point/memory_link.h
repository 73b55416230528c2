#pragma once
// The engine of the virtual points: points without a device whose value lives only in memory, as
// text in one value cell per point. The data-link manager fills it with the virtual points of the
// point table, collects its values every cycle, writes operator and strategy values into it and adds
// or removes points at run time. Every operation is thread-safe: one store lock guards the point
// list and the maps, and each cell guards its value text, so a reader always sees a whole text.
// Lock order: the store's lock, then a cell's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/point/compact_point.h"
#include "common/point/data_point_entry.h"
#include "platform/sync/mutex.h"

class CZAFTDataLinkManager;

class CMemoryLink {
 private:
  // The lock of one value cell: one byte, for sections that copy a short text. A waiting thread
  // yields until the holder is done.
  class CellLock {
   public:
    void lock() {
      while (m_locked.exchange(true, std::memory_order_acquire)) {
        while (m_locked.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() { m_locked.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> m_locked{false};
  };

 public:
  // (point name, value text) pairs, in collection order.
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;
  // A point record shared, read-only, with the point table.
  using PointRecord = CompactPointRef;

  // The value cell of one virtual point: the value as text, converted on the way in and out (kept
  // in the stored form of the point records, see compact_text). Every set and get holds the cell's
  // lock. One per point: it holds nothing the store could share.
  class MemoryPointEntry {
   public:
    explicit MemoryPointEntry(PointRecord point);
    ~MemoryPointEntry() = default;
    MemoryPointEntry(const MemoryPointEntry&) = delete;
    MemoryPointEntry& operator=(const MemoryPointEntry&) = delete;

    // The number printed with six decimals ("12.900000").
    void SetDouble(double value);
    void SetInt(int value);
    // "1" or "0".
    void SetBool(bool value);
    void SetText(const std::wstring& text);
    // The text's leading number (0 when it has none). Always true.
    bool GetDouble(double& value) const;
    // The text's number truncated towards zero (saturated to the int range). Always true.
    bool GetInt(int& value) const;
    // True exactly when the text's number truncated towards zero is 1. Always true.
    bool GetBool(bool& value) const;
    std::wstring GetText() const;
    // The text into out, reusing its storage.
    void CopyText(std::wstring& out) const;
    // Whether the text equals text.
    bool HoldsText(const std::wstring& text) const;
    // How often the text was set. A reader that finds the count it saw before knows the text is
    // still the one it read then.
    uint32_t Changes() const { return m_changes.load(std::memory_order_acquire); }
    // The text into out (reusing its storage) and the count of that text, read together.
    uint32_t CopyTextCounted(std::wstring& out) const;

    std::wstring GetPointName() const { return m_point->WideName(); }
    // The name in the stored form of the records.
    std::string_view GetStoredName() const { return m_point->Name(); }
    DataPointEntry GetPoint() const { return m_point->Expand(); }
    const PointRecord& GetRecord() const { return m_point; }

   private:
    // Each setter, holding the lock, counts after it changed the text.
    void CountChange() { m_changes.store(m_changes.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    mutable CellLock m_lock;
    std::atomic<uint32_t> m_changes{0};
    std::string m_valueText;
    const PointRecord m_point;
  };

  // manager: the owning data-link manager (borrowed; may be null).
  explicit CMemoryLink(CZAFTDataLinkManager* manager);
  ~CMemoryLink();
  CMemoryLink(const CMemoryLink&) = delete;
  CMemoryLink& operator=(const CMemoryLink&) = delete;

  // The virtual points to serve, in order; Init creates their cells.
  void SetPointList(const std::vector<DataPointEntry>& points);
  // The same with the records of the point table, shared rather than copied.
  void SetPointRecords(std::vector<PointRecord> points);
  std::vector<DataPointEntry> GetPointList() const;

  // Creates one cell per point, with param1 as the initial value converted by the point's memory
  // value type (param2, VT_R4 when empty). A later point of the same name replaces an earlier one.
  bool Init();
  // Appends (name, value text) for every point of the list that has a cell, in list order.
  void GetValueSets(ValueSet& values) const;
  // Makes values exactly what GetValueSets appends to an empty set, reusing the texts values holds
  // from the last call: names are written again only when the list or its cells changed since the
  // call that returned listVersion (a caller starts with 0). Callers must not take the names out.
  void RefreshValueSets(ValueSet& values, uint64_t& listVersion) const;
  // Calls visit(index, cell, sameList) for every listed point that has a cell, in list order
  // (index counts those points only), holding the store's lock: visit must not call the store.
  // sameList: listVersion, as for RefreshValueSets, was that of the list and cells of now, so each
  // index stands for the same cell as in the last call. Returns sameList.
  template <class Visit>
  bool VisitListedCells(uint64_t& listVersion, const Visit& visit) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const bool sameList = listVersion == m_listVersion;
    // The cells lie scattered over the heap: the one some places ahead is fetched meanwhile.
    constexpr size_t kAhead = 8;
    const size_t count = m_listCells.size();
    size_t index = 0;
    for (size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) __builtin_prefetch(m_listCells[i + kAhead]);
      const MemoryPointEntry* cell = m_listCells[i];
      if (cell != nullptr) visit(index++, *cell, sameList);
    }
    listVersion = m_listVersion;
    return sameList;
  }
  // Stores text when the point has a cell and its text differs; false when there is no cell or
  // the text is unchanged.
  bool SetValue(const std::wstring& pointName, const std::wstring& value);
  // Reads the value as a flag by the point's type (integer types and VT_R4: not zero; VT_BOOL:
  // exactly 1). Leaves flag as it was for a name without a cell or any other type.
  void GetBoolValue(const std::wstring& pointName, bool& flag) const;
  // Sets the value to 1 in the form of its type (1, 1.000000, or the flag); names without a cell
  // and other types are left alone. Always true.
  bool SetValueOn(const std::wstring& pointName);
  // Value type recorded for the name; VT_NULL (1) for a name never seen.
  int GetValueType(const std::wstring& pointName) const;
  // Current value text; false when the name has no cell.
  bool GetValueText(const std::wstring& pointName, std::wstring& value) const;

  // Adds a virtual point of that name ("vpoint", store cycle one minute) holding any text, with an
  // empty value. The caller adds only names the point table does not hold yet.
  void AddPoint(const std::wstring& pointName);
  // Removes every point of that name from the list, and its cell.
  void RemovePoint(const std::wstring& pointName);
  // Deletes every cell; the points stay known but hold no value any more. Always true.
  bool Exit();

 private:
  // Per name ever seen: its value type and its cell (empty once removed or after Exit), found by
  // the name of record. The cell lives inside the slot, so a point costs one allocation here.
  struct CellSlot {
    explicit CellSlot(PointRecord point) : record(std::move(point)) {}
    PointRecord record;
    mutable int type = VT_NULL;
    mutable std::optional<MemoryPointEntry> cell;
  };
  struct SlotHash {
    using is_transparent = void;
    size_t operator()(std::string_view storedName) const { return std::hash<std::string_view>()(storedName); }
    size_t operator()(const CellSlot& slot) const { return (*this)(slot.record->Name()); }
  };
  struct SlotEqual {
    using is_transparent = void;
    bool operator()(const CellSlot& a, const CellSlot& b) const { return a.record->Name() == b.record->Name(); }
    bool operator()(std::string_view a, const CellSlot& b) const { return a == b.record->Name(); }
    bool operator()(const CellSlot& a, std::string_view b) const { return a.record->Name() == b; }
  };
  using CellMap = std::unordered_set<CellSlot, SlotHash, SlotEqual>;

  // The slot of the record's name, made (holding the record) when the name is new.
  const CellSlot& SlotFor(const PointRecord& record);

  // The slot of a name, or null (store lock held by the caller).
  const CellSlot* FindSlot(const std::wstring& pointName) const;
  // The cell of a name, or null (store lock held by the caller).
  MemoryPointEntry* FindCell(std::string_view storedName) const;
  // Looks up the cell of every listed point again (store lock held by the caller).
  void RelinkListCells();
  // Makes every listed point of that name refer to cell (store lock held by the caller).
  void LinkListCells(std::string_view storedName, MemoryPointEntry* cell);

  mutable std::mutex m_lock;
  std::vector<PointRecord> m_points;
  // The cell of each point of m_points, at the same position (null when the name has none), so
  // that collection walks the cells in list order without a lookup by name. Owned by m_cells.
  std::vector<MemoryPointEntry*> m_listCells;
  CellMap m_cells;
  // Changes with every change of the list and its cells; never 0.
  uint64_t m_listVersion;
  CZAFTDataLinkManager* m_manager;  // borrowed
};
