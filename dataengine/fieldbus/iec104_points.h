#pragma once
// The point list of an IEC 104 master: the look-up of a received object by its group (param3) and
// information object address (param4), the scale divisor (param6), and the value set. Not locked:
// the master holds its value lock around every call.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/transport/com_base.h"
#include "dataengine/fieldbus/iec104_codec.h"
#include "platform/time/system_time.h"

class Iec104PointTable {
 public:
  // The group of measured values: type 13 always looks up with it.
  static constexpr int kMeasuredGroup = 6;
  static constexpr const wchar_t* kTimePointName = L"time_update_m104";

  void Assign(const std::vector<DataPointEntry>& points);
  bool Empty() const { return m_points.empty(); }
  std::vector<DataPointEntry>& Points() { return m_points; }

  // The first point whose param3 reads as group and whose param4 reads as address; null when none.
  DataPointEntry* Find(int group, int address);
  // The scale divisor of a point: the text read as a decimal number, 1.0 when empty.
  static double GetMultiple(const std::wstring& text);

  // Stores each value (divided by its point's divisor) in the point of its address (the low 16
  // bits) in group 6; objects of no point are passed over. Returns the number stored.
  int Store(const std::vector<iec104::MeasuredValue>& values);

  // The points are no longer reported until each has a new value (a lost link).
  void ForgetValues() { m_hasValue.assign(m_points.size(), 0); }

  // One pair per point that has had a value (2 decimals), in list order, then the time point with
  // lastReply when there are points.
  void AppendValues(DriverValueSet& values, const SystemTime& lastReply) const;

 private:
  std::vector<DataPointEntry> m_points;
  std::vector<char> m_hasValue;
  std::unordered_map<int, std::size_t> m_measured;  // address -> first point of group 6
};
