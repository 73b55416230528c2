#include "common/point/data_point_manager.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/point/parse_string_param3.h"
#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace {

constexpr POINT_STORE_CYCLE kNoMinCycle = static_cast<POINT_STORE_CYCLE>(10);
constexpr wchar_t kVirtualSourceType[] = L"vpoint";
// OPC points of this source type carry numbered texts in param3.
constexpr wchar_t kNumberedTextSourceType[] = L"simense1200";
constexpr char kNumberedTextSourceTypeAscii[] = "simense1200";
constexpr int kAttributeParamCount = 7;  // param1 … param7 make a point's address

constexpr char kSelectPoints[] = "select * from list_point order by id ;";
constexpr char kSelectPointsInFileOrder[] = "select * from list_point ;";
constexpr char kSelectLastRowId[] = "select max(rowid) from list_point ;";
// Room made in advance at most; a table with sparse row ids grows as it needs beyond this.
constexpr double kMaxReserve = 200000;
constexpr int kSqliteRow = 100;
constexpr int kSqliteDone = 101;
// What a read in file order gives at the first row whose id is not above the one before.
constexpr int kRowsOutOfOrder = -1;
// Releasing a list of at least this many points gives the freed memory back to the system.
constexpr size_t kTrimAfterPoints = 10000;

// Column positions of list_point in "select *" (fixed by the tools that write project files).
constexpr int kColId = 0;
constexpr int kColName = 1;
constexpr int kColUnit = 7;
constexpr int kColDescription = 8;
constexpr int kColReadWrite = 10;
constexpr int kColParam1 = 14;
constexpr int kParamColumns = 10;  // param1 … param10 in columns 14 … 23
constexpr int kColSourceType = 24;
constexpr int kColLimit1 = 26;
constexpr int kColLimit3 = 27;
constexpr int kColExtValue = 28;
constexpr int kColStoreCycle = 29;
constexpr int kColExtText2 = 34;
constexpr int kColExtText1 = 35;
constexpr int kColExtText3 = 36;

// Kinds whose points reach the name map only when the table is sorted.
bool EntersNameMapWhenSorted(PointSourceType kind) {
  return kind == POINTTYPE_VPOINT || kind == POINTTYPE_MODBUSEQUIPMENT || kind == POINTTYPE_PERSAGYCONTROLLER ||
         kind == POINTTYPE_CORESTATION;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

// Removes leading and trailing white space; false when there was none.
bool TrimBlanks(std::wstring& text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsBlank(text[begin])) ++begin;
  if (begin == 0 && end == text.size()) return false;
  text = text.substr(begin, end - begin);
  return true;
}

// The cell's bytes; false for SQL NULL.
bool ReadCell(const CSqliteAcess& db, int column, std::string_view& out) {
  const char* text = db.getColumn_Text(column);
  if (!text) return false;
  out = std::string_view(text, static_cast<size_t>(db.getColumn_Bytes(column)));
  return true;
}

// A code-page-936 text cell into field, reusing its storage; a NULL cell leaves the field as it is.
void ReadAnsiCell(const CSqliteAcess& db, int column, std::wstring& field) {
  std::string_view cell;
  if (!ReadCell(db, column, cell)) return;
  for (const unsigned char c : cell) {
    if (c == 0 || c >= 0x80) {
      field = AnsiToWide(cell);
      return;
    }
  }
  // Plain ASCII, the usual case, reads the same in code page 936.
  field.resize(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) field[i] = static_cast<wchar_t>(static_cast<unsigned char>(cell[i]));
}

// Appends text in code page 936 to key; plain ASCII, the usual case, needs no conversion.
void AppendAnsi(std::string& key, const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'\0' || static_cast<uint32_t>(c) >= 0x80) {
      key += WideToAnsi(std::wstring_view(text).substr(i));
      return;
    }
    key += static_cast<char>(c);
  }
}

void Print(const std::wstring& line) { platform::console::Write(line); }

