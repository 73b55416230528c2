// The record saving thread against the test database: warnings, warning operations and user
// operations packed into dtu_send_buffer, the read marks that leave no gap between cycles and
// survive a failed store, lastoperationtime, the fifth-cycle rule and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/manager/manager_fixture.h"

namespace mgrtest {
namespace {

using Clock = std::chrono::steady_clock;
using platform::time::MakeSystemTime;

// "温度高", "高", "设定": texts outside ASCII.
const std::string kHot = "\xe6\xb8\xa9\xe5\xba\xa6\xe9\xab\x98";
const std::string kHigh = "\xe9\xab\x98";
const std::string kSet = "\xe8\xae\xbe\xe5\xae\x9a";

// Fixture for calling the three savers directly, without the thread. They take the time from a
// fake clock, so the times and file names of packages can be compared exactly, and a test decides
// how far apart two cycles are.
class LiveManagerRecords : public LiveManagerTest {
 protected:
  // The fake clock is set after the base class's SetUp, so it is the one in force when the test
  // body runs, whatever the base class did before.
  void SetUp() override {
    LiveManagerTest::SetUp();
    platform::time::SetClock(&m_clock);
  }

  std::string T(const char* table) const { return std::string(kTestDb) + "." + table; }
  // Inserts one row with code 1. The argument order differs from the column order, and the texts
  // go into the statement unescaped, so they must not contain a single quote.
  void Warning(const std::string& time, const std::string& endtime, int level, const std::string& info,
               const std::string& point, int confirmed = 0) {
    Admin("insert into " + T("warningrecord") + " (time, code, info, level, endtime, confirmed, bindpointname) values ('" +
          time + "', 1, '" + info + "', " + std::to_string(level) + ", '" + endtime + "', " +
          std::to_string(confirmed) + ", '" + point + "')");
  }
  void WarningOperation(const std::string& time, const std::string& p2, const std::string& p3, const std::string& p4,
                        const std::string& p5) {
    Admin("insert into " + T("unit05") +
          " (unitproperty01, unitproperty02, unitproperty03, unitproperty04, unitproperty05) values ('" + time +
          "', '" + p2 + "', '" + p3 + "', '" + p4 + "', '" + p5 + "')");
  }
  void UserOperation(const std::string& time, const std::string& user, const std::string& remark) {
    Admin("insert into " + T("operation_record") + " (RecordTime, user, OptRemark) values ('" + time + "', '" + user +
          "', '" + remark + "')");
  }
  // Packages of dtu_send_buffer in storing order: time, filename, subtype, trycount, content.
  Rows Packages() {
    return AdminRows("select time, filename, subtype, trycount, content from " + T("dtu_send_buffer") + " order by id");
  }
  // Stands in for the thread's pauses without waiting. From the start time, 63 seconds lead to
  // 10:16:03. The LL factor makes the multiplication 64-bit.
  void Advance(int seconds) { m_clock.AdvanceMs(seconds * 1000LL); }

