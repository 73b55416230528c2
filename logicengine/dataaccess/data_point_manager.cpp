#include "logicengine/dataaccess/data_point_manager.h"

#include <array>
#include <vector>
#include <string_view>

#include "common/point/parse_string_param3.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/sqlite_access.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

constexpr int kSqliteOk = 0;
constexpr int kSqliteError = 1;
constexpr int kSqliteRow = 100;
constexpr int kSqliteDone = 101;

// list_point columns by position, as the configuration tools lay the table out.
constexpr int kColumnName = 1;
constexpr int kColumnUnit = 7;
constexpr int kColumnDescription = 8;
constexpr int kColumnReadWrite = 10;
constexpr int kColumnParam1 = 14;
constexpr int kParamCount = 10;
constexpr int kColumnSourceType = 24;
constexpr int kColumnLimit1 = 26;
constexpr int kColumnLimit3 = 27;
constexpr int kColumnExtValue = 28;
constexpr int kColumnStoreCycle = 29;
// Attribute keys use the source type and param1 … param7.
constexpr int kAttributeParams = 7;

constexpr wchar_t kParsedParam3SourceType[] = L"simense1200";
constexpr wchar_t kVirtualSourceType[] = L"vpoint";
// The store cycle of a new virtual point (Param11).
constexpr char kVirtualPointStoreCycle[] = "2";

bool ColumnText(const CSqliteAcess& file, int column, std::string& out) {
  const char* text = file.getColumn_Text(column);
  if (!text) return false;
  out.assign(text, static_cast<size_t>(file.getColumn_Bytes(column)));
  return true;
}

// A code page 936 column into a wide field; NULL leaves the field.
void Cp936Column(const CSqliteAcess& file, int column, std::wstring& field) {
  std::string text;
  if (ColumnText(file, column, text)) field = platform::text::Cp936ToWide(text);
}

void NumberColumn(const CSqliteAcess& file, int column, double& field) {
  std::string text;
  if (ColumnText(file, column, text) && !text.empty()) field = platform::text::NarrowToDouble(text);
}

void IntColumn(const CSqliteAcess& file, int column, int32_t& field) {
  std::string text;
  if (ColumnText(file, column, text)) field = platform::text::NarrowToInt(text);
}

}  // namespace

CDataPointManager::CDataPointManager() {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  CreateFolderIfMissing(folder);
  m_errorFile = folder + L"/PointError.log";
  platform::files::RemovePathRecursive(GetErrorFilePath());
}

std::string CDataPointManager::GetErrorFilePath() const { return platform::text::WideToUtf8(m_errorFile); }

bool CDataPointManager::Init() {
  CSqliteAcess file(m_projectFile, settings::Install().projectKey);
  // A missing file was reported by the access object and gives an empty table.
  if (!file.GetOpenState()) {
    Clear();
    return true;
  }
  std::vector<DataPointEntry> rows;
  int step = kSqliteDone;
  if (file.SqlQuery("select * from list_point order by id ;") == kSqliteOk) {
    int loadNumber = 1;
    while ((step = file.SqlStep()) == kSqliteRow) {
      DataPointEntry& entry = rows.emplace_back();
      entry.id = loadNumber++;
      std::string name;
      if (ColumnText(file, kColumnName, name)) entry.name = platform::text::Utf8ToWide(name);
      Cp936Column(file, kColumnDescription, entry.description);
      Cp936Column(file, kColumnUnit, entry.unit);
      std::string readWrite;
      if (ColumnText(file, kColumnReadWrite, readWrite)) entry.readWrite = readWrite == "0" ? 0 : 1;
      for (int i = 0; i < kParamCount; ++i) {
        std::string text;
        if (ColumnText(file, kColumnParam1 + i, text)) entry.SetParam(platform::text::Cp936ToWide(text), i);
      }
      Cp936Column(file, kColumnSourceType, entry.sourceType);
      NumberColumn(file, kColumnLimit1, entry.limit1);
      NumberColumn(file, kColumnLimit3, entry.limit3);
      IntColumn(file, kColumnExtValue, entry.extValue);
      IntColumn(file, kColumnStoreCycle, entry.storeCycle);
    }
  } else {
    step = kSqliteError;
  }
  if (step != kSqliteDone) {
    // A half-read table is no table: the one loaded before stays.
    platform::console::Write(platform::text::FormatW(L"ERROR: Read point table failed (%ls).\r\n",
                                                     platform::text::Utf8ToWide(file.GetLastErrorText()).c_str()));
    file.SqlFinalize();
    return false;
  }
  file.SqlFinalize();
  Clear();
  for (const DataPointEntry& entry : rows) {
    if (!entry.name.empty() && !entry.param3.empty() &&
        platform::text::EqualsNoCase(entry.sourceType, kParsedParam3SourceType)) {
      CParseStringParam3::Instance().ParseParam3(entry.name, entry.param3);
    }
    AddEntry(entry);
  }
  return true;
}