std::wstring TooLongLine(const std::wstring& name) {
  return platform::text::FormatW(L"ERROR: point(%ls) too long(>64).\r\n", name.c_str());
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr size_t kHashStart = 14695981039346656037ull;
constexpr size_t kHashFactor = 1099511628211ull;
size_t HashStep(size_t hash, uint32_t code) { return (hash ^ code) * kHashFactor; }

// The name of a point in lower case, as wide text.
std::wstring LowerName(const CompactPoint& point) { return platform::text::ToLower(point.WideName()); }

// The fields that make a point's address, in the order they are joined.
constexpr CompactPoint::Field kAttributeFields[] = {
    CompactPoint::kSourceType, CompactPoint::kParam1, CompactPoint::kParam2, CompactPoint::kParam3,
    CompactPoint::kParam4,     CompactPoint::kParam5, CompactPoint::kParam6, CompactPoint::kParam7};

// A point's address: its source type and param1 … param7 joined in code page 936.
void JoinAttributes(const CompactPoint& point, std::string& key) {
  key.clear();
  if (point.AsciiTexts()) {
    for (const CompactPoint::Field field : kAttributeFields) key.append(point.Text(field));
    return;
  }
  for (const CompactPoint::Field field : kAttributeFields) AppendAnsi(key, point.WideText(field));
}

// A name in the stored form of the records, in a buffer of the calling thread.
std::string_view StoredName(const std::wstring& name) {
  thread_local std::string s_stored;
  compact_text::EncodeInto(name, s_stored);
  return s_stored;
}

// An entry returned to its fresh state, keeping the storage of its texts.
void ResetKeepingStorage(DataPointEntry& point) {
  static const DataPointEntry kFresh;
  point = kFresh;
}

// param1 … param10 of a record, in column order.
constexpr std::wstring DataPointEntry::* kParams[kParamColumns] = {
    &DataPointEntry::param1, &DataPointEntry::param2, &DataPointEntry::param3, &DataPointEntry::param4,
    &DataPointEntry::param5, &DataPointEntry::param6, &DataPointEntry::param7, &DataPointEntry::param8,
    &DataPointEntry::param9, &DataPointEntry::param10};

// The numbers of one list_point row into a reset record.
void ReadNumbers(const CSqliteAcess& db, DataPointEntry& point) {
  std::string_view cell;
  point.readWrite = ReadCell(db, kColReadWrite, cell) && cell != "0" ? 1 : 0;
  if (ReadCell(db, kColLimit1, cell) && !cell.empty()) point.limit1 = platform::text::NarrowToDouble(cell);
  if (ReadCell(db, kColLimit3, cell) && !cell.empty()) point.limit3 = platform::text::NarrowToDouble(cell);
  if (ReadCell(db, kColExtValue, cell) && !cell.empty()) point.extValue = platform::text::NarrowToInt(cell);
  if (ReadCell(db, kColStoreCycle, cell)) {
    point.storeCycle = static_cast<POINT_STORE_CYCLE>(platform::text::NarrowToInt(cell));
  }
}

// Fills a reset record from one list_point row (the name is read by the caller).
void FillRecord(const CSqliteAcess& db, DataPointEntry& point) {
  ReadAnsiCell(db, kColSourceType, point.sourceType);
  for (int i = 0; i < kParamColumns; ++i) ReadAnsiCell(db, kColParam1 + i, point.*kParams[i]);
  ReadAnsiCell(db, kColExtText2, point.extText2);
  ReadAnsiCell(db, kColExtText1, point.extText1);
  ReadAnsiCell(db, kColExtText3, point.extText3);
  ReadAnsiCell(db, kColDescription, point.description);
  ReadAnsiCell(db, kColUnit, point.unit);
  ReadNumbers(db, point);
}

bool IsPlainAsciiCell(std::string_view cell) {
  for (const unsigned char c : cell) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// The column of each text field of a record, in the order of CompactPoint::Field; -1 for the
// value text, which list_point does not hold.
constexpr int kFieldColumns[CompactPoint::kFieldCount] = {
    kColName,        kColDescription, kColUnit,        kColSourceType,  kColParam1,      kColParam1 + 1,
    kColParam1 + 2,  kColParam1 + 3,  kColParam1 + 4,  kColParam1 + 5,  kColParam1 + 6,  kColParam1 + 7,
    kColParam1 + 8,  kColParam1 + 9,  -1,              kColExtText1,    kColExtText2,    kColExtText3};

// The text fields of a row in the stored form of the records, taken as they are from the cells
// when every one is plain ASCII (the usual case: such text reads the same in code page 936 and in
// UTF-8, and is its own stored form). A NULL cell stands for the field's text in a fresh entry.
// False when a cell holds anything else; the row is then read through wide texts.
bool ReadAsciiTexts(const CSqliteAcess& db, std::array<std::string_view, CompactPoint::kFieldCount>& texts) {
  for (int field = 0; field < CompactPoint::kFieldCount; ++field) {
    const int column = kFieldColumns[field];
    std::string_view cell;
    if (column < 0 || !ReadCell(db, column, cell)) {
      cell = field == CompactPoint::kParam9 ? std::string_view("0") : std::string_view();
    }
    if (!IsPlainAsciiCell(cell)) return false;
    texts[field] = cell;
  }
  return true;
}

bool EqualsNoCaseAscii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

int CDataPointManager::ListOfKind(PointSourceType kind) {
  switch (kind) {
    case POINTTYPE_OPC: return kListOpc;
    case POINTTYPE_MODBUS: return kListModbus;
    case POINTTYPE_CO3P: return kListCO3P;
    case POINTTYPE_FCBUS: return kListFCBus;
    case POINTTYPE_BACNET: return kListBacnet;
    case POINTTYPE_PROTOCOL104: return kListProtocol104;
    case POINTTYPE_MYSQL: return kListMysql;
    case POINTTYPE_WEB: return kListWeb;
    case POINTTYPE_SQLSERVER: return kListSqlServer;
    case POINTTYPE_SQLITE: return kListSqlite;
    case POINTTYPE_SIEMENS1200TCP:
    case POINTTYPE_SIEMENS300TCP: return kListSiemens;
    case POINTTYPE_VPOINT: return kListMemory;
    case POINTTYPE_PERSAGYCONTROLLER: return kListPersagyController;
    case POINTTYPE_OPCUA: return kListOPCUA;
    case POINTTYPE_THIRDPARTY: return kListThirdParty;
    case POINTTYPE_MODBUSEQUIPMENT: return kListModbusEquipment;
    case POINTTYPE_BACNETPY: return kListBacnetpy;
    case POINTTYPE_OBIX: return kListObix;
    case POINTTYPE_LOGIX: return kListLogix;
    case POINTTYPE_ABSLC: return kListABSLC;
    case POINTTYPE_MOXATCPSERVER: return kListMoxaTCPServer;
    case POINTTYPE_CORESTATION: return kListCoreStation;
    case POINTTYPE_KNX: return kListKNX;
    case POINTTYPE_DLT645: return kListDLT645;
    case POINTTYPE_DCIM: return kListDCIM;
    case POINTTYPE_MITSUBISHIPLC: return kListMitsublishPLC;
    case POINTTYPE_MQTTEQUIPMENT: return kListMQTTEquipment;
    default: return kNoList;  // wireless, no source, and the unused codes
  }
}

CDataPointManager::CDataPointManager() : CDataPointManager(L"PointError.log") {}

CDataPointManager::CDataPointManager(const std::wstring& errorLogName) : m_minCycle(kNoMinCycle) {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return;
  m_errorLogPath = folder + L"/" + errorLogName;
  if (FileExists(m_errorLogPath)) DeletePathSilently(m_errorLogPath);
}

// ---- record sets

uint32_t CDataPointManager::NameKey::Hash(std::string_view storedName) {
  return static_cast<uint32_t>(std::hash<std::string_view>()(storedName));
}

uint32_t CDataPointManager::LowerNameKey::Hash(const CompactPoint& point) {
  size_t hash = kHashStart;
  if (point.AsciiName()) {
    for (const char c : point.Name()) hash = HashStep(hash, static_cast<uint32_t>(AsciiLower(c)));
  } else {
    for (const wchar_t c : LowerName(point)) hash = HashStep(hash, static_cast<uint32_t>(c));
  }
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

bool CDataPointManager::LowerNameKey::Same(const CompactPoint& a, const CompactPoint& b) {
  if (a.AsciiName() && b.AsciiName()) {
    const std::string_view x = a.Name();
    const std::string_view y = b.Name();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (AsciiLower(x[i]) != AsciiLower(y[i])) return false;
    }
    return true;
  }
  return LowerName(a) == LowerName(b);
}

uint32_t CDataPointManager::AttributeKey::Hash(const CompactPoint& point) {
  thread_local std::string s_key;
  JoinAttributes(point, s_key);
  return static_cast<uint32_t>(std::hash<std::string_view>()(s_key));
}

bool CDataPointManager::AttributeKey::Same(const CompactPoint& a, const CompactPoint& b) {
  thread_local std::string s_first;
  thread_local std::string s_second;
  JoinAttributes(a, s_first);
  JoinAttributes(b, s_second);
  return s_first == s_second;
}

// ---- table

CDataPointManager::CDataPointManager(const CDataPointManager& other) {
  Project::Tools::ScopedLock guard(other.m_lock);
  m_pointRecords = other.m_pointRecords;
  m_pointListCurrent = m_pointRecords.empty();
  m_kindLists = other.m_kindLists;
  m_nameMap = other.m_nameMap;
  m_attributes = other.m_attributes;
  m_lowerNames = other.m_lowerNames;
  m_parsed = other.m_parsed;
  m_filePath = other.m_filePath;
  m_minCycle = other.m_minCycle;
  m_errorLogPath = other.m_errorLogPath;
  m_limitNameLength = other.m_limitNameLength;
}

CDataPointManager& CDataPointManager::operator=(const CDataPointManager& other) {
  if (this == &other) return *this;
  CDataPointManager copy(other);
  Project::Tools::ScopedLock guard(m_lock);
  m_pointRecords = std::move(copy.m_pointRecords);
  std::vector<DataPointEntry>().swap(m_pointList);
  m_pointListCurrent = m_pointRecords.empty();
  m_kindLists = std::move(copy.m_kindLists);
  m_nameMap = std::move(copy.m_nameMap);
  m_attributes = std::move(copy.m_attributes);
  m_lowerNames = std::move(copy.m_lowerNames);
  m_parsed = copy.m_parsed;
  m_filePath = std::move(copy.m_filePath);
  m_minCycle = copy.m_minCycle;
  m_errorLogPath = std::move(copy.m_errorLogPath);
  m_limitNameLength = copy.m_limitNameLength;
  return *this;
}

void CDataPointManager::SetFilePath(const std::wstring& path) {
  Project::Tools::ScopedLock guard(m_lock);
  WideStringToUtf8(path, m_filePath);
}

bool CDataPointManager::Init(const std::vector<std::wstring>& skipNames) { return Init(skipNames, RowFilter()); }

bool CDataPointManager::Init(const std::vector<std::wstring>& skipNames, const RowFilter& keepRow) {
  Project::Tools::ScopedLock guard(m_lock);
  Clear();
  const std::unordered_set<std::wstring> skip(skipNames.begin(), skipNames.end());
  CSqliteAcess db(m_filePath, settings::Install().projectKey);
  // The ids are row numbers, so the largest one tells how many records to make room for, without
  // reading the table twice.
  size_t expected = 0;
  if (db.SqlQuery(kSelectLastRowId) == 0 && db.SqlStep() == kSqliteRow) {
    const double last = db.getColumn_Double(0);
    if (last >= 1.0) expected = static_cast<size_t>(std::min(last, kMaxReserve));
  }
  // The tools write the rows in the order of their ids, so the rows read in file order mostly need
  // no sort (sorting a large table costs as much as reading it). What the rows print, log and
  // parse is held back until they are known to be in order; at the first id out of order the
  // table is read again, sorted, as if the first read had not been.
  const POINT_STORE_CYCLE minCycle = m_minCycle;
  std::vector<HeldOutput> held;
  m_heldOutput = &held;
  ReserveRecords(expected);
  int code = LoadRows(db, kSelectPointsInFileOrder, skip, keepRow, true);
  m_heldOutput = nullptr;
  if (code == kRowsOutOfOrder) {
    Clear();
    m_minCycle = minCycle;
    ReserveRecords(expected);
    code = LoadRows(db, kSelectPoints, skip, keepRow, false);
  } else {
    for (const HeldOutput& output : held) {
      switch (output.where) {
        case HeldOutput::kConsole: Print(output.text); break;
        case HeldOutput::kErrorLog: OutDuplicateEntry(output.text); break;
        case HeldOutput::kParam3: CParseStringParam3::Instance().ParseParam3(output.text, output.param3); break;
      }
    }
  }
  if (code != kSqliteDone) {
    // A wrong project-file key shows here as "file is encrypted or is not a database".
    Print(platform::text::FormatW(L"ERROR: Reading points of %ls failed: %ls.\r\n",
                                  platform::text::Utf8ToWide(m_filePath).c_str(),
                                  platform::text::Utf8ToWide(db.GetLastErrorText()).c_str()));
  }
  db.SqlFinalize();
  return true;
}

void CDataPointManager::ReserveRecords(size_t expected) {
  if (expected == 0) return;
  m_pointRecords.reserve(expected);
  m_lowerNames.Reserve(expected);
  m_nameMap.Reserve(expected);
}

int CDataPointManager::LoadRows(CSqliteAcess& db, const char* select, const std::unordered_set<std::wstring>& skip,
                                const RowFilter& keepRow, bool ascendingIdsOnly) {
  int code = db.SqlQuery(select);
  if (code != 0) return code;
  int id = 1;
  int64_t lastId = 0;
  // One entry takes every row in turn; its texts keep their storage from row to row.
  DataPointEntry point;
  // Rows of plain ASCII texts, the usual case, become records straight from their cells.
  const bool directRows = skip.empty() && !keepRow;
  const DataPointEntry fresh;
  DataPointEntry numbers;
  std::array<std::string_view, CompactPoint::kFieldCount> texts;
  std::wstring sourceType;
  while ((code = db.SqlStep()) == kSqliteRow) {
    if (ascendingIdsOnly) {
      int64_t rowIdCell = 0;
      if (!db.GetColumnInteger(kColId, rowIdCell) || (id > 1 && rowIdCell <= lastId)) return kRowsOutOfOrder;
      lastId = rowIdCell;
    }
    // Every row counts for the ids, also the ones left out below.
    const int rowId = id++;
    std::string_view cell;
    if (!ReadCell(db, kColName, cell)) continue;
    if (directRows && ReadAsciiTexts(db, texts) &&
        !(!texts[CompactPoint::kName].empty() && !texts[CompactPoint::kParam3].empty() &&
          EqualsNoCaseAscii(texts[CompactPoint::kSourceType], kNumberedTextSourceTypeAscii))) {
      if (m_limitNameLength && texts[CompactPoint::kName].size() > kMaxNameLength) {
        Say(TooLongLine(compact_text::Decode(texts[CompactPoint::kName])));
        continue;
      }
      numbers = fresh;
      numbers.id = rowId;
      ReadNumbers(db, numbers);
      compact_text::DecodeInto(texts[CompactPoint::kSourceType], sourceType);
      AddRecordLocked(CompactPoint::MakeStored(numbers, DecodePointSourceType(sourceType), texts.data()));
      continue;
    }
    ResetKeepingStorage(point);
    point.id = rowId;
    platform::text::Utf8ToWideInto(cell, point.name);
    if (!skip.empty() && skip.count(point.name)) continue;
    FillRecord(db, point);
    if (keepRow && !keepRow(point)) continue;
    if (!point.name.empty() && !point.param3.empty() &&
        platform::text::EqualsNoCase(point.sourceType, kNumberedTextSourceType)) {
      if (m_heldOutput) {
        m_heldOutput->push_back({HeldOutput::kParam3, point.name, point.param3});
      } else {
        CParseStringParam3::Instance().ParseParam3(point.name, point.param3);
      }
    }
    AddEntryLocked(point);
  }
  return code;
}

void CDataPointManager::Say(const std::wstring& line) {
  if (m_heldOutput) {
    m_heldOutput->push_back({HeldOutput::kConsole, line, {}});
  } else {
    Print(line);
  }
}

void CDataPointManager::LogDuplicate(const std::wstring& line) {
  if (m_heldOutput) {
    m_heldOutput->push_back({HeldOutput::kErrorLog, line, {}});
  } else {
    OutDuplicateEntry(line);
  }
}

void CDataPointManager::AddEntry(DataPointEntry entry) {
  Project::Tools::ScopedLock guard(m_lock);
  AddEntryLocked(entry);
}

void CDataPointManager::AddEntryLocked(const DataPointEntry& entry) {
  if (m_limitNameLength && platform::text::Utf16Length(entry.name) > kMaxNameLength) {
    Say(TooLongLine(entry.name));
    return;
  }
  // The record is made once; the list and the maps share it.
  AddRecordLocked(CompactPoint::Make(entry));
}

void CDataPointManager::AddRecordLocked(const Record& record) {
  const auto [known, added] = m_lowerNames.Insert(record);
  if (!added) {
    Say(platform::text::FormatW(L"ERROR: point(%ls) name conflict to point(%ls).\r\n", record->WideName().c_str(),
                                (*known)->WideName().c_str()));
    return;
  }
  const POINT_STORE_CYCLE storeCycle = record->StoreCycle();
  if (storeCycle != STORE_CYCLE_NONE && storeCycle < m_minCycle) m_minCycle = storeCycle;

  m_pointListCurrent = false;
  m_pointRecords.push_back(record);
  if (EntersNameMapWhenSorted(record->Kind())) return;
  SetNameRecord(record);

  const auto [same, first] = m_attributes.Insert(record);
  if (!first) {
    // Two points reading the same address: both stay, the operator is told.
    std::string key;
    JoinAttributes(*record, key);
    const std::wstring wideKey = AnsiToWide(key);
    const std::wstring other = (*same)->WideName();
    const std::wstring name = record->WideName();
    Say(platform::text::FormatW(L"WARN: point(%ls) same attribute as point(%ls).\r\n", name.c_str(), other.c_str()));
    LogDuplicate(platform::text::FormatW(L"%ls(%ls)====CONFLICT WITH===%ls(%ls)\n", name.c_str(), wideKey.c_str(),
                                         other.c_str(), wideKey.c_str()));
  }
}

void CDataPointManager::ParsePointlist() {
  Project::Tools::ScopedLock guard(m_lock);
  ParsePointlistLocked();
}

void CDataPointManager::ParsePointlistLocked() {
  if (m_parsed) return;
  // Sized first: growing lists would move their records again and again.
  std::array<size_t, kKindListCount> sizes{};
  for (const Record& record : m_pointRecords) {
    const int list = ListOfKind(record->Kind());
    if (list != kNoList) ++sizes[list];
  }
  for (int list = 0; list < kKindListCount; ++list) m_kindLists[list].reserve(m_kindLists[list].size() + sizes[list]);
  m_nameMap.Reserve(m_nameMap.Size() + m_pointRecords.size());
  for (Record& record : m_pointRecords) {
    const PointSourceType kind = record->Kind();
    // BACnet object types are often typed with blanks around them ("AI ").
    if (kind == POINTTYPE_BACNET) {
      std::wstring param2 = record->WideText(CompactPoint::kParam2);
      if (TrimBlanks(param2)) {
        record = record->WithText(CompactPoint::kParam2, param2);
        m_pointListCurrent = false;
      }
    }
    const int list = ListOfKind(kind);
    if (list != kNoList) m_kindLists[list].push_back(record);
    SetNameRecord(record);
  }
  m_parsed = true;
}

const std::vector<DataPointEntry>& CDataPointManager::GetPointList() const {
  Project::Tools::ScopedLock guard(m_lock);
  if (!m_pointListCurrent) {
    m_pointList.clear();
    m_pointList.reserve(m_pointRecords.size());
    for (const Record& record : m_pointRecords) m_pointList.push_back(record->Expand());
    m_pointListCurrent = true;
  }
  return m_pointList;
}

void CDataPointManager::ForEachPoint(const std::function<void(const DataPointEntry& point)>& visit) const {
  Project::Tools::ScopedLock guard(m_lock);
  DataPointEntry point;
  for (const Record& record : m_pointRecords) {
    record->ExpandInto(point);
    visit(point);
  }
}

int CDataPointManager::GetAllPointCount() const {
  Project::Tools::ScopedLock guard(m_lock);
  return static_cast<int>(m_pointRecords.size());
}

void CDataPointManager::CopyList(KindList list, std::vector<DataPointEntry>& out) {
  Project::Tools::ScopedLock guard(m_lock);
  ParsePointlistLocked();
  const std::vector<Record>& records = m_kindLists[list];
  out.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) records[i]->ExpandInto(out[i]);
}

int CDataPointManager::ListSize(KindList list) {
  Project::Tools::ScopedLock guard(m_lock);
  ParsePointlistLocked();
  return static_cast<int>(m_kindLists[list].size());
}

void CDataPointManager::GetMemoryPointRecords(std::vector<PointRecord>& out) {
  Project::Tools::ScopedLock guard(m_lock);
  ParsePointlistLocked();
  out = m_kindLists[kListMemory];
}

void CDataPointManager::GetOpcPointList(std::vector<DataPointEntry>& out) { CopyList(kListOpc, out); }
void CDataPointManager::GetModbusPointList(std::vector<DataPointEntry>& out) { CopyList(kListModbus, out); }
void CDataPointManager::GetCO3PPointList(std::vector<DataPointEntry>& out) { CopyList(kListCO3P, out); }
void CDataPointManager::GetFCBusPointList(std::vector<DataPointEntry>& out) { CopyList(kListFCBus, out); }
void CDataPointManager::GetBacnetPointList(std::vector<DataPointEntry>& out) { CopyList(kListBacnet, out); }
void CDataPointManager::GetProtocol104PointList(std::vector<DataPointEntry>& out) {
  CopyList(kListProtocol104, out);
}
void CDataPointManager::GetMysqlPointList(std::vector<DataPointEntry>& out) { CopyList(kListMysql, out); }
void CDataPointManager::GetWebPointList(std::vector<DataPointEntry>& out) { CopyList(kListWeb, out); }
void CDataPointManager::GetSqlServerPointList(std::vector<DataPointEntry>& out) { CopyList(kListSqlServer, out); }
void CDataPointManager::GetSqlitePointList(std::vector<DataPointEntry>& out) { CopyList(kListSqlite, out); }
void CDataPointManager::GetSiemensPointList(std::vector<DataPointEntry>& out) { CopyList(kListSiemens, out); }
void CDataPointManager::GetMemoryPointList(std::vector<DataPointEntry>& out) { CopyList(kListMemory, out); }
void CDataPointManager::GetPersagyControllerPointList(std::vector<DataPointEntry>& out) {
  CopyList(kListPersagyController, out);
}
void CDataPointManager::GetOPCUAControllerPointList(std::vector<DataPointEntry>& out) { CopyList(kListOPCUA, out); }
void CDataPointManager::GetThirdPartyPointList(std::vector<DataPointEntry>& out) {
  CopyList(kListThirdParty, out);
}
void CDataPointManager::GetModbusEquipmentPointList(std::vector<DataPointEntry>& out) {
  CopyList(kListModbusEquipment, out);
}
void CDataPointManager::GetBacnetpyPointList(std::vector<DataPointEntry>& out) { CopyList(kListBacnetpy, out); }
void CDataPointManager::GetObixPointList(std::vector<DataPointEntry>& out) { CopyList(kListObix, out); }
void CDataPointManager::GetLogixPointList(std::vector<DataPointEntry>& out) { CopyList(kListLogix, out); }
void CDataPointManager::GetABSLCPointList(std::vector<DataPointEntry>& out) { CopyList(kListABSLC, out); }
void CDataPointManager::GetMoxaTCPServerPointList(std::vector<DataPointEntry>& out) {
  CopyList(kListMoxaTCPServer, out);
}
void CDataPointManager::GetCoreStationPointList(std::vector<DataPointEntry>& out) {
  CopyList(kListCoreStation, out);
}
void CDataPointManager::GetKNXPointList(std::vector<DataPointEntry>& out) { CopyList(kListKNX, out); }
void CDataPointManager::GetDLT645PointList(std::vector<DataPointEntry>& out) { CopyList(kListDLT645, out); }
void CDataPointManager::GetDCIMPointList(std::vector<DataPointEntry>& out) { CopyList(kListDCIM, out); }
void CDataPointManager::GetMitsublishPLCPointList(std::vector<DataPointEntry>& out) {
  CopyList(kListMitsublishPLC, out);
}
void CDataPointManager::GetMQTTEquipmentPointList(std::vector<DataPointEntry>& out) {
  CopyList(kListMQTTEquipment, out);
}

int CDataPointManager::GetOPCPointCount() { return ListSize(kListOpc); }
int CDataPointManager::GetModbusPointCount() { return ListSize(kListModbus); }
int CDataPointManager::GetCO3PPointCount() { return ListSize(kListCO3P); }
int CDataPointManager::GetFCbusPointCount() { return ListSize(kListFCBus); }
int CDataPointManager::GetBacnetPointCount() { return ListSize(kListBacnet); }
int CDataPointManager::GetProtocal104PointCount() { return ListSize(kListProtocol104); }
int CDataPointManager::GetMySQLPointCount() { return ListSize(kListMysql); }
int CDataPointManager::GetWebPointCount() { return ListSize(kListWeb); }
int CDataPointManager::GetSqlServerPointCount() { return ListSize(kListSqlServer); }
int CDataPointManager::GetSqlitePointCount() { return ListSize(kListSqlite); }
int CDataPointManager::GetSiemensPointCount() { return ListSize(kListSiemens); }
int CDataPointManager::GetMemoryPointCount() { return ListSize(kListMemory); }

int CDataPointManager::GetPointCountOfKind(PointSourceType kind) {
  const int list = ListOfKind(kind);
  if (list == kNoList) {
    ParsePointlist();
    return 0;
  }
  return ListSize(static_cast<KindList>(list));
}

const CDataPointManager::Record* CDataPointManager::FindRecord(const std::wstring& name) const {
  const std::string_view stored = StoredName(name);
  return m_nameMap.Find(NameKey::Hash(stored), [stored](const CompactPoint& point) { return point.Name() == stored; });
}

DataPointEntry CDataPointManager::GetEntry(const std::wstring& name) const {
  Project::Tools::ScopedLock guard(m_lock);
  const Record* record = FindRecord(name);
  return record ? (*record)->Expand() : DataPointEntry();
}

PointSourceType CDataPointManager::GetPointKind(const std::wstring& name) const {
  Project::Tools::ScopedLock guard(m_lock);
  const Record* record = FindRecord(name);
  return record ? (*record)->Kind() : DecodePointSourceType(std::wstring());
}

POINT_STORE_CYCLE CDataPointManager::GetPointSavePeriod(const std::wstring& name) const {
  Project::Tools::ScopedLock guard(m_lock);
  const Record* record = FindRecord(name);
  return record ? (*record)->StoreCycle() : STORE_CYCLE_NONE;
}

POINT_STORE_CYCLE CDataPointManager::GetPointSavePeriod(const std::string& name) const {
  return GetPointSavePeriod(AnsiToWide(name));
}

POINT_STORE_CYCLE CDataPointManager::GetMinCycle() const {
  Project::Tools::ScopedLock guard(m_lock);
  return m_minCycle;
}

void CDataPointManager::SetOPClientIndex(const std::wstring& name, int index) {
  Project::Tools::ScopedLock guard(m_lock);
  const Record* record = FindRecord(name);
  if (!record) return;
  // The record is shared with the lists, which keep their index.
  SetNameRecord((*record)->WithOpcClientIndex(index));
}

void CDataPointManager::AddVPoint(std::wstring name) {
  DataPointEntry point;
  point.name = std::move(name);
  point.sourceType = kVirtualSourceType;
  point.storeCycle = STORE_CYCLE_1MIN;
  Record record = CompactPoint::Make(point);
  Project::Tools::ScopedLock guard(m_lock);
  SetNameRecord(record);
  m_pointRecords.push_back(std::move(record));
  m_pointListCurrent = false;
}

void CDataPointManager::ErasePoints(std::string_view name) {
  size_t kept = 0;
  for (size_t i = 0; i < m_pointRecords.size(); ++i) {
    if (m_pointRecords[i]->Name() == name) continue;
    if (kept != i) m_pointRecords[kept] = std::move(m_pointRecords[i]);
    ++kept;
  }
  if (kept != m_pointRecords.size()) m_pointListCurrent = false;
  m_pointRecords.resize(kept);
}

void CDataPointManager::SetNameRecord(const Record& record) {
  const CompactPoint* const point = record.get();
  const std::string_view name = point->Name();
  const uint32_t hash = NameKey::Hash(name);
  // The record itself, when filed already, is found without comparing names.
  const Record* found = m_nameMap.Find(
      hash, [point, name](const CompactPoint& other) { return &other == point || other.Name() == name; });
  if (!found) {
    m_nameMap.InsertAbsent(hash, record);
  } else if (found->get() != point) {
    m_nameMap.Replace(found, record);
  }
}

void CDataPointManager::RemoveVPoint(std::wstring name) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string_view stored = StoredName(name);
  ErasePoints(stored);
  const Record* found =
      m_nameMap.Find(NameKey::Hash(stored), [stored](const CompactPoint& point) { return point.Name() == stored; });
  if (found) m_nameMap.Erase(found);
}

