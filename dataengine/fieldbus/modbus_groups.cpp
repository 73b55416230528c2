/*
 * Expands configured points into one entry per register and merges those into the ranges that are
 * read with one request each. BuildModbusReadGroups does this in three steps, expansion, sorting
 * and merging, and the merge depends on the sorted order. The small functions before it parse
 * point parameters and map configured function codes to the ones used for reading. The group check
 * and the exception look-up then work on the finished groups, using the same mapping.
 */
#include "dataengine/fieldbus/modbus_groups.h"

#include <algorithm>

#include "platform/text/text.h"

namespace {

// Data type codes with their own expansion.
constexpr int kTypeBit = 2;
constexpr int kTypeUnsigned32Write = 11;
constexpr int kHighestFunction = 17;
constexpr double kRegisterSpace = 65536.0;

// Everything except the address text and pointEnd is taken over from the point, including its name
// and run-time fields.
DataPointEntry EntryAt(const DataPointEntry& point, int address, bool pointEnd) {
  DataPointEntry entry = point;
  entry.param2 = std::to_wstring(address);
  entry.pointEnd = pointEnd;
  return entry;
}

// Sort key of an entry: station, configured function, address.
struct EntryKey {
  int station;
  int function;
  int address;
  // Station and function come before the address so that registers which can share a request end
  // up next to each other.
  bool operator<(const EntryKey& other) const {
    if (station != other.station) return station < other.station;
    if (function != other.function) return function < other.function;
    return address < other.address;
  }
};

}  // namespace

int ModbusStation(const DataPointEntry& point) { return platform::text::WideToInt(point.param1); }
int ModbusAddress(const DataPointEntry& point) { return platform::text::WideToInt(point.param2); }
int ModbusConfiguredFunction(const DataPointEntry& point) { return platform::text::WideToInt(point.param3); }
int ModbusDataType(const DataPointEntry& point) { return platform::text::WideToInt(point.param6); }

int ModbusReadFunction(int configuredFunction) {
  switch (configuredFunction) {
    case 5:
    case 15:
      return 1;
    case 6:
    case 16:
    case 23:
      return 3;
    default:
      return configuredFunction;
  }
}

int ModbusServedFunction(int configuredFunction) { return configuredFunction == 23 ? 3 : configuredFunction; }

int ModbusEntryCount(const DataPointEntry& point) {
  const int type = ModbusDataType(point);
  if (type == kTypeBit) return 1;
  if (type == kTypeUnsigned32Write) return 2;
  // Clamped to the register space, so that a wild param7 cannot overflow the count.
  const double span = point.GetScaleFactor();
  // The comparison with 2.0 also sends NaN to 1, and the clamp is applied while the span is still
  // a double, so the cast gets at most 65536.
  return span >= 2.0 ? static_cast<int>(std::min(span, kRegisterSpace)) : 1;
}

bool IsModbusAddressValid(const DataPointEntry& point) {
  // Read as 64 bits so that an address too large for int is compared as it is. The whole span has
  // to fit: a two-register point is valid at 65535 but not at 65536.
  const int64_t address = platform::text::WideToInt64(point.param2);
  return address >= kModbusFirstAddress && address + ModbusEntryCount(point) - 1 <= kModbusLastAddress;
}

void BuildModbusReadGroups(const std::vector<DataPointEntry>& points, int spanLimit,
                           std::vector<DataPointEntry>& entries, std::vector<ModbusReadGroup>& groups) {
  entries.clear();
  for (const DataPointEntry& point : points) {
    const int type = ModbusDataType(point);
    if (type == kTypeBit) {
      // Bits of one register share its entry; texts compare as written.
      const bool known = std::any_of(entries.begin(), entries.end(), [&](const DataPointEntry& entry) {
        // An earlier entry of any type will do, so a bit may use the register of a number point
        // listed before it. Since texts are compared, "7" and "07" count as different registers.
        return entry.param1 == point.param1 && entry.param2 == point.param2;
      });
      if (!known) entries.push_back(point);
      continue;
    }
    const int address = ModbusAddress(point);
    if (type == kTypeUnsigned32Write) {
      // pointEnd is set on the second register only, so that a group cannot be closed between the
      // two halves of the value.
      entries.push_back(EntryAt(point, address, false));
      entries.push_back(EntryAt(point, address + 1, true));
      continue;
    }
    const int count = ModbusEntryCount(point);
    if (count < 2) {
      // A single-register point is taken unchanged, with its own param2 text and pointEnd flag.
      entries.push_back(point);
      continue;
    }
    for (int i = 0; i < count; ++i) entries.push_back(EntryAt(point, address + i, i == count - 1));
  }

  // A stable sort gives the exchange sort's order for different keys and keeps equal keys in list
  // order, which the first-match look-ups rely on.
  std::vector<std::pair<EntryKey, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The parameters are parsed once per entry here instead of in every comparison; the index
    // remembers where the entry stood before sorting.
    keys.push_back({{ModbusStation(entries[i]), ModbusConfiguredFunction(entries[i]), ModbusAddress(entries[i])}, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DataPointEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in keys, so no entry is moved twice. Afterwards keys[i] belongs to
  // entries[i], which the merge below relies on.
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);

  groups.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DataPointEntry& entry = entries[i];
    const EntryKey& key = keys[i].first;
    ModbusReadGroup candidate;
    candidate.name = entry.name;
    candidate.station = key.station;
    candidate.first = candidate.last = key.address;
    candidate.function = key.function;
    candidate.pointEnd = entry.pointEnd;
    // Searches from the back because a station and function may already have several groups
    // separated by gaps, and only the newest can be next to this address.
    auto group = std::find_if(groups.rbegin(), groups.rend(), [&](const ModbusReadGroup& g) {
      return g.station == candidate.station && g.function == candidate.function;
    });
    // With spanLimit 99, a group 1..100 is full, and register 101 opens a new one if a point ends
    // at 100. If a two-register point covers 100 and 101, register 101 still joins and the split
    // comes at 102.
    if (group == groups.rend() || candidate.first > group->last + 1 ||
        (group->last - group->first >= spanLimit && group->pointEnd)) {
      groups.push_back(std::move(candidate));
      continue;
    }
    // A second entry for the same register also lands here: last stays the same and pointEnd
    // becomes that of the later entry.
    if (candidate.first >= group->first && candidate.first >= group->last) {
      group->last = candidate.first;
      group->pointEnd = candidate.pointEnd;
    }
  }
}

bool IsModbusGroupValid(const ModbusReadGroup& group) {
  // The mapped code is tested, so a group configured with 23 passes as 3, while a function text
  // without digits gives 0 and is refused.
  const int function = ModbusReadFunction(group.function);
  return group.station >= 0 && group.last >= group.first && function >= 1 && function <= kHighestFunction;
}

std::size_t FindModbusExceptionGroup(const std::vector<ModbusReadGroup>& groups, int station, int function,
                                     int address) {
  // An exception to a write says nothing about the reads of the group.
  if (function < 1 || function > 4) return groups.size();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const ModbusReadGroup& group = groups[i];
    // The reply carries the function that was sent, so the group's configured code is mapped
    // first: a reply for 3 matches groups configured with 3, 6, 16 or 23. If several fit, the
    // first in the list wins.
    if (group.station == station && ModbusReadFunction(group.function) == function && address >= group.first &&
        address <= group.last) {
      return i;
    }
  }
  return groups.size();
}

std::string FormatModbusFrameText(const unsigned char* data, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    // The upper half of the byte comes first, so 0x3F becomes "3F ".
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
    text += ' ';
  }
  return text;
}
