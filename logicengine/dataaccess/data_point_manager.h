#pragma once
// The logic engine's point table: the list_point rows of the project file, with per-kind lists and
// a name map filled by the parse step. No lock of its own: it is built on the runtime's thread and
// changed only by the engine core's add-point command, which serialises itself.
#include <map>
#include <string>
#include <vector>

#include "logicengine/dataaccess/data_point_entry.h"

namespace qorlogic {

class CDataPointManager {
 public:
  // Creates <program folder>/log and removes an earlier PointError.log there.
  CDataPointManager();

  void SetFilePath(const std::string& utf8Path) { m_projectFile = utf8Path; }
  const std::string& GetFilePath() const { return m_projectFile; }

  // Empties the table, then loads every list_point row in id order (numbered from 1) with
  // AddEntry. The table is not parsed afterwards. A missing project file gives an empty table and
  // true. A file locked by another program is waited for up to the busy time-out (10 s); a read
  // that is refused or breaks off gives false with a console line, and the table stays as it was.
  bool Init();
  // Appends the record to the list of all points; a non-virtual one also goes into the name map
  // and is checked for a duplicate attribute key (source type and param1 … param7): a second point
  // with the key of an earlier one is warned about on the console and in PointError.log, unless it
  // is a "ModbusEquipment" or "MQTTEquipment" point, which takes the key over silently.
  void AddEntry(const DataPointEntry& entry);
  // Fills the per-kind lists (emptied first) and the name map from the list of all points, once
  // until the next Init or Clear.
  void ParsePointlist();
  // Every point becomes a "vpoint" and the table is parsed again.
  void SetAllPointTypeAsVirtual();

  // Empties every list and map; the next parse runs again.
  void Clear();
  void ClearOPCList();
  // Empties the list of all points and every per-kind list but the OPC list; the maps stay.
  void ClearAllPointListExceptOPC();
  void ClearAllPoint();

  // A copy from the name map; a default record when the name is absent.
  DataPointEntry GetEntry(const std::wstring& name) const;
  bool GetPointExist(const std::wstring& name) const;
  // Replaces the content of out by a copy of the name map.
  void GetPointMap(std::map<std::wstring, DataPointEntry>& out) const;
  // Store cycle of the point named in code page 936; 0 when absent.
  int GetPointSavePeriod(const std::string& cp936Name) const;
  void SetOPClientIndex(const std::wstring& name, int index);
  // Appends the text to PointError.log; failures are ignored.
  void OutDuplicateEntry(const std::wstring& text);
  // Adds a virtual point row (id one above the largest id of the file's list_point) to the project
  // file. The table in memory is not changed. True when the row was written.
  bool InsertVirtualPointToSqlite(const std::wstring& name, const std::wstring& description);

  int GetAllPointCount() const { return static_cast<int>(m_allPoints.size()); }
  int GetMinCycle() const { return m_minCycle; }
  std::vector<DataPointEntry> GetPointList() const { return m_allPoints; }

  // Per-kind lists and counts: each parses first.
  std::vector<DataPointEntry> GetOpcPointList() { return KindList(kOpc); }
  std::vector<DataPointEntry> GetModbusPointList() { return KindList(kModbus); }
  std::vector<DataPointEntry> GetCO3PPointList() { return KindList(kCO3P); }
  std::vector<DataPointEntry> GetFCbusPointList() { return KindList(kFCbus); }
  std::vector<DataPointEntry> GetBacnetPointList() { return KindList(kBacnet); }
  std::vector<DataPointEntry> GetProtocal104PointList() { return KindList(kProtocol104); }
  std::vector<DataPointEntry> GetMysqlPointList() { return KindList(kMySQL); }
  std::vector<DataPointEntry> GetWebPointList() { return KindList(kWeb); }
  std::vector<DataPointEntry> GetSqlServerPointList() { return KindList(kSqlServer); }
  std::vector<DataPointEntry> GetSqlitePointList() { return KindList(kSqlite); }
  std::vector<DataPointEntry> GetSiemensPointList() { return KindList(kSiemensTcp); }
  std::vector<DataPointEntry> GetMemoryPointList() { return KindList(kVirtual); }
  int GetOPCPointCount() { return KindCount(kOpc); }
  int GetModbusPointCount() { return KindCount(kModbus); }
  int GetCO3PPointCount() { return KindCount(kCO3P); }
  int GetFCbusPointCount() { return KindCount(kFCbus); }
  int GetBacnetPointCount() { return KindCount(kBacnet); }
  int GetProtocal104PointCount() { return KindCount(kProtocol104); }
  int GetMySQLPointCount() { return KindCount(kMySQL); }
  int GetWebPointCount() { return KindCount(kWeb); }
  int GetSqlServerPointCount() { return KindCount(kSqlServer); }
  int GetSqlitePointCount() { return KindCount(kSqlite); }
  int GetSiemensPointCount() { return KindCount(kSiemensTcp); }
  int GetMemoryPointCount() { return KindCount(kVirtual); }

  // Path of PointError.log (UTF-8).
  std::string GetErrorFilePath() const;

 private:
  enum ListKind {
    kOpc,
    kModbus,
    kCO3P,
    kFCbus,
    kBacnet,
    kVirtual,
    kProtocol104,
    kMySQL,
    kWeb,
    kSqlServer,
    kSqlite,
    kSiemensTcp,
    kKindListCount
  };
  static ListKind ListOf(PointSourceType type);
  std::vector<DataPointEntry> KindList(ListKind list);
  int KindCount(ListKind list);

  std::vector<DataPointEntry> m_allPoints;
  std::vector<DataPointEntry> m_kindLists[kKindListCount];
  std::map<std::wstring, DataPointEntry> m_nameMap;
  std::map<std::string, std::wstring> m_attributeMap;
  bool m_parsed = false;
  std::string m_projectFile;
  int m_minCycle = 10;
  std::wstring m_errorFile;
};

}  // namespace qorlogic