void CDataPointManager::SetAllPointTypeAsVirtual() {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string_view virtualType = "vpoint";
  for (Record& record : m_pointRecords) {
    if (record->Text(CompactPoint::kSourceType) == virtualType) continue;
    Record changed = record->WithText(CompactPoint::kSourceType, kVirtualSourceType);
    // The name check keeps the new record, so that the old one is freed.
    const CompactPoint* old = record.get();
    const Record* known =
        m_lowerNames.Find(LowerNameKey::Hash(*old), [old](const CompactPoint& point) { return &point == old; });
    if (known) m_lowerNames.Replace(known, changed);
    record = std::move(changed);
  }
  m_pointListCurrent = false;
  m_parsed = false;
  ParsePointlistLocked();
}

void CDataPointManager::ReleasePointList() {
  // Swapped out rather than cleared, so that the memory of a large table is given back.
  const size_t released = m_pointRecords.size();
  std::vector<DataPointEntry>().swap(m_pointList);
  std::vector<Record>().swap(m_pointRecords);
  m_pointListCurrent = true;
  // The texts of a large list leave whole pages free amid the heap; the allocator keeps them
  // resident unless asked to hand them back.
  if (released >= kTrimAfterPoints) malloc_trim(0);
}

void CDataPointManager::Clear() {
  Project::Tools::ScopedLock guard(m_lock);
  m_lowerNames.Clear();
  m_attributes.Clear();
  m_nameMap.Clear();
  ReleasePointList();
  for (auto& list : m_kindLists) std::vector<Record>().swap(list);
  // A reloaded table is sorted again by its first getter.
  m_parsed = false;
}

void CDataPointManager::ClearOPCList() {
  Project::Tools::ScopedLock guard(m_lock);
  std::vector<Record>().swap(m_kindLists[kListOpc]);
}

void CDataPointManager::ClearAllPointListExceptOPC() {
  Project::Tools::ScopedLock guard(m_lock);
  ReleasePointList();
  for (int list = kListOpc + 1; list < kBuiltInListCount; ++list) std::vector<Record>().swap(m_kindLists[list]);
}

void CDataPointManager::ClearAllPoint() {
  Project::Tools::ScopedLock guard(m_lock);
  ReleasePointList();
}

void CDataPointManager::OutDuplicateEntry(const std::wstring& line) {
  if (m_errorLogPath.empty()) return;
  // The log keeps the line ends of a Windows text file.
  std::wstring text;
  text.reserve(line.size() + 2);
  for (wchar_t c : line) {
    if (c == L'\n') text += L'\r';
    text += c;
  }
  platform::files::AppendLineCp936(platform::text::WideToUtf8(m_errorLogPath), text);
}
