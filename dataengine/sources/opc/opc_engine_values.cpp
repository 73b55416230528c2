// Values between the OPC items and the engine's points: item values taken into the points, the
// value set with the status point, and output values written by the item's type.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include "common/db/common_db_access.h"
#include "common/point/value_text.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/opc_engine.h"
#include "platform/text/text.h"

using platform::text::FormatW;
using platform::text::WideToDouble;
using platform::text::WideToInt;
using Project::Tools::ScopedLock;

namespace {
// Below 2^63 with room to spare: a value that converts to int64_t without undefined behaviour.
constexpr double kBitWordLimit = 9.0e18;
// The longest text of std::to_chars in general form with a precision up to kMaxFastDigits.
constexpr int kMaxFastDigits = 100;
constexpr size_t kNumberTextBytes = 128;
// The precision of the first pass of DoubleToWString, which finds the integer digits.
constexpr int kIntegerPassDigits = 16;

// Appends (name, DoubleToWString(decimals, value)): the same text, formatted on the stack.
void AppendNumberText(OPCValueSet& values, const std::wstring& name, int decimals, double value) {
  char first[kNumberTextBytes];
  const auto pass = std::to_chars(first, first + sizeof first, value, std::chars_format::general, kIntegerPassDigits);
  if (pass.ec == std::errc()) {
    const char* passEnd = pass.ptr;
    const char* point = std::find(static_cast<const char*>(first), passEnd, '.');
    const int digits = point != passEnd ? static_cast<int>(point - first) + decimals : static_cast<int>(passEnd - first);
    if (digits >= 0 && digits <= kMaxFastDigits) {
      char text[kNumberTextBytes];
      const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits);
      if (result.ec == std::errc()) {
        values.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                            std::forward_as_tuple(static_cast<const char*>(text), static_cast<const char*>(result.ptr)));
        return;
      }
    }
  }
  values.emplace_back(name, DoubleToWString(decimals, value));
}

}  // namespace

int GetBitOfValue(double value, int n) {
  if (n < 1 || n > 16) return 0;
  // The word is read as a float, as the item delivered it; NaN or a float beyond int64_t is no word.
  const float word32 = static_cast<float>(value);
  if (!(std::fabs(static_cast<double>(word32)) < kBitWordLimit)) return -1;
  const auto word = static_cast<uint16_t>(static_cast<int64_t>(word32) & 0xFFFF);
  return (word >> (n - 1)) & 1;
}

double SetBitOfValue(int n, double word, double bit) {
  if (!(std::fabs(word) < kBitWordLimit) || !(std::fabs(bit) < kBitWordLimit)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (n < 1 || n > 16) return word;
  const auto w = static_cast<uint32_t>(static_cast<int64_t>(word) & 0xFFFF);
  const auto b = static_cast<uint32_t>(static_cast<int64_t>(bit) & 0xFFFF);
  const uint32_t mask = 1u << (n - 1);
  return static_cast<double>(((w & ~mask) | (b << (n - 1))) & 0xFFFF);
}

bool COPCEngine::UpdatePointsFromItems() {
  // The flag first: while it is clear the keeper may be putting a new connection in place.
  if (!m_connected || !m_connection) return false;
  if (MinutesSince(m_lastReconnect) < m_reconnectIgnoreMin) return true;
  const bool dataChange = m_settings.async20Mode == 1;
  // The items are looked up again only when the connection's items changed.
  const uint64_t version = m_connection->ItemsVersion();
  if (version != m_pointItemsVersion || m_pointItems.size() != m_points.size()) {
    m_pointItems.resize(m_points.size());
    for (std::size_t i = 0; i < m_points.size(); ++i) m_pointItems[i] = m_connection->FindItem(m_points[i].param1);
    m_pointItemsVersion = version;
  }
  std::wstring text;
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    DataPointEntry& point = m_points[i];
    CKItem* item = m_pointItems[i];
    if (!item) continue;
    const CKItem::ValueState state = item->ReadValueState();
    if (dataChange && state.fresh) MarkGoodRead(i);
    if (!state.added) continue;
    // Text points keep their text; numbers are taken without it.
    const bool textPoint = m_valueTypes[i] == VT_BSTR;
    double read = state.number;
    if (textPoint || !state.hasNumber) {
      item->GetValueText(text);
      if (state.type != VT_BSTR && text.empty()) continue;
      read = WideToDouble(text);
    }
    const double v = point.ConvertValue(true, read);
    const int bit = m_bits[i];
    if (bit > 0) {
      const int one = GetBitOfValue(v, bit);
      if (one < 0) continue;  // no word: the point keeps its value and its cached word
      m_wordCache[point.name] = v;
      point.value = one;
    } else {
      point.value = v;
    }
    // The value set formats numbers itself; only text points keep their text.
    if (textPoint) point.valueText = text;
  }
  return true;
}

void COPCEngine::FillValueSet(OPCValueSet& values) {
  if (!m_connected) return;
  if (MinutesSince(m_lastReconnect) >= m_reconnectIgnoreMin) {
    values.reserve(values.size() + m_points.size() + 1);
    for (std::size_t i = 0; i < m_points.size(); ++i) {
      const DataPointEntry& point = m_points[i];
      if (m_missCounts[i] >= 10) continue;
      if (m_valueTypes[i] == VT_BSTR) {
        values.emplace_back(point.name, point.valueText);
      } else if (m_bits[i] > 0) {
        values.emplace_back(point.name, std::fabs(point.value) >= 0.5 ? L"1" : L"0");
      } else {
        AppendNumberText(values, point.name, m_settings.precision, point.value);
      }
    }
  }
  if (m_points.empty()) return;
  const std::wstring name = FormatW(L"%ls%d", L"time_update_opc", m_index.load());
  platform::time::SystemTime t{};
  platform::time::OleDateTime(m_lastData.load()).GetAsSystemTime(t);
  const std::wstring stamp =
      FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  values.emplace_back(name, stamp);
  if (m_settingsAccess && m_settingsAccess->IsConnected()) m_settingsAccess->WriteUnit01(name, stamp);
}

bool COPCEngine::SetValue(const std::wstring& pointName, double value) {
  // Not connected: refused without waiting for the keeper, which may hold the lock while it connects.
  if (!m_connected) return false;
  ScopedLock guard(m_lock);
  if (!m_connected || !m_connection) return false;
  for (const DataPointEntry& point : m_points) {
    if (point.name != pointName) continue;
    double x = point.ConvertValue(false, value);
    const int bit = WideToInt(point.param7);
    if (bit > 0) {
      const auto cached = m_wordCache.find(pointName);
      x = SetBitOfValue(bit, cached == m_wordCache.end() ? 0.0 : cached->second, x);
      if (std::isnan(x)) return false;  // no word to set the bit in, or no bit value
    }
    switch (m_connection->GetItemDataType(pointName)) {
      case VT_I2:
      case VT_I4:
        // Out of range (or not a number): no write rather than an undefined conversion.
        if (!(std::fabs(x) < 2147483648.0)) return false;
        return m_connection->WritePointValue(static_cast<int32_t>(std::trunc(x)), pointName);
      case VT_BOOL:
        return m_connection->WritePointValue(std::fabs(x) >= 1e-10, pointName);
      default:
        return m_connection->WritePointValue(x, pointName);
    }
  }
  return false;
}

bool COPCEngine::SetValue(const std::wstring& pointName, const std::wstring& value) {
  return SetValue(pointName, WideToDouble(value));
}
