#pragma once
// The loaded point table of one program: every row of list_point in the project file as a
// DataPointEntry (kept as a CompactPoint and made into an entry when asked for), checked (names of at most 64 UTF-16 units, unique ignoring case; points that
// address the same thing are reported to log/PointError.log), kept in load order, sorted on first
// demand into one list per source kind, and found by name.
//
// Thread safety: every operation takes the table's lock, so the name-map operations used while
// the engines run (GetEntry, AddVPoint, RemoveVPoint, SetOPClientIndex, GetPointSavePeriod) may be
// called from any thread. GetPointList hands out a reference and is meant for the start-up thread.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/point/compact_point.h"
#include "common/point/data_point_entry.h"
#include "common/point/record_index.h"
#include "platform/sync/mutex.h"

class CSqliteAcess;

class CDataPointManager {
 public:
  // Longest accepted point name, in UTF-16 units.
  static constexpr size_t kMaxNameLength = 64;

  // Empty table. Creates the folder "log" beside the program and deletes a PointError.log left
  // there, so that each start of a program begins without one.
  CDataPointManager();
  // The same with an error log of another name in that folder (a program of which several copies
  // share one folder gives each copy its own).
  explicit CDataPointManager(const std::wstring& errorLogName);
  CDataPointManager(const CDataPointManager& other);
  CDataPointManager& operator=(const CDataPointManager& other);
  ~CDataPointManager() = default;

  // Project file to load (kept as UTF-8).
  void SetFilePath(const std::wstring& path);
  // Reloads the table from list_point of the project file, opened with the project-file key of the
  // installation settings. Rows whose name equals one of skipNames exactly are left out. A file
  // that cannot be opened or read gives an empty table and a console line naming the file and the
  // cause. Always true.
  bool Init(const std::vector<std::wstring>& skipNames);
  // Decides, for a row that passed the name and skip tests and is filled, whether it is kept.
  using RowFilter = std::function<bool(const DataPointEntry& point)>;
  // As Init, with rows the filter refuses left out (an empty filter keeps every row).
  bool Init(const std::vector<std::wstring>& skipNames, const RowFilter& keepRow);
  // Whether AddEntry refuses names longer than kMaxNameLength (on by default).
  void SetNameLengthLimit(bool on) { m_limitNameLength = on; }
  // Adds one point after the name checks (see the class comment); prints and drops rejected names.
  void AddEntry(DataPointEntry entry);
  // Sorts the points into the per-kind lists and the name map, once (BACnet param2 is trimmed).
  void ParsePointlist();

  // Every point in load order. The list is made from the records on demand and stays valid until
  // the table next changes.
  const std::vector<DataPointEntry>& GetPointList() const;
  // Calls visit for every point in load order, without copying the records (table locked).
  void ForEachPoint(const std::function<void(const DataPointEntry& point)>& visit) const;
  int GetAllPointCount() const;

