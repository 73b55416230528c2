#include "dataengine/fieldbus/iec104_points.h"

#include <cwchar>

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"

namespace {

// A parameter read as a decimal integer, as _wtoi reads it; false for a text without a number.
bool ReadInt(const std::wstring& text, int& number) {
  const wchar_t* begin = text.c_str();
  wchar_t* end = nullptr;
  const long value = std::wcstol(begin, &end, 10);
  if (end == begin) return false;
  number = static_cast<int>(value);
  return true;
}

}  // namespace

void Iec104PointTable::Assign(const std::vector<DataPointEntry>& points) {
  m_points = points;
  m_hasValue.assign(m_points.size(), 0);
  m_measured.clear();
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    int group = 0;
    int address = 0;
    if (ReadInt(m_points[i].param3, group) && group == kMeasuredGroup && ReadInt(m_points[i].param4, address)) {
      m_measured.emplace(address, i);  // the first one wins
    }
  }
}

DataPointEntry* Iec104PointTable::Find(int group, int address) {
  if (group == kMeasuredGroup) {
    const auto found = m_measured.find(address);
    return found == m_measured.end() ? nullptr : &m_points[found->second];
  }
  for (DataPointEntry& point : m_points) {
    int pointGroup = 0;
    int pointAddress = 0;
    if (ReadInt(point.param3, pointGroup) && pointGroup == group && ReadInt(point.param4, pointAddress) &&
        pointAddress == address) {
      return &point;
    }
  }
  return nullptr;
}

double Iec104PointTable::GetMultiple(const std::wstring& text) {
  if (text.empty()) return 1.0;
  return std::wcstod(text.c_str(), nullptr);
}

int Iec104PointTable::Store(const std::vector<iec104::MeasuredValue>& values) {
  int stored = 0;
  for (const iec104::MeasuredValue& object : values) {
    DataPointEntry* point = Find(kMeasuredGroup, static_cast<int>(object.address & 0xFFFF));
    if (point == nullptr) continue;
    double value = object.value;
    const double divisor = GetMultiple(point->param6);
    // A divisor of 0 (or a text that reads as none) would turn every value into infinity.
    if (divisor != 0.0) value /= divisor;
    point->SetDoubleValue(value);
    m_hasValue[static_cast<std::size_t>(point - m_points.data())] = 1;
    ++stored;
  }
  return stored;
}

void Iec104PointTable::AppendValues(DriverValueSet& values, const SystemTime& lastReply) const {
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    if (m_hasValue[i]) values.emplace_back(m_points[i].name, DoubleToWString(2, m_points[i].value));
  }
  if (!m_points.empty()) values.emplace_back(kTimePointName, SystemTimeToWideText(lastReply));
}
