// The point value buffer of the virtual points against the database: restore at Init, the
// periodic update, the trim of an oversized buffer, and the copies to a redundancy peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/db/point_value_buffer_rows.h"
#include "platform/text/text.h"
#include "tests/dataengine/manager/manager_fixture.h"

namespace mgrtest {
namespace {

class LiveManagerPointBuffer : public LiveManagerTest {
 protected:
  std::string Buffer(const std::string& condition = "") {
    return AdminValue(std::string("select count(*) from ") + kTestDb + ".point_value_buffer" + condition);
  }
};

TEST_F(LiveManagerPointBuffer, VirtualValueSurvivesARestart) {
  m_points = PointTable({Point(L"V1", L"vpoint"), Point(L"V2", L"ModbusDirectReadInServer"),
                         Point(L"Room_heart_beat_time", L"vpoint"), Point(L"Clock", L"dateTime"),
                         Point(L"M1", L"modbus", 2)});
  Admin(std::string("insert into ") + kTestDb + ".realtimedata_input (pointname, pointvalue) values ('stale', '9')");
  {
    auto manager = MakeManager();
    ASSERT_TRUE(manager->Init());
    // Only the buffered virtual points are left, new ones with "0", and they got their buffer rows.
    EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"V1", "0"}, {"V2", "0"}}));
    EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V1", "0"}, {"V2", "0"}}));
    EXPECT_EQ(manager->GetHistoryLevel(), 2);
    std::wstring value;
    ASSERT_TRUE(manager->GetMemoryLink()->GetValueText(L"V1", value));
    EXPECT_EQ(value, L"0");

    // A write to the virtual point, as output dispatch queues it, reaches the buffer.
    ASSERT_TRUE(manager->GetMemoryLink()->SetValue(L"V1", L"42.5"));
    manager->QueuePointBufferEntries({Row("V1", L"42.5")});
    EXPECT_TRUE(manager->UpdatePointBuffer());
    EXPECT_TRUE(manager->CopyPointBufferEntries().empty());
    EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V1", "42.5"}, {"V2", "0"}}));
    EXPECT_EQ(Buffer(" where pointname = 'V1' and time = '2024-03-05 07:08:09'"), "1");
    manager->Exit();
  }
  // The next start restores it into the table and the virtual point.
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"V1", "42.5"}, {"V2", "0"}}));
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V1", "42.5"}, {"V2", "0"}}));
  std::wstring value;
  ASSERT_TRUE(manager->GetMemoryLink()->GetValueText(L"V1", value));
  EXPECT_EQ(value, L"42.5");
  manager->Exit();
}

TEST_F(LiveManagerPointBuffer, FailingUpdateKeepsTheOtherEntries) {
  m_points = PointTable({Point(L"A", L"vpoint"), Point(L"B", L"vpoint"), Point(L"C", L"vpoint")});
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  // B's value is longer than the column: the server refuses that one update.
  manager->QueuePointBufferEntries({Row("A", L"1"), Row("B", std::wstring(20001, L'x')), Row("C", L"3"),
                                    Row("A", L"2")});
  EXPECT_FALSE(manager->UpdatePointBuffer());
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"A", "2"}, {"B", "0"}, {"C", "3"}}));
  EXPECT_NE(ErrorFiles().find("update point_value_buffer err"), std::string::npos);
  EXPECT_TRUE(manager->CopyPointBufferEntries().empty());

  // The next run writes what it gets.
  manager->QueuePointBufferEntries({Row("B", L"5")});
  EXPECT_TRUE(manager->UpdatePointBuffer());
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"A", "2"}, {"B", "5"}, {"C", "3"}}));
  manager->Exit();
}