  // Each list getter sorts the table first, then replaces out with a copy of its list; each count
  // getter sorts first and returns the size of its list.
  void GetOpcPointList(std::vector<DataPointEntry>& out);
  void GetModbusPointList(std::vector<DataPointEntry>& out);
  void GetCO3PPointList(std::vector<DataPointEntry>& out);
  void GetFCBusPointList(std::vector<DataPointEntry>& out);
  void GetBacnetPointList(std::vector<DataPointEntry>& out);
  void GetProtocol104PointList(std::vector<DataPointEntry>& out);
  void GetMysqlPointList(std::vector<DataPointEntry>& out);
  void GetWebPointList(std::vector<DataPointEntry>& out);
  void GetSqlServerPointList(std::vector<DataPointEntry>& out);
  void GetSqlitePointList(std::vector<DataPointEntry>& out);
  void GetSiemensPointList(std::vector<DataPointEntry>& out);  // S7-1200 and S7-300 over TCP
  void GetMemoryPointList(std::vector<DataPointEntry>& out);   // virtual points
  // The virtual points as the table's own records, shared read-only instead of copied.
  using PointRecord = CompactPointRef;
  void GetMemoryPointRecords(std::vector<PointRecord>& out);
  void GetPersagyControllerPointList(std::vector<DataPointEntry>& out);
  void GetOPCUAControllerPointList(std::vector<DataPointEntry>& out);
  void GetThirdPartyPointList(std::vector<DataPointEntry>& out);
  void GetModbusEquipmentPointList(std::vector<DataPointEntry>& out);
  void GetBacnetpyPointList(std::vector<DataPointEntry>& out);
  void GetObixPointList(std::vector<DataPointEntry>& out);
  void GetLogixPointList(std::vector<DataPointEntry>& out);
  void GetABSLCPointList(std::vector<DataPointEntry>& out);
  void GetMoxaTCPServerPointList(std::vector<DataPointEntry>& out);
  void GetCoreStationPointList(std::vector<DataPointEntry>& out);
  void GetKNXPointList(std::vector<DataPointEntry>& out);
  void GetDLT645PointList(std::vector<DataPointEntry>& out);
  void GetDCIMPointList(std::vector<DataPointEntry>& out);
  void GetMitsublishPLCPointList(std::vector<DataPointEntry>& out);
  void GetMQTTEquipmentPointList(std::vector<DataPointEntry>& out);

  int GetOPCPointCount();
  int GetModbusPointCount();
  int GetCO3PPointCount();
  int GetFCbusPointCount();
  int GetBacnetPointCount();
  int GetProtocal104PointCount();
  int GetMySQLPointCount();
  int GetWebPointCount();
  int GetSqlServerPointCount();
  int GetSqlitePointCount();
  int GetSiemensPointCount();
  int GetMemoryPointCount();
  // Sorts first; the size of the list that holds points of that kind (0 for kinds without one).
  int GetPointCountOfKind(PointSourceType kind);

  // Copy of the record of that exact name; a record with all defaults (empty name) when absent.
  DataPointEntry GetEntry(const std::wstring& name) const;
  // Source kind of the point of that name, without copying its record; that of an empty record
  // when absent.
  PointSourceType GetPointKind(const std::wstring& name) const;
  // Store cycle of the point of that name; 0 when absent.
  POINT_STORE_CYCLE GetPointSavePeriod(const std::wstring& name) const;
  // The same for a name given in code page 936.
  POINT_STORE_CYCLE GetPointSavePeriod(const std::string& name) const;
  // Smallest non-zero store cycle of the points added; 10 when none has one.
  POINT_STORE_CYCLE GetMinCycle() const;
  // Sets the OPC client index of the name-map record (the list copies keep theirs).
  void SetOPClientIndex(const std::wstring& name, int index);

  // Adds a virtual point ("vpoint", store cycle one minute) to the list of all points and the name
  // map, without the name checks. Callers test with GetEntry first.
  void AddVPoint(std::wstring name);
  // Removes every point of that exact name, of any kind, from the list of all points and the name
  // map; the per-kind lists keep their copies.
  void RemoveVPoint(std::wstring name);
  // Turns every point into a virtual point and sorts again (simulation mode).
  void SetAllPointTypeAsVirtual();

  // Empties the list of all points, the maps and every per-kind list, so that a reload sorts again.
  void Clear();
  void ClearOPCList();
  // Empties the list of all points and every per-kind list of the built-in engines but the OPC list.
  void ClearAllPointListExceptOPC();
  void ClearAllPoint();

  // Appends line to PointError.log in code page 936, "\n" written as CR LF. Failures are ignored.
  void OutDuplicateEntry(const std::wstring& line);
  // Full path of PointError.log; empty when the log folder could not be created.
  const std::wstring& GetErrorLogPath() const { return m_errorLogPath; }

