// The DTU sender with its unit01 settings on the live MySQL server, against the centre simulator:
// the package settings, the write time, and core updates flagged only when the installation
// allows them.
#include <gtest/gtest.h>

#include <fstream>

#include "common/db/common_db_access.h"
#include "common/tools/text_functions.h"
#include "dataengine/remote/dtu_sender.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"
#include "tests/dataengine/fieldbus/sim_peer.h"
#include "tests/dataengine/remote/dtu_test_support.h"
#include "tests/support/e2e_support.h"

namespace {

using dtutest::Contains;
using dtutest::WaitUntil;

// The fixture joins a test database, a simulated centre and a sender under test. Tests write
// unit01 rows first where they need them, then call Start, let the centre send frames, and read
// the effects back from the database, the log or the sender.
class LiveDtuSender : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    Admin(dtutest::CreateUnit01Sql(dbtest::kTestDb));
    ASSERT_TRUE(ConnectToTestDb(m_access));
    platform::console::SetEnabled(false);
    ASSERT_TRUE(m_centre.Start()) << m_centre.Output();
  }
  void TearDown() override {
    // The sender stops before the centre and the database go away, since it uses both. The check
    // for null matters because TearDown also runs when SetUp failed before a sender existed.
    if (m_sender) m_sender->Exit();
    m_sender.reset();
    m_centre.Stop();
    platform::console::SetEnabled(true);
    dbtest::LiveDbTest::TearDown();
  }
  void Start(bool allowCoreUpdate) {
    // The temporary stream is closed at the end of this statement, so the complete setting is on
    // disk before the sender is created and initialised.
    std::ofstream(m_folder + "/qorcore.ini") << "[dtu]\nallowcoreupdate=" << (allowCoreUpdate ? 1 : 0) << "\n";
    m_sender = dtutest::MakeTcpSender(m_centre.Port(), &m_access);
    ASSERT_TRUE(m_sender->InitDTU());
  }
  std::string Unit01(const std::string& key) {
    return AdminValue(std::string("select unitproperty02 from ") + dbtest::kTestDb + ".unit01 where unitproperty01 = '" +
                      key + "'");
  }
  void CentreSends(const std::string& actions) {
    const std::string name = dtutest::QueueCentreActions(m_centre.Folder(), actions);
    // The centre's report says that the bytes were sent, not that the sender has handled them.
    // Tests therefore wait for an effect or use Barrier.
    ASSERT_TRUE(m_centre.WaitFor("sent " + name, 1, 10000)) << m_centre.Output();
  }
  // A command frame after others, so that the frames before it were handled once its row is there.
  void Barrier() {
    CentreSends(R"([{"raw": "DTUServerCmd:barrier;;\n"}])");
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(WaitUntil([&] { return m_sender->GetReceiveDTUServerEvent(rows); }, 30000));
  }
  std::string ErrorLog() {
    const SystemTime now = platform::time::LocalNow();
    // The file name holds the local date, so this reads the log of the current day.
    return e2e::ReadFileText(m_folder + platform::text::Format("/log/core_err_%d_%02d_%02d.log", now.wYear,
                                                               now.wMonth, now.wDay));
  }

  // Members are destroyed in reverse order, so the sender goes before the database access whose
  // address it was given.
  Zaftdatalink::CCommonDBAccess m_access;
  simtest::SimPeer m_centre{"dtu_centre.py", "dtu_centre_live"};
  std::unique_ptr<CDTUSender> m_sender;
};

TEST_F(LiveDtuSender, SettingsComeFromUnit01AndSendsRecordTheirTime) {
  // The row must exist before Start, because the settings are expected to be in place once InitDTU
  // returns. The interval is left out on purpose to show its default of 1000.
  Admin(std::string("insert into ") + dbtest::kTestDb + ".unit01 (unitproperty01, unitproperty02) values ('TCPSendFilePackageSize', '1500')");
  Start(false);
  EXPECT_EQ(m_sender->PackageSize(), 1500);
  EXPECT_EQ(m_sender->PackageInterval(), 1000);
  EXPECT_EQ(Unit01("TCPSendFilePackageInterval"), "1000") << "a missing key is created with its default";
  EXPECT_EQ(Unit01("ReserverSerial"), "0");
  EXPECT_FALSE(m_sender->ReserveOn());
  EXPECT_TRUE(m_sender->SendCoreStart("site"));
  // The first 10 characters are the date; the time of day would differ between the send and this
  // check.
  EXPECT_EQ(Unit01("dtusendtime").substr(0, 10), SystemTimeToText(platform::time::LocalNow()).substr(0, 10));
}