  // The start time fixes what a first cycle can see: one minute back from 10:15:00 is 10:14:00,
  // and the records of the tests are placed around that limit.
  platform::time::FakeClock m_clock{MakeSystemTime(2031, 5, 6, 10, 15, 0)};
};

// The package as the DTU engine program reads it: styled JSON, keys in order, non-ASCII escaped.
std::string Package(const std::string& content, int type) {
  // The content is inserted as it stands, so callers pass non-ASCII text already escaped. The
  // comparison is byte for byte, including the final line feed. The types used here are 5 for
  // warnings, 7 for warning operations and 9 for user operations.
  return "{\n   \"content\" : \"" + content + "\",\n   \"id\" : \"\",\n   \"type\" : " + std::to_string(type) + "\n}\n";
}

// One record of the first two kinds lies inside the one-minute look-back of a first cycle and one
// outside it. User operations have no such limit here because their mark is missing from unit01.
TEST_F(LiveManagerRecords, ThreeKindsBecomePackagesOfTheirTypes) {
  // The end time decides: it is 20 seconds before the read, while the start five minutes back
  // would be outside the window.
  Warning("2031-05-06 10:10:00", "2031-05-06 10:14:40", 2, kHot, "T1");
  Warning("2031-05-06 09:00:00", "2031-05-06 10:13:00", 1, "old", "T2");  // ended two minutes ago
  WarningOperation("2031-05-06 10:14:50", "T1", "ack", "admin", kHigh);
  // More than a minute before the read, so it must not show up in the package.
  WarningOperation("2031-05-06 10:13:59", "T2", "ack", "admin", "old");
  UserOperation("2031-05-06 10:12:00", "admin", kSet + " T1");
  UserOperation("2031-05-06 10:13:00", "ops", "reset");
  auto manager = MakeManager();

  // Console output is switched on just around the captured calls, so that the progress lines can
  // be compared as a whole.
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(manager->SaveWarnings());
  // The file name is the time of the package, so two savers running in the same second would
  // produce the same name.
  Advance(1);
  EXPECT_TRUE(manager->SaveWarningOperations());
  Advance(1);
  EXPECT_TRUE(manager->SaveUserOperations());  // lastoperationtime missing: every record
  const std::string printed = testing::internal::GetCapturedStdout();
  platform::console::SetEnabled(false);

  // Fields of a warning: start time, level, text, point, confirmed. The end time selects the
  // record but is not packed.
  const std::string warnings = Package(
      "wdp:time:2031-05-06 10:15:00;2031-05-06 10:10:00,2,\\u6e29\\u5ea6\\u9ad8,T1,0;", 5);
  const std::string operations = Package("wop:time:2031-05-06 10:15:01;T1,ack,\\u9ad8,admin;", 7);
  // User operations separate their fields with a bar and come newest first: 10:13:00 stands before
  // 10:12:00, although it was inserted after it.
  const std::string users = Package(
      "orp:time:2031-05-06 10:15:02;2031-05-06 10:13:00|ops|reset;2031-05-06 10:12:00|admin|\\u8bbe\\u5b9a T1;", 9);
  EXPECT_EQ(Packages(), (Rows{{"2031-05-06 10:15:00", "2031-05-06 10:15:00", "0", "0", warnings},
                              {"2031-05-06 10:15:01", "2031-05-06 10:15:01", "0", "0", operations},
                              {"2031-05-06 10:15:02", "2031-05-06 10:15:02", "0", "0", users}}));
  // The number in brackets is the byte count of the whole stored JSON text, not of the content
  // value and not a record count.
  EXPECT_EQ(printed, "INFO : Save Warning(" + std::to_string(warnings.size()) + ").\r\nINFO : Save Warning Operation(" +
                         std::to_string(operations.size()) + ").\r\nINFO : Save User Operation(" +
                         std::to_string(users.size()) + ").\r\n");
  // The mark takes the time of the newest packed record, 10:13:00, and not the time of the read,
  // 10:15:02.
  EXPECT_EQ(Unit01("lastoperationtime"), "2031-05-06 10:13:00");

  // Nothing new: nothing stored, nothing printed.
  Advance(63);
  // The source rows are still in their tables, so the savers themselves must leave them out.
  // Finding nothing counts as success.
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(manager->SaveWarnings());
  EXPECT_TRUE(manager->SaveWarningOperations());
  EXPECT_TRUE(manager->SaveUserOperations());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  platform::console::SetEnabled(false);
  EXPECT_EQ(Packages().size(), 3u);
}

// Guards the seam between two cycles: each read has to continue where the one before ended, even
// if that one found nothing.
TEST_F(LiveManagerRecords, RecordsEndingBetweenTwoCyclesGoWithTheNext) {
  auto manager = MakeManager();
  EXPECT_TRUE(manager->SaveWarnings());
  EXPECT_TRUE(manager->SaveWarningOperations());
  EXPECT_TRUE(Packages().empty());

  // Two seconds after the first cycle's reads; the next cycle runs about 63 s later, when one
  // minute back would no longer reach them.
  Warning("2031-05-06 10:15:00", "2031-05-06 10:15:02", 3, "late", "T3", 1);
  WarningOperation("2031-05-06 10:15:02", "T3", "ack", "ops", "x");
  Advance(63);
  // This read runs at 10:16:03, and a minute back would begin at 10:15:03, one second after the
  // warning ended. Continuing from the first read at 10:15:00 still catches it.
  EXPECT_TRUE(manager->SaveWarnings());
  Advance(1);  // the thread's one-second pause: a file name of its own
  EXPECT_TRUE(manager->SaveWarningOperations());
  const Rows packages = Packages();
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0][4], Package("wdp:time:2031-05-06 10:16:03;2031-05-06 10:15:00,3,late,T3,1;", 5));
  EXPECT_EQ(packages[1][4], Package("wop:time:2031-05-06 10:16:04;T3,ack,x,ops;", 7));

