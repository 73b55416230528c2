#pragma once
// Read access to the S7 driver's point tables for the tests.
#include <vector>

#include "dataengine/fieldbus/s7/s7_udp_ctrl.h"

struct S7UDPCtrlInspector {
  struct Row {
    int type, db, byte, bit, area;
    bool operator==(const Row&) const = default;
  };
  static std::vector<Row> Rows(const CS7UDPCtrl& c) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < c.m_types.size(); ++i) {
      rows.push_back({c.m_types[i], c.m_dbNumbers[i], c.m_byteOffsets[i], c.m_bitNumbers[i], c.m_areas[i]});
    }
    return rows;
  }
  static int IndexOf(const CS7UDPCtrl& c, const std::wstring& name) {
    const auto it = c.m_nameIndex.find(name);
    return it == c.m_nameIndex.end() ? -1 : it->second;
  }
  static std::size_t IndexSize(const CS7UDPCtrl& c) { return c.m_nameIndex.size(); }
  static const std::vector<DataPointEntry>& Points(const CS7UDPCtrl& c) { return c.m_points; }
  static std::vector<DataPointEntry>& Points(CS7UDPCtrl& c) { return c.m_points; }
};