// A block of 4095 bytes gives a text of 4095 + 17 = 4112 bytes, more than the 4048 that fit. The
// file of 5000 bytes needs two blocks, 4095 and 905, so the first one fails and the second would
// fit. Each of the three ways to send a file must report the failure.
TEST_F(LiveDtuSender, AFileWhoseBlockFrameFailedIsNotReportedSent) {
  // Blocks of 4095 bytes make frames past the TCP frame limit: each is cut, and the centre cannot
  // rebuild the file although the small end frame goes through.
  Admin(std::string("insert into ") + dbtest::kTestDb + ".unit01 (unitproperty01, unitproperty02) values ('TCPSendFilePackageSize', '4095')");
  Start(false);
  m_sender->SetFileIntervalForTesting(1);
  const std::string path = m_folder + "/cut.dat";
  std::ofstream(path, std::ios::binary) << std::string(5000, 'c');
  EXPECT_FALSE(m_sender->SendFile(path));
  EXPECT_FALSE(m_sender->SendRealDataFile(path, 3));
  EXPECT_FALSE(m_sender->SendHistoryDataFile(path, 4));
  EXPECT_TRUE(Contains(ErrorLog(), "cut.dat: block 1 of 2 frame not sent")) << ErrorLog();
}

// The distance is measured between the times in the frames, not by the clock. From 10:00 the time
// 10:09 is ignored, while 10:10 is accepted, so exactly ten minutes are enough.
TEST_F(LiveDtuSender, AWriteTimeCountsOnlyTenMinutesAfterTheLast) {
  Start(false);
  CentreSends(R"([{"raw": "DTUWriteTime:2030-01-01 10:00:00;;\n"}])");
  ASSERT_TRUE(WaitUntil([&] { return Unit01("dtusendtime") == "2030-01-01 10:00:00"; }, 30000));
  CentreSends(R"([{"raw": "DTUWriteTime:2030-01-01 10:09:00;;\nDTUWriteTime:not a time;;\n"}])");
  // An ignored frame changes nothing that could be waited for. The barrier shows that both frames
  // before it have been handled, so the unchanged value is a real result.
  Barrier();
  EXPECT_EQ(Unit01("dtusendtime"), "2030-01-01 10:00:00") << "9 minutes later is ignored";
  CentreSends(R"([{"raw": "DTUWriteTime:2030-01-01 10:10:00;;\n"}])");
  EXPECT_TRUE(WaitUntil([&] { return Unit01("dtusendtime") == "2030-01-01 10:10:00"; }, 30000));
}

// The same archive is sent under both settings. Its files are unpacked even when the flag is
// refused; the setting decides about the two unit01 flags, and these need the core's file in the
// archive.
TEST_F(LiveDtuSender, CoreUpdatesAreFlaggedOnlyWhenAllowed) {
  Start(false);
  const std::string update = R"([{"archive": {"kind": "Fup", "name": "core.zip",
                                   "entries": [["qorcore.exe", "new core"], ["readme.txt", "r"]]}}])";
  CentreSends(update);
  // The log line marks the point where the decision was made; without this wait the flags could
  // look unset merely because the update was still in progress.
  ASSERT_TRUE(WaitUntil([&] { return Contains(ErrorLog(), "core update not flagged"); }, 30000)) << ErrorLog();
  EXPECT_EQ(e2e::ReadFileText(m_folder + "/fileupdate/qorcore.exe"), "new core") << "the files are installed";
  EXPECT_EQ(Unit01("updatecore"), "");
  EXPECT_EQ(Unit01("updatedog"), "");
  // The first sender has to end here, because Start rewrites the ini file and puts a new sender in
  // its place.
  m_sender->Exit();
  m_sender.reset();

  Start(true);
  CentreSends(R"([{"archive": {"kind": "Fup", "name": "plain.zip", "entries": [["readme.txt", "r"]]}}])");
  Barrier();
  EXPECT_EQ(Unit01("updatecore"), "") << "an archive without the core sets nothing";
  CentreSends(update);
  // The two flags are written one after the other: wait for both.
  EXPECT_TRUE(WaitUntil([&] { return Unit01("updatecore") == "1" && Unit01("updatedog") == "1"; }, 30000))
      << "updatecore " << Unit01("updatecore") << ", updatedog " << Unit01("updatedog");
}

}  // namespace