 private:
  // Per-kind lists, in this order.
  enum KindList {
    kListOpc,
    kListModbus,
    kListCO3P,
    kListFCBus,
    kListBacnet,
    kListProtocol104,
    kListMysql,
    kListWeb,
    kListSqlServer,
    kListSqlite,
    kListSiemens,
    kListMemory,
    kListPersagyController,
    kListOPCUA,
    kListThirdParty,
    kListModbusEquipment,
    kListBacnetpy,
    kListObix,
    kListLogix,
    kListABSLC,
    kListMoxaTCPServer,
    kListCoreStation,
    kListKNX,
    kListDLT645,
    kListDCIM,
    kListMitsublishPLC,
    kListMQTTEquipment,
    kKindListCount
  };
  // The lists that belong to the data engine's built-in engines (OPC … virtual).
  static constexpr int kBuiltInListCount = kListMemory + 1;
  static constexpr int kNoList = -1;

  // The per-kind list of a source kind, or kNoList.
  static int ListOfKind(PointSourceType kind);

  // Records are shared, read-only, between the name map and the per-kind lists (and with copies of
  // the table); a change makes a new record.
  using Record = CompactPointRef;
  // Keys of the record indexes: the exact name (stored form); the name ignoring case (per
  // character lower case, as the checks of AddEntry compare); the address (source type and
  // param1 … param7 joined in code page 936).
  struct NameKey {
    static uint32_t Hash(std::string_view storedName);
    static uint32_t Hash(const CompactPoint& point) { return Hash(point.Name()); }
    static bool Same(const CompactPoint& a, const CompactPoint& b) { return a.Name() == b.Name(); }
  };
  struct LowerNameKey {
    static uint32_t Hash(const CompactPoint& point);
    static bool Same(const CompactPoint& a, const CompactPoint& b);
  };
  struct AttributeKey {
    static uint32_t Hash(const CompactPoint& point);
    static bool Same(const CompactPoint& a, const CompactPoint& b);
  };

  // Output of a table load (console lines, error-log lines, numbered texts of param3), in order.
  struct HeldOutput {
    enum Where : uint8_t { kConsole, kErrorLog, kParam3 };
    Where where;
    std::wstring text;    // the line, or the point's name
    std::wstring param3;  // the numbered texts
  };

  void ReserveRecords(size_t expected);
  // Steps through the rows of select, filing the points; the last step's code. With
  // ascendingIdsOnly, stops at the first row whose id is no integer above the one before.
  int LoadRows(CSqliteAcess& db, const char* select, const std::unordered_set<std::wstring>& skip,
               const RowFilter& keepRow, bool ascendingIdsOnly);
  // A console line, and a line for PointError.log; held back while a load holds its output.
  void Say(const std::wstring& line);
  void LogDuplicate(const std::wstring& line);
  void AddEntryLocked(const DataPointEntry& entry);
  // AddEntry's checks and filing for a record made already (its name's length checked).
  void AddRecordLocked(const Record& record);
  void CopyList(KindList list, std::vector<DataPointEntry>& out);
  int ListSize(KindList list);
  void ParsePointlistLocked();
  void ErasePoints(std::string_view name);
  // The record of that name in the name map, or null.
  const Record* FindRecord(const std::wstring& name) const;
  // Files record in the name map under its name, replacing a record of that name.
  void SetNameRecord(const Record& record);
  void ReleasePointList();

  mutable Project::Tools::Mutex m_lock;
  // Every point in load order. Records are made once per point and shared with the maps and lists.
  std::vector<Record> m_pointRecords;
  // Entries of the records for GetPointList, made when asked; current unless the records changed.
  mutable std::vector<DataPointEntry> m_pointList;
  mutable bool m_pointListCurrent = true;
  std::array<std::vector<Record>, kKindListCount> m_kindLists;
  RecordIndex<NameKey> m_nameMap;
  // Every point AddEntry took, by name ignoring case (only the checks of AddEntry read it).
  RecordIndex<LowerNameKey> m_lowerNames;
  // The first point AddEntry took at each address (virtual points and the kinds sorted later aside).
  RecordIndex<AttributeKey> m_attributes;
  bool m_parsed = false;
  std::string m_filePath;
  POINT_STORE_CYCLE m_minCycle;
  std::wstring m_errorLogPath;
  bool m_limitNameLength = true;
  // Where a running load holds its output back; null otherwise.
  std::vector<HeldOutput>* m_heldOutput = nullptr;
};