  // Once stored they are not packed again.
  Advance(63);
  EXPECT_TRUE(manager->SaveWarnings());
  Advance(1);
  EXPECT_TRUE(manager->SaveWarningOperations());
  EXPECT_EQ(Packages().size(), 2u);
}

// A missing key and an empty one are different cases. For the empty one the window opens six
// minutes before 10:15:00, at 10:09:00, so the record of 10:08:00 stays out and the one of
// 10:10:00 goes in.
TEST_F(LiveManagerRecords, LastOperationTimeMissingOrEmpty) {
  const struct {
    const char* name;
    bool present;
    const char* stored;       // lastoperationtime after the cycle
    const char* packedTimes;  // RecordTime of the packed records, newest first
  } cases[] = {
      {"missing: every record", false, "2031-05-06 10:10:00", "2031-05-06 10:10:00|u|r;2031-05-06 10:08:00|u|r;"
                                                               "2020-01-01 00:00:00|u|r;"},
      {"empty: the last six minutes", true, "2031-05-06 10:10:00", "2031-05-06 10:10:00|u|r;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admin("delete from " + T("operation_record"));
    Admin("delete from " + T("dtu_send_buffer"));
    // The first case leaves a time under this key. Without the delete, the second case would not
    // start from the single empty value it is about.
    Admin("delete from " + T("unit01") + " where unitproperty01 = 'lastoperationtime'");
    if (c.present) Admin("insert into " + T("unit01") + " (unitproperty01, unitproperty02) values ('lastoperationtime', '')");
    for (const char* time : {"2020-01-01 00:00:00", "2031-05-06 10:08:00", "2031-05-06 10:10:00"}) {
      UserOperation(time, "u", "r");
    }
    // A new manager for each case, so that nothing held in memory from the case before can
    // influence the choice of records.
    auto manager = MakeManager();
    EXPECT_TRUE(manager->SaveUserOperations());
    const Rows packages = Packages();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0][4], Package(std::string("orp:time:2031-05-06 10:15:00;") + c.packedTimes, 9));
    EXPECT_EQ(Unit01("lastoperationtime"), c.stored);
  }
  // Without any record the missing key is created with "0" and stays so.
  Admin("delete from " + T("operation_record"));
  Admin("delete from " + T("unit01") + " where unitproperty01 = 'lastoperationtime'");
  EXPECT_TRUE(MakeManager()->SaveUserOperations());
  // The key is not created empty, because an empty value would select the six-minute window.
  EXPECT_EQ(Unit01("lastoperationtime"), "0");
}