// The round's rows go in grouped statements, as many as the statement size needs, and give the
// table that one update per name in name order gives: of two names the column takes as one (case,
// trailing blanks), the later one's value stays.
TEST_F(LiveManagerPointBuffer, GroupedRoundLeavesWhatUpdatesByNameLeave) {
  std::vector<DataPointEntry> points;
  for (int i = 10; i < 40; ++i) points.push_back(Point(L"N" + std::to_wstring(i), L"vpoint"));
  points.push_back(Point(L"Mixed", L"vpoint"));
  m_points = PointTable(points);
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  // The server's packet limit alone (one statement), then a cap that makes several.
  for (const size_t cap : {size_t{0}, size_t{400}}) {
    SCOPED_TRACE(cap);
    const std::string tag = "_" + std::to_string(cap);
    Entries writes{Row("Mixed", L"first"), Row("mixed", L"second"),
                   Row("mixed ", platform::text::Utf8ToWide("third" + tag))};
    Rows expected{{"Mixed", "third" + tag}};
    for (int i = 10; i < 40; ++i) {
      const std::string name = "N" + std::to_string(i);
      const std::string value = "v'" + std::to_string(i) + tag;
      writes.push_back(Row(name, platform::text::Utf8ToWide(value)));
      expected.push_back({name, value});
    }
    Zaftdatalink::SetPointValueBufferStatementBytesForTesting(cap);
    manager->QueuePointBufferEntries(writes);
    const bool written = manager->UpdatePointBuffer();
    Zaftdatalink::SetPointValueBufferStatementBytesForTesting(0);
    EXPECT_TRUE(written);
    EXPECT_EQ(NameValues("point_value_buffer"), expected);
    EXPECT_EQ(Buffer(" where time = '2024-03-05 07:08:09'"), std::to_string(expected.size()));
  }
  manager->Exit();
}

TEST_F(LiveManagerPointBuffer, StopEndsALongRoundAndExitWritesTheRestInOneGroupedRound) {
  // A buffer of an installation that never got the name index: every update scans the whole table,
  // so the round over 3000 names would take about a minute.
  constexpr int kNames = 3000;
  Admin(std::string("drop index if exists pointname on ") + kTestDb + ".point_value_buffer");
  Admin(std::string("insert into ") + kTestDb +
        ".point_value_buffer (time, pointname, pointvalue) select '2024-01-01 00:00:00', concat('P', seq), '0' from " +
        kTestDb + ".seq_1_to_200000");
  m_points = PointTable({Point(L"P1", L"vpoint")});
  // One name per statement, as a server with a small packet limit takes them.
  Zaftdatalink::SetPointValueBufferStatementBytesForTesting(1);
  struct ResetCap {
    ~ResetCap() { Zaftdatalink::SetPointValueBufferStatementBytesForTesting(0); }
  } resetCap;
  auto manager = MakeManager();
  Entries writes;
  for (int i = 1; i <= kNames; ++i) writes.push_back(Row("P" + std::to_string(i), L"new"));
  manager->QueuePointBufferEntries(writes);

  auto round = std::async(std::launch::async, [&manager] { return manager->UpdatePointBuffer(); });
  ASSERT_EQ(round.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "the round was not long";
  const auto stopped = std::chrono::steady_clock::now();
  manager->Exit();
  ASSERT_EQ(round.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stop waited for the round";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  EXPECT_FALSE(round.get());
  // What the cut round did not send went back to the list and Exit's final round wrote it: no
  // write is lost to the stop.
  EXPECT_EQ(Buffer(" where pointvalue = 'new'"), std::to_string(kNames));
  EXPECT_TRUE(manager->CopyPointBufferEntries().empty());
}

TEST_F(LiveManagerPointBuffer, ExitWritesTheHeldEntriesOrNamesWhatItCouldNot) {
  m_points = PointTable({Point(L"A", L"vpoint"), Point(L"B", L"vpoint")});
  {
    // Writes of the last seconds before a stop, not yet due for a round: the next start restores
    // them, not the older values.
    auto manager = MakeManager();
    ASSERT_TRUE(manager->Init());
    manager->QueuePointBufferEntries({Row("A", L"7"), Row("B", L"it's")});
    manager->Exit();
    EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"A", "7"}, {"B", "it's"}}));
  }
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"A", "7"}, {"B", "it's"}}));
  // No time left for the round: nothing is written and the error log names the points.
  manager->SetFinalPointBufferRoundMsForTesting(0);
  manager->QueuePointBufferEntries({Row("A", L"8"), Row("B", L"9")});
  manager->Exit();
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"A", "7"}, {"B", "it's"}}));
  EXPECT_NE(ErrorFiles(false).find("Point buffer at exit: 2 of 2 points not written (A, B)"), std::string::npos)
      << ErrorFiles(false);
}

