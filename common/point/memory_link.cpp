#include "common/point/memory_link.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/text/text.h"

namespace {

constexpr wchar_t kVirtualSourceType[] = L"vpoint";

// A name in the stored form of the records, in a buffer of the calling thread.
std::string_view StoredName(const std::wstring& name) {
  thread_local std::string s_stored;
  compact_text::EncodeInto(name, s_stored);
  return s_stored;
}

// Whether a stored text and a wide text are the same text.
bool SameText(std::string_view stored, std::wstring_view wide) {
  // A byte of plain ASCII (whatever the sign of char): one character of its own.
  const auto plain = [&](size_t i) {
    const auto byte = static_cast<unsigned char>(stored[i]);
    return byte != 0 && byte < 0x80;
  };
  if (stored.size() == wide.size()) {
    size_t i = 0;
    while (i < stored.size() && plain(i) && static_cast<wchar_t>(stored[i]) == wide[i]) ++i;
    if (i == stored.size()) return true;
    // A difference in plain ASCII is a difference.
    if (plain(i) && static_cast<uint32_t>(wide[i]) < 0x80) return false;
  }
  thread_local std::string s_other;
  compact_text::EncodeInto(wide, s_other);
  return s_other == stored;
}

// The number read from a value text, truncated towards zero into the int range.
int TruncateToInt(double number) {
  if (std::isnan(number)) return 0;
  const double truncated = std::trunc(number);
  if (truncated >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (truncated <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(truncated);
}

bool IsIntegerType(int type) { return type == VT_I2 || type == VT_I4 || type == VT_INT; }

// List versions are unique in the process, so that a value set refreshed from one store is never
// taken as current by another.
uint64_t NextListVersion() {
  static std::atomic<uint64_t> s_versions{0};
  return ++s_versions;
}

}  // namespace

// ---- value cell

CMemoryLink::MemoryPointEntry::MemoryPointEntry(PointRecord point) : m_point(std::move(point)) {}

void CMemoryLink::MemoryPointEntry::SetDouble(double value) {
  std::string text = platform::text::Format("%lf", value);
  std::lock_guard<CellLock> guard(m_lock);
  m_valueText = std::move(text);
  CountChange();
}

void CMemoryLink::MemoryPointEntry::SetInt(int value) {
  std::string text = std::to_string(value);
  std::lock_guard<CellLock> guard(m_lock);
  m_valueText = std::move(text);
  CountChange();
}

void CMemoryLink::MemoryPointEntry::SetBool(bool value) {
  std::lock_guard<CellLock> guard(m_lock);
  m_valueText.assign(1, value ? '1' : '0');
  CountChange();
}

void CMemoryLink::MemoryPointEntry::SetText(const std::wstring& text) {
  std::lock_guard<CellLock> guard(m_lock);
  compact_text::EncodeInto(text, m_valueText);
  CountChange();
}

bool CMemoryLink::MemoryPointEntry::GetDouble(double& value) const {
  std::lock_guard<CellLock> guard(m_lock);
  value = platform::text::NarrowToDouble(m_valueText);
  return true;
}

bool CMemoryLink::MemoryPointEntry::GetInt(int& value) const {
  std::lock_guard<CellLock> guard(m_lock);
  value = TruncateToInt(platform::text::NarrowToDouble(m_valueText));
  return true;
}

bool CMemoryLink::MemoryPointEntry::GetBool(bool& value) const {
  std::lock_guard<CellLock> guard(m_lock);
  value = TruncateToInt(platform::text::NarrowToDouble(m_valueText)) == 1;
  return true;
}

std::wstring CMemoryLink::MemoryPointEntry::GetText() const {
  std::wstring text;
  CopyText(text);
  return text;
}

void CMemoryLink::MemoryPointEntry::CopyText(std::wstring& out) const {
  std::lock_guard<CellLock> guard(m_lock);
  compact_text::DecodeInto(m_valueText, out);
}

uint32_t CMemoryLink::MemoryPointEntry::CopyTextCounted(std::wstring& out) const {
  std::lock_guard<CellLock> guard(m_lock);
  compact_text::DecodeInto(m_valueText, out);
  return m_changes.load(std::memory_order_relaxed);
}

bool CMemoryLink::MemoryPointEntry::HoldsText(const std::wstring& text) const {
  std::lock_guard<CellLock> guard(m_lock);
  return SameText(m_valueText, text);
}

// ---- store

CMemoryLink::CMemoryLink(CZAFTDataLinkManager* manager) : m_listVersion(NextListVersion()), m_manager(manager) {}

CMemoryLink::~CMemoryLink() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_listCells.clear();
  m_cells.clear();
  m_points.clear();
}

void CMemoryLink::SetPointList(const std::vector<DataPointEntry>& points) {
  std::vector<PointRecord> records;
  records.reserve(points.size());
  for (const DataPointEntry& point : points) records.push_back(CompactPoint::Make(point));
  SetPointRecords(std::move(records));
}

void CMemoryLink::SetPointRecords(std::vector<PointRecord> points) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_points = std::move(points);
  RelinkListCells();
}