// A store that fails because the table cannot be reached must be repeated later. This differs from
// a package refused for its data, which is skipped.
TEST_F(LiveManagerRecords, FailedStoreKeepsTheMarksForTheNextCycle) {
  Warning("2031-05-06 10:14:00", "2031-05-06 10:14:50", 2, "w", "T1");
  WarningOperation("2031-05-06 10:14:50", "T1", "ack", "ops", "x");
  UserOperation("2031-05-06 10:14:00", "u", "r");
  auto manager = MakeManager();
  // With the table renamed, the inserts fail while the reads of the source tables still work, so
  // the savers have records in hand that they cannot store.
  Admin("rename table " + T("dtu_send_buffer") + " to " + T("dtu_send_buffer_away"));
  EXPECT_FALSE(manager->SaveWarnings());
  EXPECT_FALSE(manager->SaveWarningOperations());
  EXPECT_FALSE(manager->SaveUserOperations());
  // The key was created during the failed call, but it has not moved on to 10:14:00. Had it moved,
  // the record would be lost.
  EXPECT_EQ(Unit01("lastoperationtime"), "0");
  Admin("rename table " + T("dtu_send_buffer_away") + " to " + T("dtu_send_buffer"));

  Advance(63);
  // At 10:16:03 a one-minute look-back would start at 10:15:03 and miss the warning that ended at
  // 10:14:50. Only a mark left in place by the failed cycle finds it.
  EXPECT_TRUE(manager->SaveWarnings());
  Advance(1);
  EXPECT_TRUE(manager->SaveWarningOperations());
  Advance(1);
  EXPECT_TRUE(manager->SaveUserOperations());
  const Rows packages = Packages();
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0][4], Package("wdp:time:2031-05-06 10:16:03;2031-05-06 10:14:00,2,w,T1,0;", 5));
  EXPECT_EQ(packages[1][4], Package("wop:time:2031-05-06 10:16:04;T1,ack,x,ops;", 7));
  EXPECT_EQ(packages[2][4], Package("orp:time:2031-05-06 10:16:05;2031-05-06 10:14:00|u|r;", 9));
  EXPECT_EQ(Unit01("lastoperationtime"), "2031-05-06 10:14:00");
}

TEST_F(LiveManagerRecords, ALongBacklogGoesOutInBoundedPackagesEachRecordOnce) {
  // 1500 operations of ~140 bytes in 500 seconds (three a second): far more than one TEXT value.
  std::string values;
  for (int i = 0; i < 1500; ++i) {
    // Three records share each second. The mark in unit01 is a time in whole seconds, so a package
    // ending in the middle of a second would make the next cycle lose or repeat the rest of it.
    const int second = i / 3;
    const std::string time = platform::text::Format("2031-05-06 09:%02d:%02d", second / 60, second % 60);
    if (!values.empty()) values += ",";
    values += "('" + time + "', 'u', 'op" + std::to_string(i) + " " + std::string(120, 'r') + "')";
  }
  Admin("insert into " + T("operation_record") + " (RecordTime, user, OptRemark) values " + values);
  auto manager = MakeManager();
  std::size_t stored = 0;
  // Runs until a cycle adds no package. The limit of 20 ends the loop if the backlog does not
  // drain, and the counts below then show what is wrong.
  for (int cycle = 0; cycle < 20; ++cycle) {
    EXPECT_TRUE(manager->SaveUserOperations()) << "cycle " << cycle;
    Advance(1);
    const std::size_t now = Packages().size();
    if (now == stored) break;
    stored = now;
  }
  const Rows packages = Packages();
  // The records come to more than 200,000 bytes, and three TEXT values hold at most 196,605, so at
  // least four packages are needed.
  ASSERT_GE(packages.size(), 4u);
  std::map<std::string, int> seen;
  for (const auto& package : packages) {
    EXPECT_LE(package[4].size(), CZAFTDataLinkManager::kMaxRecordPackageBytes);
    const std::string& content = package[4];
    for (std::size_t at = content.find("|u|op"); at != std::string::npos; at = content.find("|u|op", at + 1)) {
      // Skips the five characters of "|u|op" and reads up to the next space: "|u|op17 rrr" gives
      // "17".
      ++seen[content.substr(at + 5, content.find(' ', at) - at - 5)];
    }
  }
  // The number of different keys shows that no operation was lost; the counts checked next show
  // that none was packed twice.
  EXPECT_EQ(seen.size(), 1500u) << "every operation is packed";
  for (const auto& [number, count] : seen) EXPECT_EQ(count, 1) << "operation " << number << " packed " << count << " times";
  // The last record is number 1499, and 1499 / 3 = 499 seconds, which is 8 minutes 19 seconds
  // after 09:00:00.
  EXPECT_EQ(Unit01("lastoperationtime"), "2031-05-06 09:08:19");
}

