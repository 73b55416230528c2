// Input collection of the data-link manager without servers: change detection, repeated names,
// the history buffers, failed writes, the master flag, the BACnet health rule and the equipment
// enable rule. What a cycle wrote is read off the "rtdata_pv" package of the real-time access.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tests/dataengine/manager/manager_io_fixture.h"

namespace mgriotest {
namespace {

using Package = std::map<std::string, std::string>;

class ManagerInput : public ManagerIoTest {
 protected:
  void SetUp() override {
    ManagerIoTest::SetUp();
    m_access.SetPublisher(&m_publisher);
  }
  void TearDown() override {
    m_access.SetPublisher(nullptr);
    ManagerIoTest::TearDown();
  }

  // Runs one cycle and returns what it wrote (empty when it wrote nothing).
  Package Cycle(CIoManager& manager, bool expected = true) {
    const size_t before = m_publisher.packages.size();
    EXPECT_EQ(manager.UpdateInputTable(), expected);
    return m_publisher.packages.size() == before ? Package() : m_publisher.packages.back();
  }

  static std::vector<std::string> Names(const Entries& entries) {
    std::vector<std::string> names;
    for (const Entry& entry : entries) names.push_back(entry.m_name + "=" + platform::text::WideToUtf8(entry.m_value));
    return names;
  }