void CDataPointManager::AddEntry(const DataPointEntry& entry) {
  m_allPoints.push_back(entry);
  if (entry.GetPointSourceType() == POINTTYPE_VPOINT) return;
  m_nameMap[entry.name] = entry;
  if (entry.storeCycle != 0 && entry.storeCycle < m_minCycle) m_minCycle = entry.storeCycle;

  std::string key = platform::text::WideToCp936(entry.sourceType);
  for (int i = 1; i <= kAttributeParams; ++i) key += platform::text::WideToCp936(entry.GetParam(i));
  const auto found = m_attributeMap.find(key);
  if (found == m_attributeMap.end()) {
    m_attributeMap.emplace(std::move(key), entry.name);
    return;
  }
  if (entry.sourceType == L"ModbusEquipment" || entry.sourceType == L"MQTTEquipment") {
    found->second = entry.name;
    return;
  }
  platform::console::Write(
      platform::text::FormatW(L"WARNING: Same point(%ls) attribute already exists.\r\n", entry.name.c_str()));
  OutDuplicateEntry(platform::text::FormatW(L"%ls(%ls)\n", entry.name.c_str(), found->second.c_str()));
}

CDataPointManager::ListKind CDataPointManager::ListOf(PointSourceType type) {
  switch (type) {
    case POINTTYPE_MODBUS:
      return kModbus;
    case POINTTYPE_CO3P:
      return kCO3P;
    case POINTTYPE_FCBUS:
      return kFCbus;
    case POINTTYPE_BACNET:
      return kBacnet;
    case POINTTYPE_VPOINT:
      return kVirtual;
    case POINTTYPE_PROTOCOL104:
      return kProtocol104;
    case POINTTYPE_MYSQL:
      return kMySQL;
    case POINTTYPE_WEB:
      return kWeb;
    case POINTTYPE_SQLSERVER:
      return kSqlServer;
    case POINTTYPE_SQLITE:
      return kSqlite;
    case POINTTYPE_SIEMENS1200_TCP:
    case POINTTYPE_SIEMENS300_TCP:
      return kSiemensTcp;
    case POINTTYPE_OPC:
    default:
      return kOpc;
  }
}

void CDataPointManager::ParsePointlist() {
  if (m_parsed) return;
  // Emptied first, so that a parse after a reload never files a point twice.
  for (std::vector<DataPointEntry>& list : m_kindLists) list.clear();
  for (const DataPointEntry& entry : m_allPoints) {
    m_kindLists[ListOf(entry.GetPointSourceType())].push_back(entry);
    m_nameMap[entry.name] = entry;
  }
  m_parsed = true;
}

void CDataPointManager::SetAllPointTypeAsVirtual() {
  for (DataPointEntry& entry : m_allPoints) entry.sourceType = kVirtualSourceType;
  m_parsed = false;
  m_nameMap.clear();
  ParsePointlist();
}

void CDataPointManager::Clear() {
  m_allPoints.clear();
  for (std::vector<DataPointEntry>& list : m_kindLists) list.clear();
  m_nameMap.clear();
  m_attributeMap.clear();
  m_parsed = false;
}

void CDataPointManager::ClearOPCList() { m_kindLists[kOpc].clear(); }

void CDataPointManager::ClearAllPointListExceptOPC() {
  m_allPoints.clear();
  for (int kind = 0; kind < kKindListCount; ++kind) {
    if (kind != kOpc) m_kindLists[kind].clear();
  }
}

void CDataPointManager::ClearAllPoint() { m_allPoints.clear(); }

DataPointEntry CDataPointManager::GetEntry(const std::wstring& name) const {
  const auto found = m_nameMap.find(name);
  return found == m_nameMap.end() ? DataPointEntry() : found->second;
}

bool CDataPointManager::GetPointExist(const std::wstring& name) const { return m_nameMap.count(name) != 0; }

void CDataPointManager::GetPointMap(std::map<std::wstring, DataPointEntry>& out) const { out = m_nameMap; }

int CDataPointManager::GetPointSavePeriod(const std::string& cp936Name) const {
  const auto found = m_nameMap.find(platform::text::Cp936ToWide(cp936Name));
  return found == m_nameMap.end() ? 0 : found->second.storeCycle;
}

void CDataPointManager::SetOPClientIndex(const std::wstring& name, int index) {
  const auto found = m_nameMap.find(name);
  if (found != m_nameMap.end()) found->second.opcClientIndex = index;
}

void CDataPointManager::OutDuplicateEntry(const std::wstring& text) {
  platform::files::AppendLineCp936(GetErrorFilePath(), text);
}

bool CDataPointManager::InsertVirtualPointToSqlite(const std::wstring& name, const std::wstring& description) {
  CSqliteAcess file(m_projectFile, settings::Install().projectKey);
  if (!file.GetOpenState()) return false;
  // One above the largest id in the file, so that the new row never takes an id in use.
  int id = 1;
  if (file.SqlQuery("select max(id) from list_point;") == 0 && file.SqlStep() == kSqliteRow) {
    id = file.getColumn_Int(0) + 1;
  }
  file.SqlFinalize();
  std::array<std::string, ::CSqliteAcess::kOpcPointTextCount> params{};
  params[10] = kVirtualPointStoreCycle;  // Param11
  // The name goes in as UTF-8, the encoding in which the loader reads it back.
  return file.InsertRecordToOPCPoint(id, 0, platform::text::WideToUtf8(name), "vpoint", 0,
                                     platform::text::WideToCp936(description), "", 0, 0, 0, 0, params, 0, 0, 0) == 0;
}

std::vector<DataPointEntry> CDataPointManager::KindList(ListKind list) {
  ParsePointlist();
  return m_kindLists[list];
}

int CDataPointManager::KindCount(ListKind list) {
  ParsePointlist();
  return static_cast<int>(m_kindLists[list].size());
}

}  // namespace qorlogic