TEST_F(LiveManagerRecords, ASecondLargerThanOnePackageGoesOutWholeInTheSameCycle) {
  // 600 warnings of ~150 bytes that all ended in one second: half as much again as one package.
  std::string values;
  for (int i = 0; i < 600; ++i) {
    if (!values.empty()) values += ",";
    // All rows share the end time 10:14:30, so there is no boundary between seconds at which the
    // set could be divided.
    values += "('2031-05-06 10:14:00', 1, 'w" + std::to_string(i) + " " + std::string(120, 'r') +
              "', 1, '2031-05-06 10:14:30', 0, 'T')";
  }
  Admin("insert into " + T("warningrecord") + " (time, code, info, level, endtime, confirmed, bindpointname) values " +
        values);
  auto manager = MakeManager();
  EXPECT_TRUE(manager->SaveWarnings());
  const Rows packages = Packages();
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0][1], "2031-05-06 10:15:00");
  // Both packages carry the same time, so the file name needs a suffix to stay distinct.
  EXPECT_EQ(packages[1][1], "2031-05-06 10:15:00_2") << "its own file name: it does not replace the first";
  std::map<std::string, int> seen;
  for (const auto& package : packages) {
    EXPECT_EQ(package[0], "2031-05-06 10:15:00");
    EXPECT_LE(package[4].size(), CZAFTDataLinkManager::kMaxRecordPackageBytes);
    // The second package repeats the heading with the time, so it can be read without the first.
    // Searching backwards from position 0 makes this a starts-with check.
    EXPECT_EQ(package[4].rfind("{\n   \"content\" : \"wdp:time:2031-05-06 10:15:00;", 0), 0u);
    for (std::size_t at = package[4].find(",1,w"); at != std::string::npos; at = package[4].find(",1,w", at + 1)) {
      // The four characters of ",1,w" are the level and the first letter of the text; the
      // warning's number follows up to the space.
      ++seen[package[4].substr(at + 4, package[4].find(' ', at) - at - 4)];
    }
  }
  EXPECT_EQ(seen.size(), 600u) << "every warning is packed";
  for (const auto& [number, count] : seen) EXPECT_EQ(count, 1) << "warning " << number << " packed " << count << " times";
  // The next cycle finds nothing left.
  Advance(63);
  EXPECT_TRUE(manager->SaveWarnings());
  EXPECT_EQ(Packages().size(), 2u);
}

TEST_F(LiveManagerRecords, APackageRefusedForItsDataIsSkippedWithALogLine) {
  // The trigger rejects just the packages containing the word and leaves the table usable for
  // others. A signal with this state reaches the client as error 1644, the number expected in the
  // log line.
  Admin("create trigger " + T("refuse_poison") + " before insert on " + T("dtu_send_buffer") +
        " for each row begin if new.content like '%poison%' then signal sqlstate '45000' set message_text = "
        "'refused'; end if; end");
  UserOperation("2031-05-06 10:00:00", "u", "poison");
  auto manager = MakeManager();
  platform::console::SetEnabled(true);
  testing::internal::CaptureStdout();
  // The call reports failure although the mark moves on, so the result alone does not tell whether
  // the records will be tried again.
  EXPECT_FALSE(manager->SaveUserOperations());
  const std::string printed = testing::internal::GetCapturedStdout();
  platform::console::SetEnabled(false);
  EXPECT_NE(printed.find("ERROR: User Operation records 2031-05-06 10:00:00 .. 2031-05-06 10:00:00 (1) refused by "
                         "the database (error 1644); skipped."),
            std::string::npos)
      << printed;
  // The mark has passed the refused record. If it stayed, the following cycles would meet the same
  // record again and get no further.
  EXPECT_EQ(Unit01("lastoperationtime"), "2031-05-06 10:00:00");
  // The next cycle goes on after the refused record.
  UserOperation("2031-05-06 10:01:00", "u", "fine");
  // Five cycles of 63 seconds are 315 seconds, which leads to 10:20:15. The new record is over 19
  // minutes old by then and is found because it lies after the mark.
  Advance(5 * 63);
  EXPECT_TRUE(manager->SaveUserOperations());
  const Rows packages = Packages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0][4], Package("orp:time:2031-05-06 10:20:15;2031-05-06 10:01:00|u|fine;", 9));
}

