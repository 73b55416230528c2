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
    for (std::size_t i = 0; i < c.m_table.Size(); ++i) {
      const auto& a = c.m_table.At(i);
      rows.push_back({a.type, a.dbNumber, a.byteOffset, a.bitNumber, a.area});
    }
    return rows;
  }
  static int IndexOf(const CS7UDPCtrl& c, const std::wstring& name) {
    return c.m_table.Find(name);
  }
  static std::size_t IndexSize(const CS7UDPCtrl& c) { return c.m_table.NameCount(); }
  static const std::vector<DataPointEntry>& Points(const CS7UDPCtrl& c) { return c.m_points; }
  static std::vector<DataPointEntry>& Points(CS7UDPCtrl& c) { return c.m_points; }
};
