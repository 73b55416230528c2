#include "common/point/memory_link.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/text/text.h"

namespace {

constexpr wchar_t kVirtualSourceType[] = L"vpoint";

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

CMemoryLink::MemoryPointEntry::MemoryPointEntry(PointRecord point, CZAFTDataLinkManager* manager)
    : m_point(std::move(point)), m_manager(manager) {}

void CMemoryLink::MemoryPointEntry::SetDouble(double value) {
  std::wstring text = platform::text::FormatW(L"%lf", value);
  Project::Tools::ScopedLock guard(m_lock);
  m_valueText = std::move(text);
}

void CMemoryLink::MemoryPointEntry::SetInt(int value) {
  std::wstring text = std::to_wstring(value);
  Project::Tools::ScopedLock guard(m_lock);
  m_valueText = std::move(text);
}

void CMemoryLink::MemoryPointEntry::SetBool(bool value) {
  Project::Tools::ScopedLock guard(m_lock);
  m_valueText = value ? L"1" : L"0";
}

void CMemoryLink::MemoryPointEntry::SetText(const std::wstring& text) {
  Project::Tools::ScopedLock guard(m_lock);
  m_valueText = text;
}

bool CMemoryLink::MemoryPointEntry::GetDouble(double& value) const {
  Project::Tools::ScopedLock guard(m_lock);
  value = platform::text::WideToDouble(m_valueText);
  return true;
}

bool CMemoryLink::MemoryPointEntry::GetInt(int& value) const {
  Project::Tools::ScopedLock guard(m_lock);
  value = TruncateToInt(platform::text::WideToDouble(m_valueText));
  return true;
}

bool CMemoryLink::MemoryPointEntry::GetBool(bool& value) const {
  Project::Tools::ScopedLock guard(m_lock);
  value = TruncateToInt(platform::text::WideToDouble(m_valueText)) == 1;
  return true;
}

std::wstring CMemoryLink::MemoryPointEntry::GetText() const {
  Project::Tools::ScopedLock guard(m_lock);
  return m_valueText;
}

void CMemoryLink::MemoryPointEntry::CopyText(std::wstring& out) const {
  Project::Tools::ScopedLock guard(m_lock);
  out.assign(m_valueText);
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
  for (const DataPointEntry& point : points) records.push_back(std::make_shared<const DataPointEntry>(point));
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
  for (const PointRecord& point : m_points) points.push_back(*point);
  return points;
}

CMemoryLink::CellSlot& CMemoryLink::SlotFor(const PointRecord& record) {
  auto [slot, inserted] = m_cells.try_emplace(std::wstring_view(record->name));
  if (inserted) slot->second.record = record;
  return slot->second;
}

bool CMemoryLink::Init() {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const PointRecord& record : m_points) {
    const DataPointEntry& point = *record;
    auto cell = std::make_unique<MemoryPointEntry>(record, m_manager);
    const int type = point.GetMemoryValueType();
    const std::wstring& initial = point.param1;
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
    CellSlot& slot = SlotFor(record);
    slot.type = type;
    slot.cell = std::move(cell);
  }
  // Done once the map is complete: a later point of a name has replaced an earlier one's cell.
  RelinkListCells();
  return true;
}

CMemoryLink::MemoryPointEntry* CMemoryLink::FindCell(const std::wstring& pointName) const {
  const auto found = m_cells.find(std::wstring_view(pointName));
  return found == m_cells.end() ? nullptr : found->second.cell.get();
}

int CMemoryLink::FindType(const std::wstring& pointName) const {
  const auto found = m_cells.find(std::wstring_view(pointName));
  return found == m_cells.end() ? static_cast<int>(VT_NULL) : found->second.type;
}

void CMemoryLink::RelinkListCells() {
  m_listVersion = NextListVersion();
  m_listCells.resize(m_points.size());
  for (size_t i = 0; i < m_points.size(); ++i) m_listCells[i] = FindCell(m_points[i]->name);
}

void CMemoryLink::LinkListCells(const std::wstring& pointName, MemoryPointEntry* cell) {
  m_listVersion = NextListVersion();
  for (size_t i = 0; i < m_points.size(); ++i) {
    if (m_points[i]->name == pointName) m_listCells[i] = cell;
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
  size_t count = 0;
  for (const MemoryPointEntry* cell : m_listCells) {
    if (cell == nullptr) continue;
    if (count == values.size()) values.emplace_back();
    auto& [name, text] = values[count];
    if (!sameNames || count >= held) name.assign(cell->GetPointName());
    ++count;
    cell->CopyText(text);
  }
  values.resize(count);
  listVersion = m_listVersion;
}

bool CMemoryLink::SetValue(const std::wstring& pointName, const std::wstring& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  MemoryPointEntry* cell = FindCell(pointName);
  if (!cell) return false;
  // The store lock keeps the comparison and the write together against other writers.
  if (cell->GetText() == value) return false;
  cell->SetText(value);
  return true;
}

void CMemoryLink::GetBoolValue(const std::wstring& pointName, bool& flag) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const MemoryPointEntry* cell = FindCell(pointName);
  if (!cell) return;
  const int type = FindType(pointName);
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
  MemoryPointEntry* cell = FindCell(pointName);
  if (!cell) return true;
  const int type = FindType(pointName);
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
  return FindType(pointName);
}

bool CMemoryLink::GetValueText(const std::wstring& pointName, std::wstring& value) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const MemoryPointEntry* cell = FindCell(pointName);
  if (!cell) return false;
  value = cell->GetText();
  return true;
}

void CMemoryLink::AddPoint(const std::wstring& pointName) {
  auto point = std::make_shared<DataPointEntry>();
  point->name = pointName;
  point->sourceType = kVirtualSourceType;
  point->storeCycle = STORE_CYCLE_1MIN;
  PointRecord record = std::move(point);
  auto cell = std::make_unique<MemoryPointEntry>(record, m_manager);
  MemoryPointEntry* const added = cell.get();
  std::lock_guard<std::mutex> guard(m_lock);
  // Earlier points of the list can hold the name only when it is known already or when some
  // listed point has no cell; then they read the new cell from now on, as a look-up by name would.
  const bool known = m_cells.count(std::wstring_view(pointName)) > 0;
  if (known || std::find(m_listCells.begin(), m_listCells.end(), nullptr) != m_listCells.end()) {
    LinkListCells(pointName, added);
  }
  CellSlot& slot = SlotFor(record);
  slot.cell = std::move(cell);
  // Added points hold whatever text an operator or strategy writes.
  slot.type = VT_BSTR;
  m_points.push_back(std::move(record));
  m_listCells.push_back(added);
  m_listVersion = NextListVersion();
}

void CMemoryLink::RemovePoint(const std::wstring& pointName) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The list and its cells are compacted in step, keeping the order of what stays.
  size_t kept = 0;
  for (size_t i = 0; i < m_points.size(); ++i) {
    if (m_points[i]->name == pointName) continue;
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
  const auto found = m_cells.find(std::wstring_view(pointName));
  if (found != m_cells.end()) found->second.cell.reset();
}

bool CMemoryLink::Exit() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::fill(m_listCells.begin(), m_listCells.end(), nullptr);
  m_listVersion = NextListVersion();
  for (auto& entry : m_cells) entry.second.cell.reset();
  return true;
}