// The upper limit of a read excludes the current second, since more records could still end in it
// after the read. The next read has to include that second.
TEST_F(LiveManagerRecords, AWarningEndingInTheCurrentSecondIsPackedOnce) {
  // The read runs at 10:15:00; a warning ending in that very second goes with the next cycle only.
  Warning("2031-05-06 10:14:30", "2031-05-06 10:15:00", 2, "edge", "T1");
  WarningOperation("2031-05-06 10:15:00", "T1", "ack", "ops", "edge");
  auto manager = MakeManager();
  // No pause is needed between these two savers: neither stores a package, so no file names can
  // clash.
  EXPECT_TRUE(manager->SaveWarnings());
  EXPECT_TRUE(manager->SaveWarningOperations());
  Advance(63);
  EXPECT_TRUE(manager->SaveWarnings());
  Advance(1);
  EXPECT_TRUE(manager->SaveWarningOperations());
  const Rows packages = Packages();
  ASSERT_EQ(packages.size(), 2u);
  // The time 10:16:03 in the content shows that the second cycle packed the warning, not the
  // first.
  EXPECT_EQ(packages[0][4], Package("wdp:time:2031-05-06 10:16:03;2031-05-06 10:14:30,2,edge,T1,0;", 5));
  EXPECT_EQ(packages[1][4], Package("wop:time:2031-05-06 10:16:04;T1,ack,edge,ops;", 7));
}