std::vector<DataPointEntry> CMemoryLink::GetPointList() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<DataPointEntry> points;
  points.reserve(m_points.size());
  for (const PointRecord& point : m_points) points.push_back(point->Expand());
  return points;
}

const CMemoryLink::CellSlot& CMemoryLink::SlotFor(const PointRecord& record) {
  const auto found = m_cells.find(record->Name());
  return found != m_cells.end() ? *found : *m_cells.emplace(record).first;
}

bool CMemoryLink::Init() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_cells.reserve(m_cells.size() + m_points.size());
  // The value type is read from param2 as an entry reads it.
  DataPointEntry typeProbe;
  std::wstring initial;
  for (const PointRecord& record : m_points) {
    // A later point of a name replaces the cell of an earlier one.
    const CellSlot& slot = SlotFor(record);
    MemoryPointEntry* cell = &slot.cell.emplace(record);
    compact_text::DecodeInto(record->Text(CompactPoint::kParam2), typeProbe.param2);
    const int type = typeProbe.GetMemoryValueType();
    compact_text::DecodeInto(record->Text(CompactPoint::kParam1), initial);
    if (!initial.empty()) {
      const double number = platform::text::WideToDouble(initial);
      if (IsIntegerType(type)) {
        cell->SetInt(TruncateToInt(number));
      } else if (type == VT_R4) {
        cell->SetDouble(number);
      } else if (type == VT_BSTR) {
        cell->SetText(initial);
      } else if (type == VT_BOOL) {
        cell->SetBool(number != 0.0);
      }
    }
    slot.type = type;
  }
  // Done once the map is complete: a later point of a name has replaced an earlier one's cell.
  RelinkListCells();
  return true;
}

const CMemoryLink::CellSlot* CMemoryLink::FindSlot(const std::wstring& pointName) const {
  const auto found = m_cells.find(StoredName(pointName));
  return found == m_cells.end() ? nullptr : &*found;
}

CMemoryLink::MemoryPointEntry* CMemoryLink::FindCell(std::string_view storedName) const {
  const auto found = m_cells.find(storedName);
  return found == m_cells.end() || !found->cell ? nullptr : &*found->cell;
}

void CMemoryLink::RelinkListCells() {
  m_listVersion = NextListVersion();
  m_listCells.resize(m_points.size());
  for (size_t i = 0; i < m_points.size(); ++i) m_listCells[i] = FindCell(m_points[i]->Name());
}

void CMemoryLink::LinkListCells(std::string_view storedName, MemoryPointEntry* cell) {
  m_listVersion = NextListVersion();
  for (size_t i = 0; i < m_points.size(); ++i) {
    if (m_points[i]->Name() == storedName) m_listCells[i] = cell;
  }
}

void CMemoryLink::GetValueSets(ValueSet& values) const {
  std::lock_guard<std::mutex> guard(m_lock);
  // The caller keeps its value set from cycle to cycle: once large enough, nothing is reallocated.
  const size_t needed = values.size() + m_listCells.size();
  if (values.capacity() < needed) values.reserve(std::max(needed, 2 * values.capacity()));
  // A cell holds the point's name, so the walk touches the cells only. Each text is copied once,
  // under the cell's lock, and moved into the pair.
  for (const MemoryPointEntry* cell : m_listCells) {
    if (cell != nullptr) values.emplace_back(cell->GetPointName(), cell->GetText());
  }
}

void CMemoryLink::RefreshValueSets(ValueSet& values, uint64_t& listVersion) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const bool sameNames = listVersion == m_listVersion;
  const size_t held = values.size();
  // Room for exactly the listed points: the set lives as long as the store.
  if (values.capacity() < m_listCells.size()) values.reserve(m_listCells.size());
  size_t count = 0;
  for (const MemoryPointEntry* cell : m_listCells) {
    if (cell == nullptr) continue;
    if (count == values.size()) values.emplace_back();
    auto& [name, text] = values[count];
    if (!sameNames || count >= held) compact_text::DecodeInto(cell->GetStoredName(), name);
    ++count;
    cell->CopyText(text);
  }
  values.resize(count);
  listVersion = m_listVersion;
}