  CScriptedRealTimeAccess m_access;
  CPackageRecorder m_publisher;
};

TEST_F(ManagerInput, FirstCycleWritesEveryPairAndAnUnchangedCycleNone) {
  auto manager = MakeManager({PointWith(L"V1", L"vpoint", {L"1", L"VT_BSTR"}),
                              PointWith(L"V2", L"vpoint", {L"abc", L"VT_BSTR"})},
                             &m_access);
  manager->modbusPairs = {{L"time_update_modbus", L"2031-05-06 10:15:00"}};

  EXPECT_EQ(Cycle(*manager), (Package{{"V1", "1"}, {"V2", "abc"}, {"time_update_modbus", "2031-05-06 10:15:00"}}));
  EXPECT_EQ(manager->Latest().size(), 3u);
  EXPECT_EQ(Cycle(*manager), Package());
  EXPECT_EQ(manager->Latest().size(), 3u) << "the latest value list holds every pair, changed or not";

  // "5" and "5.0" differ as texts.
  ASSERT_TRUE(manager->SetMemoryValue(mgrtest::Row("V1", L"1.0")));
  EXPECT_EQ(Cycle(*manager), (Package{{"V1", "1.0"}}));
  EXPECT_EQ(Cycle(*manager), Package());

  Entries latest;
  manager->CopyLatestValues(latest);
  for (const Entry& entry : latest) EXPECT_EQ(entry.m_time, m_clock.LocalNow()) << entry.m_name;
}

TEST_F(ManagerInput, TheFirstReportOfARepeatedNameDecides) {
  auto manager = MakeManager({PointWith(L"D", L"modbus")}, &m_access);
  struct Step {
    ValueSet pairs;
    Package written;
    std::wstring latest;
  };
  const std::vector<Step> steps = {
      {{{L"D", L"1"}, {L"D", L"2"}}, {{"D", "1"}}, L"1"},
      // The second report of the last cycle was not recorded: 2 is a change.
      {{{L"D", L"2"}}, {{"D", "2"}}, L"2"},
      {{{L"D", L"2"}, {L"D", L"3"}}, {}, L"2"},
      {{{L"D", L"3"}, {L"D", L"2"}}, {{"D", "3"}}, L"3"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    manager->modbusPairs = steps[i].pairs;
    EXPECT_EQ(Cycle(*manager), steps[i].written);
    const auto latest = manager->Latest();
    ASSERT_EQ(latest.size(), 1u) << "the full list holds each name once";
    EXPECT_EQ(latest.at("D"), steps[i].latest);
  }
  // Only the written changes reached the history buffers.
  Entries minMax;
  manager->TakeMinMaxValues(minMax);
  EXPECT_EQ(Names(minMax), (std::vector<std::string>{"D=2", "D=3"}));
}

TEST_F(ManagerInput, NamesAreMatchedWhereverTheyAppearInTheSet) {
  auto manager = MakeManager({}, &m_access);
  struct Step {
    ValueSet pairs;
    Package written;
  };
  const std::vector<Step> steps = {
      {{{L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}}, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {{{L"C", L"3"}, {L"A", L"1"}, {L"B", L"2"}, {L"D", L"4"}}, {{"D", "4"}}},
      {{{L"B", L"2"}}, {}},
      {{{L"A", L"9"}, {L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}, {L"D", L"5"}}, {{"A", "9"}, {"D", "5"}}},
      {{{L"A", L"9"}, {L"B", L"2"}, {L"C", L"3"}, {L"D", L"5"}}, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    manager->modbusPairs = steps[i].pairs;
    EXPECT_EQ(Cycle(*manager), steps[i].written);
  }
}

TEST_F(ManagerInput, ADriverListIsLookedAtWhereItChangedAndBoundByNameWhenItsNamesChange) {
  auto manager = MakeManager({PointWith(L"A", L"modbus"), PointWith(L"B", L"modbus")}, &m_access);
  DriverValueChanges changes;
  manager->modbusChanges = &changes;
  struct Step {
    ValueSet pairs;
    uint64_t version;
    bool all;
    std::vector<uint32_t> positions;
    Package written;
    std::wstring latestA, latestB;
  };
  const std::vector<Step> steps = {
      {{{L"A", L"1"}, {L"B", L"2"}}, 1, true, {}, {{"A", "1"}, {"B", "2"}}, L"1", L"2"},
      // B's text is not looked at where the driver names no change: nothing is visited.
      {{{L"A", L"1"}, {L"B", L"3"}}, 1, false, {}, {}, L"1", L"2"},
      {{{L"A", L"1"}, {L"B", L"3"}}, 1, false, {1}, {{"B", "3"}}, L"1", L"3"},
      // Other names at the positions: bound again by name, every position looked at.
      {{{L"B", L"3"}, {L"A", L"4"}}, 2, false, {}, {{"A", "4"}}, L"4", L"3"},
      {{{L"B", L"5"}, {L"A", L"4"}}, 2, false, {0}, {{"B", "5"}}, L"4", L"5"},
      {{{L"B", L"5"}, {L"A", L"4"}}, 2, false, {}, {}, L"4", L"5"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    manager->modbusPairs = steps[i].pairs;
    changes.listVersion = steps[i].version;
    changes.all = steps[i].all;
    changes.positions = steps[i].positions;
    EXPECT_EQ(Cycle(*manager), steps[i].written);
    const auto latest = manager->Latest();
    ASSERT_EQ(latest.size(), 2u) << "unchanged positions stay in the full list";
    EXPECT_EQ(latest.at("A"), steps[i].latestA);
    EXPECT_EQ(latest.at("B"), steps[i].latestB);
  }
  // A failed write leaves its positions to be looked at again.
  manager->modbusPairs = {{L"B", L"6"}, {L"A", L"4"}};
  changes.positions = {0};
  m_access.failAll = true;
  EXPECT_FALSE(manager->UpdateInputTable());
  m_access.failAll = false;
  changes.positions.clear();
  EXPECT_EQ(Cycle(*manager), (Package{{"A", "4"}, {"B", "6"}})) << "every point is written again after a failure";
  EXPECT_EQ(Cycle(*manager), Package());
}

// Cycles of bound driver lists alone keep the last cycle's list and look only at the positions
// that changed or are not settled: every step must still show exactly its names in list order with
// their values, whatever came between (a failed write, a list replaced from outside, a name at two
// positions, other names).
TEST_F(ManagerInput, ABoundListKeepsItsListAndShowsEveryCycle) {
  auto manager = MakeManager({PointWith(L"A", L"modbus"), PointWith(L"B", L"modbus"), PointWith(L"C", L"modbus")},
                             &m_access);
  DriverValueChanges changes;
  manager->modbusChanges = &changes;
  struct Step {
    ValueSet pairs;
    uint64_t version;
    std::vector<uint32_t> positions;
    Package written;
    std::vector<std::string> latest;
    bool fail = false;
    bool replaced = false;  // SetLatestValues before the cycle
  };
  const std::vector<Step> steps = {
      {{{L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}}, 1, {}, {{"A", "1"}, {"B", "2"}, {"C", "3"}}, {"A=1", "B=2", "C=3"}},
      {{{L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}}, 1, {}, {}, {"A=1", "B=2", "C=3"}},
      {{{L"A", L"1"}, {L"B", L"5"}, {L"C", L"3"}}, 1, {1}, {{"B", "5"}}, {"A=1", "B=5", "C=3"}},
      // The list shows the values of a failed cycle; the next one writes every point.
      {{{L"A", L"7"}, {L"B", L"5"}, {L"C", L"3"}}, 1, {0}, {}, {"A=7", "B=5", "C=3"}, true},
      {{{L"A", L"7"}, {L"B", L"5"}, {L"C", L"3"}}, 1, {}, {{"A", "7"}, {"B", "5"}, {"C", "3"}}, {"A=7", "B=5", "C=3"}},
      {{{L"A", L"7"}, {L"B", L"5"}, {L"C", L"3"}}, 1, {}, {}, {"A=7", "B=5", "C=3"}, false, true},
      {{{L"A", L"7"}, {L"B", L"6"}, {L"C", L"3"}}, 1, {1}, {{"B", "6"}}, {"A=7", "B=6", "C=3"}},
      // A name at two positions: the first decides, and the list holds it once, also in the
      // quiet cycles after.
      {{{L"A", L"7"}, {L"B", L"6"}, {L"A", L"8"}}, 2, {}, {}, {"A=7", "B=6"}},
      {{{L"A", L"7"}, {L"B", L"6"}, {L"A", L"8"}}, 2, {}, {}, {"A=7", "B=6"}},
      {{{L"A", L"9"}, {L"B", L"6"}, {L"A", L"8"}}, 2, {0}, {{"A", "9"}}, {"A=9", "B=6"}},
      {{{L"C", L"3"}, {L"B", L"6"}, {L"A", L"9"}}, 3, {}, {}, {"C=3", "B=6", "A=9"}},
      {{{L"C", L"4"}, {L"B", L"6"}, {L"A", L"9"}}, 3, {0}, {{"C", "4"}}, {"C=4", "B=6", "A=9"}},
      {{{L"C", L"4"}, {L"B", L"6"}, {L"A", L"9"}}, 3, {}, {}, {"C=4", "B=6", "A=9"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    if (step.replaced) manager->SetLatestValues({mgrtest::Row("C", L"x"), mgrtest::Row("A", L"y")});
    manager->modbusPairs = step.pairs;
    changes.listVersion = step.version;
    changes.all = false;
    changes.positions = step.positions;
    m_access.failAll = step.fail;
    const Package written = Cycle(*manager, !step.fail);
    m_access.failAll = false;
    if (!step.fail) {
      EXPECT_EQ(written, step.written);
    }
    Entries latest;
    manager->CopyLatestValues(latest);
    EXPECT_EQ(Names(latest), step.latest);
  }
}

TEST_F(ManagerInput, ChangesFeedTheBoolAndNumericBuffers) {
  auto manager = MakeManager({PointWith(L"M", L"modbus"), PointWith(L"W", L"web"),
                              PointWith(L"V", L"vpoint", {L"ON", L"VT_BSTR"})},
                             &m_access);
  manager->modbusPairs = {{L"M", L"0"}, {L"W", L"0"}, {L"X", L"1"}};
  Cycle(*manager);
  struct Case {
    std::wstring modbus, web, absent, vpoint;
    std::vector<std::string> bools, numeric;
  };
  const std::vector<Case> cases = {
      // 0 -> 1: a BOOL flip and a numeric change of the Modbus point; the web point's kind keeps no
      // minimum and maximum; the point absent from the table neither.
      {L"1", L"1", L"2", L"OFF", {"M=1", "W=1"}, {"M=1", "M=1"}},
      // 1 -> 2: numeric only; "2" -> "2.0" changes the text but not the number.
      {L"2", L"1", L"2.0", L"ON", {}, {"M=2", "M=2"}},
      {L"2.0", L"1", L"2.0", L"ON", {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    manager->modbusPairs = {{L"M", c.modbus}, {L"W", c.web}, {L"X", c.absent}};
    manager->SetMemoryValue(mgrtest::Row("V", c.vpoint));
    Cycle(*manager);
    Entries bools;
    Entries numeric;
    manager->TakeHistoryQueue(bools);
    manager->TakeMinMaxValues(numeric);
    EXPECT_EQ(Names(bools), c.bools);
    EXPECT_EQ(Names(numeric), c.numeric);
  }
}

TEST_F(ManagerInput, AFailedWriteIsRepeatedInTheNextCycle) {
  auto manager = MakeManager({PointWith(L"V1", L"vpoint", {L"1", L"VT_BSTR"}),
                              PointWith(L"V2", L"vpoint", {L"2", L"VT_BSTR"})},
                             &m_access);
  // Names never written before, then changed values of written names.
  m_access.failAll = true;
  EXPECT_FALSE(manager->UpdateInputTable());
  m_access.failAll = false;
  EXPECT_EQ(Cycle(*manager), (Package{{"V1", "1"}, {"V2", "2"}}));
  Entries minMax;
  manager->TakeMinMaxValues(minMax);
  EXPECT_TRUE(minMax.empty()) << "a first write is no change of a number";

  manager->SetMemoryValue(mgrtest::Row("V1", L"10"));
  manager->SetMemoryValue(mgrtest::Row("V2", L"20"));
  m_access.failAll = true;
  m_publisher.packages.clear();
  EXPECT_FALSE(manager->UpdateInputTable());
  EXPECT_EQ(manager->Latest().at("V1"), L"10") << "the latest value list keeps the failed cycle";

  m_access.failAll = false;
  EXPECT_EQ(Cycle(*manager), (Package{{"V1", "10"}, {"V2", "20"}}));
  EXPECT_EQ(Cycle(*manager), Package());
}

// A virtual point whose text has not changed since its slot took it is not compared again; every
// other way the slot can come to differ from the text must still bring a write.
TEST_F(ManagerInput, VirtualPointsAreWrittenWheneverTheirSlotDiffers) {
  auto manager = MakeManager({PointWith(L"V1", L"vpoint", {L"1", L"VT_BSTR"}),
                              PointWith(L"V2", L"vpoint", {L"2", L"VT_BSTR"})},
                             &m_access);
  CMemoryLink& store = *manager->GetMemoryLink();
  struct Step {
    std::vector<std::pair<std::wstring, std::wstring>> set;  // store values set before the cycle
    ValueSet engine;                                          // Modbus pairs of the cycle
    Package written;
    std::vector<std::string> latest;
  };
  const std::vector<Step> steps = {
      {{}, {}, {{"V1", "1"}, {"V2", "2"}}, {"V1=1", "V2=2"}},
      // Changed and changed back between two cycles: nothing to write.
      {{{L"V1", L"9"}, {L"V1", L"1"}}, {}, {}, {"V1=1", "V2=2"}},
      // An engine reporting the name first decides; the unchanged text is written again once the
      // engine stops reporting it.
      {{}, {{L"V1", L"5"}}, {{"V1", "5"}}, {"V1=5", "V2=2"}},
      {{}, {}, {{"V1", "1"}}, {"V1=1", "V2=2"}},
      {{}, {}, {}, {"V1=1", "V2=2"}},
      {{{L"V2", L"3"}}, {}, {{"V2", "3"}}, {"V1=1", "V2=3"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    for (const auto& [name, value] : steps[i].set) store.SetValue(name, value);
    manager->modbusPairs = steps[i].engine;
    EXPECT_EQ(Cycle(*manager), steps[i].written);
    Entries latest;
    manager->CopyLatestValues(latest);
    EXPECT_EQ(Names(latest), steps[i].latest);
  }

  // A failed write leaves the change to the next cycle, also when the text has not moved since;
  // that cycle writes the unchanged points too (the table may have lost them).
  store.SetValue(L"V2", L"4");
  m_access.failAll = true;
  EXPECT_FALSE(manager->UpdateInputTable());
  m_access.failAll = false;
  EXPECT_EQ(Cycle(*manager), (Package{{"V1", "1"}, {"V2", "4"}}));
  EXPECT_EQ(Cycle(*manager), Package());

  // Points leaving and joining the store: the names are looked up again.
  store.RemovePoint(L"V1");
  store.AddPoint(L"V3");
  store.SetValue(L"V3", L"7");
  EXPECT_EQ(Cycle(*manager), (Package{{"V3", "7"}}));
  Entries latest;
  manager->CopyLatestValues(latest);
  EXPECT_EQ(Names(latest), (std::vector<std::string>{"V2=4", "V3=7"}));
  store.AddPoint(L"V1");
  store.SetValue(L"V1", L"1");
  EXPECT_EQ(Cycle(*manager), Package()) << "V1 comes back with the value its slot holds";
  store.SetValue(L"V1", L"2");
  EXPECT_EQ(Cycle(*manager), (Package{{"V1", "2"}}));
}

// The latest value list is kept from cycle to cycle and brought up to date in place: every step
// must show exactly the cycle's names in report order with their values.
TEST_F(ManagerInput, TheLatestListShowsEachCycleInReportOrder) {
  auto manager = MakeManager({}, &m_access);
  struct Step {
    ValueSet pairs;
    bool fail;
    std::vector<std::string> latest;
    bool replaced = false;  // SetLatestValues before the cycle
  };
  const std::vector<Step> steps = {
      {{{L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}}, false, {"A=1", "B=2", "C=3"}},
      {{{L"A", L"1"}, {L"B", L"5"}, {L"C", L"3"}}, true, {"A=1", "B=5", "C=3"}},
      // B is back at its stored value: nothing to write, and the list must not keep the 5.
      {{{L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}}, false, {"A=1", "B=2", "C=3"}},
      {{{L"C", L"3"}, {L"A", L"1"}, {L"B", L"2"}}, false, {"C=3", "A=1", "B=2"}},
      {{{L"C", L"3"}, {L"A", L"7"}, {L"A", L"8"}, {L"B", L"2"}}, false, {"C=3", "A=7", "B=2"}},
      {{{L"C", L"3"}}, false, {"C=3"}},
      {{{L"C", L"3"}, {L"A", L"7"}}, false, {"C=3", "A=7"}, true},
      {{{L"C", L"3"}, {L"A", L"7"}}, false, {"C=3", "A=7"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].replaced) manager->SetLatestValues({mgrtest::Row("C", L"x"), mgrtest::Row("A", L"y")});
    manager->modbusPairs = steps[i].pairs;
    m_access.failAll = steps[i].fail;
    EXPECT_EQ(manager->UpdateInputTable(), !steps[i].fail);
    Entries latest;
    manager->CopyLatestValues(latest);
    EXPECT_EQ(Names(latest), steps[i].latest);
  }
}

TEST_F(ManagerInput, NothingHappensWhenNotMaster) {
  auto manager = MakeManager({PointWith(L"V1", L"vpoint", {L"1", L"VT_BSTR"})}, &m_access);
  manager->SetMasterMode(0);
  EXPECT_EQ(Cycle(*manager), Package());
  EXPECT_TRUE(manager->Latest().empty());
  EXPECT_TRUE(m_access.offlineStatements.empty());

  manager->SetMasterMode(1);
  EXPECT_EQ(Cycle(*manager), (Package{{"V1", "1"}}));
}

TEST_F(ManagerInput, BacnetThatFallsSilentForAHundredCyclesStopsTheCycle) {
  auto manager = MakeManager({}, &m_access);
  // BACnet reports 2 pairs in the first cycle, then nothing.
  manager->bacnetCounts = {2};
  for (int cycle = 1; cycle <= 100; ++cycle) {
    SCOPED_TRACE(cycle);
    manager->modbusPairs = {{L"cycle", std::to_wstring(cycle)}};
    ASSERT_TRUE(manager->UpdateInputTable());
  }
  manager->modbusPairs = {{L"cycle", L"101"}};
  EXPECT_FALSE(manager->UpdateInputTable());
  EXPECT_EQ(manager->Latest().at("cycle"), L"100") << "a cycle stopped by the rule keeps nothing";

  // BACnet that never reported anything does not trip the rule.
  auto quiet = MakeManager({}, &m_access);
  for (int cycle = 1; cycle <= 150; ++cycle) ASSERT_TRUE(quiet->UpdateInputTable()) << cycle;
}

TEST_F(ManagerInput, EquipmentEnableRule) {
  auto manager = MakeManager({PointWith(L"Run", L"vpoint", {L"0", L"VT_I4"}),
                              PointWith(L"Go", L"vpoint", {L"1", L"VT_I4"})},
                             &m_access);
  struct Case {
    std::wstring type, value;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {L"const", L"1", true},   {L"const", L"0", false},  {L"const", L"2", false},   {L"const", L"", false},
      {L"const", L"on", false}, {L"Const", L"0", true},   {L"point", L"Run", false}, {L"point", L"Go", true},
      {L"point", L"Nowhere", true}, {L"other", L"0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.type + L":" + c.value));
    EXPECT_EQ(manager->CheckEngineEnableCondition(EquipmentOption{L"AHU", c.type, c.value}), c.enabled);
  }

  // Without a virtual-point store a point condition enables.
  auto bare = MakeManager({}, &m_access);
  EXPECT_TRUE(bare->CheckEngineEnableCondition(EquipmentOption{L"AHU", L"point", L"Run"}));

  manager->EquipmentOptions()[L"AHU1"] = EquipmentOption{L"AHU1", L"const", L"0"};
  manager->EquipmentOptions()[L"AHU2"] = EquipmentOption{L"AHU2", L"point", L"Go"};
  std::vector<DataPointEntry> points(4);
  points[0].extText1 = L"AHU1";
  points[1].extText1 = L"AHU2";
  points[2].extText1 = L"AHU3";  // no option
  points[3].enabled = 0;         // no equipment
  manager->MarkEnabledPoints(points);
  EXPECT_EQ(points[0].enabled, 0);
  EXPECT_EQ(points[1].enabled, 1);
  EXPECT_EQ(points[2].enabled, 1);
  EXPECT_EQ(points[3].enabled, 1);

  // Kept marks: the whole list is marked when it is new or the options changed; between, the
  // points of a virtual-point condition follow their point.
  manager->KeepEnabledMarks(points);
  points[0].enabled = 1;
  points[2].enabled = 0;
  ASSERT_TRUE(manager->SetMemoryValue(mgrtest::Row("Go", L"0")));
  manager->KeepEnabledMarks(points);
  EXPECT_EQ(points[0].enabled, 1) << "not marked again while the options stay";
  EXPECT_EQ(points[1].enabled, 0) << "follows Go";
  EXPECT_EQ(points[2].enabled, 0);
  manager->EquipmentOptions()[L"AHU1"] = EquipmentOption{L"AHU1", L"const", L"1"};
  manager->KeepEnabledMarks(points);
  EXPECT_EQ(points[0].enabled, 1);
  EXPECT_EQ(points[1].enabled, 0);
  EXPECT_EQ(points[2].enabled, 1) << "marked again with the options";
}

}  // namespace
}  // namespace mgriotest