// Tests the choice by itself, without a database. The pieces are not in time order, and the packed
// flags follow the order of the input.
TEST(RecordPackageChoice, OldestWholeSecondsBeforeNowWithinTheBudget) {
  using Piece = CZAFTDataLinkManager::CRecordPiece;
  // Ten bytes per piece make the budgets easy to follow: 25 has room for two pieces, 30 for
  // exactly three.
  const std::string ten(10, 'x');
  const std::vector<Piece> pieces = {{"2031-01-01 00:00:02", ten}, {"2031-01-01 00:00:01", ten},
                                     {"2031-01-01 00:00:02", ten}, {"2031-01-01 00:00:03", ten},
                                     {"2031-01-01 00:00:09", ten}};
  const struct {
    const char* name;
    std::size_t budget;
    const char* before;
    std::vector<bool> packed;
    // The second at which the next package starts; empty when nothing before the limit is left
    // over.
    const char* next;
    std::size_t skipped;
  } cases[] = {
      {"all before now", 1000, "2031-01-01 00:00:09", {true, true, true, true, false}, "", 0},
      {"a second is never split", 25, "2031-01-01 00:00:09", {false, true, false, false, false}, "2031-01-01 00:00:02", 0},
      {"two whole seconds", 30, "2031-01-01 00:00:09", {true, true, true, false, false}, "2031-01-01 00:00:03", 0},
      {"a second larger than a package", 15, "2031-01-01 00:00:09", {false, true, false, false, false},
       "2031-01-01 00:00:02", 0},
      {"an oldest second that alone is too large", 15, "2031-01-01 00:00:09", {false, true, false, false, false},
       "2031-01-01 00:00:02", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a budget of 25, second 01 takes 10 bytes and the two pieces of second 02 would bring it
    // to 30, so 02 waits as a whole. Second 03 would still fit but is not taken ahead of it. With
    // 30 the sum fits exactly.
    const auto choice = CZAFTDataLinkManager::ChooseRecordPackage(pieces, c.before, c.budget);
    EXPECT_EQ(choice.packed, c.packed);
    EXPECT_EQ(choice.next, c.next);
    EXPECT_EQ(choice.skipped, c.skipped);
  }
  // The oldest second alone is larger than a package: what fits goes, the rest is skipped.
  const std::vector<Piece> crowded = {{"2031-01-01 00:00:05", ten}, {"2031-01-01 00:00:05", ten},
                                      {"2031-01-01 00:00:05", ten}, {"2031-01-01 00:00:06", ten}};
  // The three pieces of second 05 need 30 bytes. Two fit into 25 and the third is given up.
  const auto choice = CZAFTDataLinkManager::ChooseRecordPackage(crowded, "2031-01-01 00:00:09", 25);
  EXPECT_EQ(choice.packed, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(choice.skipped, 1u);
  EXPECT_EQ(choice.skippedSecond, "2031-01-01 00:00:05");
  // The next package starts after the crowded second; starting there again would pack the first
  // two pieces twice.
  EXPECT_EQ(choice.next, "2031-01-01 00:00:06");
  // Multi-byte text counts as its escapes: three Chinese characters take 18 bytes.
  const auto escaped = CZAFTDataLinkManager::ChooseRecordPackage({{"2031-01-01 00:00:01", kHot}}, "2031-01-01 00:00:09", 17);
  // The nine raw UTF-8 bytes would have fitted into 17, but the 18 bytes of the escapes do not.
  EXPECT_EQ(escaped.count, 0u);
  EXPECT_EQ(escaped.skipped, 1u);
}

// ---- the thread, on the real clock

class LiveRecordThread : public LiveManagerTest {
 protected:
  // Polls every 20 ms and returns false once the time is up. The condition is tested before the
  // deadline, so it is tested at least once, and a result that arrives late in the last sleep
  // still counts.
  template <class Condition>
  bool WaitFor(Condition condition, int64_t ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  int UserPackages() {
    // Looks for the type in the stored JSON text, so it depends on the blanks around the colon
    // that the styled output writes.
    return std::stoi(AdminValue(std::string("select count(*) from ") + kTestDb +
                                ".dtu_send_buffer where content like '%\"type\" : 9%'"));
  }
};

TEST_F(LiveRecordThread, UserOperationsAreSavedInTheFifthCycle) {
  // 61 pauses of 20 ms keep the cycles more than a second apart, so every package has a file name
  // of its own.
  std::ofstream(m_folder + "/qorcore.ini") << "[testperiods]\nrecordpausems=20\n";
  // No lastoperationtime key is inserted by this test, so the record does not have to fall into a
  // time window.
  Admin(std::string("insert into ") + kTestDb + ".operation_record (user, OptRemark) values ('u', 'r')");
  auto manager = MakeManager(true, true);
  ASSERT_TRUE(manager->Init());
  ASSERT_TRUE(manager->IsRecordThreadRunning());
  // A cycle pauses for 61 times 20 ms, about 1.2 seconds, so five cycles take several seconds and
  // the limit of a minute leaves ample room.
  EXPECT_TRUE(WaitFor([&] { return UserPackages() > 0; }, 60000));
  // The package is noticed within about 20 ms, while the next cycle is more than a second away, so
  // the counter still shows the cycle that stored it.
  EXPECT_EQ(manager->GetRecordCycles(), 5);
  manager->Exit();
  EXPECT_FALSE(manager->IsRecordThreadRunning());
}

TEST_F(LiveRecordThread, StopEndsTheLongPauseWithinASecond) {
  auto manager = MakeManager(true, true);
  ASSERT_TRUE(manager->Init());
  // Past both savers of the first cycle: the thread is in its 61-second pause.
  ASSERT_TRUE(WaitFor([&] { return manager->GetRecordCycles() == 1; }, 30000));
  // The counter can already show 1 while the first cycle's savers are at work. This wait covers
  // them and the one-second pause between them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto start = Clock::now();
  manager->Exit();
  EXPECT_FALSE(manager->IsRecordThreadRunning());
  // The limit is far below the 61 seconds of the pause, so an Exit that sat the pause out would
  // fail, while the rest of the shutdown has time to finish.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 10000);
}

}  // namespace
}  // namespace mgrtest