TEST_F(LiveManagerPointBuffer, ExitWritesAroundAValueTheServerRefuses) {
  m_points = PointTable({Point(L"A", L"vpoint"), Point(L"B", L"vpoint"), Point(L"C", L"vpoint")});
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  // B's value is longer than the column: the grouped statement fails, the others still go.
  manager->QueuePointBufferEntries({Row("A", L"1"), Row("B", std::wstring(20001, L'x')), Row("C", L"3")});
  manager->Exit();
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"A", "1"}, {"B", "0"}, {"C", "3"}}));
  EXPECT_NE(ErrorFiles(false).find("Point buffer at exit: 1 of 3 points not written (B)"), std::string::npos)
      << ErrorFiles(false);
}

TEST_F(LiveManagerPointBuffer, OversizedBufferIsTrimmedToTheVirtualPoints) {
  const struct {
    int rows;
    int points;
    int left;
  } cases[] = {
      {10000, 2, 10000},  // not more than 10000 rows
      {10001, 2, 2},
      {10001, 3334, 10001},  // not more than three times the virtual points
      {10001, 3333, 3333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.points << " points");
    Admin(std::string("delete from ") + kTestDb + ".point_value_buffer");
    Admin(std::string("insert into ") + kTestDb +
          ".point_value_buffer (time, pointname, pointvalue) select '2024-01-01 00:00:00', concat('P', seq), seq from " +
          kTestDb + ".seq_1_to_" + std::to_string(c.rows));
    std::vector<DataPointEntry> points;
    for (int i = 1; i <= c.points; ++i) points.push_back(Point(L"P" + std::to_wstring(i), L"vpoint"));
    m_points = PointTable(points);
    auto manager = MakeManager();
    ASSERT_TRUE(manager->Init());
    EXPECT_EQ(Buffer(), std::to_string(c.left));
    // The rows read still restore the virtual points.
    EXPECT_EQ(AdminValue(std::string("select pointvalue from ") + kTestDb + ".realtimedata_input where pointname = 'P2'"),
              "2");
    manager->Exit();
  }
}

TEST_F(LiveManagerPointBuffer, RedundancyPeerGetsTheCopies) {
  Admin(std::string("create database ") + kPeerDb + " default character set utf8");
  Admin(std::string("create table ") + kPeerDb + ".realtimedata_input like " + kTestDb + ".realtimedata_input");
  Admin(std::string("create table ") + kPeerDb + ".point_value_buffer like " + kTestDb + ".point_value_buffer");
  Admin(std::string("insert into ") + kPeerDb + ".realtimedata_input (pointname, pointvalue) values ('old', '1')");
  Admin(std::string("insert into ") + kPeerDb + ".point_value_buffer (pointname, pointvalue) values ('V1', '0')");
  Zaftdatalink::CRealTimeDBAccess peer;
  ASSERT_TRUE(Connect(peer, kPeerDb));

  m_points = PointTable({Point(L"V1", L"vpoint")});
  auto manager = MakeManager();
  manager->SetRedundancyRealTimeDBAccess(&peer);
  ASSERT_TRUE(manager->Init());

  EXPECT_FALSE(manager->UpdateRedundancy());  // nothing collected yet
  manager->SetLatestValues({Row("V1", L"7"), Row("T", L"x")});
  EXPECT_TRUE(manager->UpdateRedundancy());
  EXPECT_EQ(AdminRows(std::string("select pointname, pointvalue from ") + kPeerDb +
                      ".realtimedata_input order by pointname"),
            (Rows{{"T", "x"}, {"V1", "7"}}));

  manager->QueuePointBufferEntries({Row("V1", L"7")});
  EXPECT_TRUE(manager->UpdatePointBuffer());
  EXPECT_EQ(AdminValue(std::string("select pointvalue from ") + kPeerDb + ".point_value_buffer"), "7");
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V1", "7"}}));

  // A peer that went away is skipped; the own buffer is still written.
  peer.Close();
  manager->QueuePointBufferEntries({Row("V1", L"8")});
  EXPECT_TRUE(manager->UpdatePointBuffer());
  EXPECT_TRUE(manager->UpdateRedundancy());
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V1", "8"}}));
  manager->Exit();
}

}  // namespace
}  // namespace mgrtest