bool CMemoryLink::SetValue(const std::wstring& pointName, const std::wstring& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  MemoryPointEntry* cell = FindCell(StoredName(pointName));
  if (!cell) return false;
  // The store lock keeps the comparison and the write together against other writers.
  if (cell->HoldsText(value)) return false;
  cell->SetText(value);
  return true;
}

void CMemoryLink::GetBoolValue(const std::wstring& pointName, bool& flag) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const CellSlot* slot = FindSlot(pointName);
  if (!slot || !slot->cell) return;
  const MemoryPointEntry* cell = &*slot->cell;
  const int type = slot->type;
  if (IsIntegerType(type)) {
    int number = 0;
    cell->GetInt(number);
    flag = number != 0;
  } else if (type == VT_R4) {
    double number = 0.0;
    cell->GetDouble(number);
    flag = number != 0.0;
  } else if (type == VT_BOOL) {
    cell->GetBool(flag);
  }
}

bool CMemoryLink::SetValueOn(const std::wstring& pointName) {
  std::lock_guard<std::mutex> guard(m_lock);
  const CellSlot* slot = FindSlot(pointName);
  if (!slot || !slot->cell) return true;
  MemoryPointEntry* cell = &*slot->cell;
  const int type = slot->type;
  if (IsIntegerType(type)) {
    cell->SetInt(1);
  } else if (type == VT_R4) {
    cell->SetDouble(1.0);
  } else if (type == VT_BOOL) {
    cell->SetBool(true);
  }
  return true;
}

int CMemoryLink::GetValueType(const std::wstring& pointName) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const CellSlot* slot = FindSlot(pointName);
  return slot ? slot->type : static_cast<int>(VT_NULL);
}

bool CMemoryLink::GetValueText(const std::wstring& pointName, std::wstring& value) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const MemoryPointEntry* cell = FindCell(StoredName(pointName));
  if (!cell) return false;
  cell->CopyText(value);
  return true;
}

void CMemoryLink::AddPoint(const std::wstring& pointName) {
  DataPointEntry point;
  point.name = pointName;
  point.sourceType = kVirtualSourceType;
  point.storeCycle = STORE_CYCLE_1MIN;
  PointRecord record = CompactPoint::Make(point);
  std::lock_guard<std::mutex> guard(m_lock);
  const bool known = m_cells.find(record->Name()) != m_cells.end();
  const CellSlot& slot = SlotFor(record);
  // A cell the name had is replaced in place.
  MemoryPointEntry* const added = &slot.cell.emplace(record);
  // Added points hold whatever text an operator or strategy writes.
  slot.type = VT_BSTR;
  // Earlier points of the list can hold the name only when it is known already or when some
  // listed point has no cell; then they read the new cell from now on, as a look-up by name would.
  if (known || std::find(m_listCells.begin(), m_listCells.end(), nullptr) != m_listCells.end()) {
    LinkListCells(record->Name(), added);
  }
  m_points.push_back(std::move(record));
  m_listCells.push_back(added);
  m_listVersion = NextListVersion();
}

void CMemoryLink::RemovePoint(const std::wstring& pointName) {
  std::lock_guard<std::mutex> guard(m_lock);
  const std::string_view stored = StoredName(pointName);
  // The list and its cells are compacted in step, keeping the order of what stays.
  size_t kept = 0;
  for (size_t i = 0; i < m_points.size(); ++i) {
    if (m_points[i]->Name() == stored) continue;
    if (kept != i) {
      m_points[kept] = std::move(m_points[i]);
      m_listCells[kept] = m_listCells[i];
    }
    ++kept;
  }
  if (kept == m_points.size()) return;
  m_points.resize(kept);
  m_listCells.resize(kept);
  m_listVersion = NextListVersion();
  // The type stays known; it is never consulted without a cell.
  const auto found = m_cells.find(stored);
  if (found != m_cells.end()) found->cell.reset();
}

bool CMemoryLink::Exit() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::fill(m_listCells.begin(), m_listCells.end(), nullptr);
  m_listVersion = NextListVersion();
  for (const CellSlot& slot : m_cells) slot.cell.reset();
  return true;
}
