// The BACnet engine of the data-link manager without a device: the adapter's settings, the write
// refusing a text without a number, and the one-time network status report.
#include <gtest/gtest.h>

#include "dataengine/core/engines/bacnet_engine.h"
#include "platform/time/clock.h"
#include "tests/dataengine/manager/manager_fixture.h"

namespace mgrtest {
namespace {

// A manager holding an adapter that was never started.
class CBacnetTestManager : public CTestManager {
 public:
  using CTestManager::CTestManager;
  void AttachUnstartedEngine() { m_bacnetEngine = std::make_shared<CBacnetEngine>(this, GetCommonDBAccess()); }
};

using ManagerBacnet = ManagerTest;

TEST_F(ManagerBacnet, NoPointsNoEngineAndWritesNeedAnEngineAndANumber) {
  CBacnetTestManager manager(nullptr, nullptr, true);
  EXPECT_TRUE(manager.InitBacnetEngine({}));
  EXPECT_EQ(manager.GetBacnetEngine(), nullptr);
  EXPECT_FALSE(manager.SetBacnetValue(Row("b1", L"12.5")));
  EXPECT_FALSE(manager.WriteBacnetStatusOnce());

  manager.AttachUnstartedEngine();
  const CBacnetEngine::Settings& s = manager.GetBacnetEngine()->GetSettings();
  EXPECT_EQ((std::vector<int>{s.readinterval, s.readtypeinterval, s.readcmdinterval, s.readbacnetmode, s.readtimeout,
                              s.bacnetreadlimit, s.precision, s.writepriority}),
            (std::vector<int>{30, 1, 500, 0, 2000, 20, 6, 0}))
      << "the values without common access";
  EXPECT_TRUE(manager.SetBacnetValue(Row("b1", L"12.5"))) << "handed to the engine";
  EXPECT_TRUE(manager.SetBacnetValue(Row("b1", L" -3e1")));
  EXPECT_FALSE(manager.SetBacnetValue(Row("b1", L"abc"))) << "nothing is sent for a text without a number";
  EXPECT_FALSE(manager.SetBacnetValue(Row("b1", L"")));
}

TEST_F(ManagerBacnet, NetworkStatusOnceFromTheFifthMinute) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2024, 3, 5, 10, 0, 0));
  platform::time::SetClock(&clock);
  {
    CBacnetTestManager manager(nullptr, nullptr, true);
    manager.AttachUnstartedEngine();
    clock.AdvanceMs(3 * 60000);
    EXPECT_FALSE(manager.WriteBacnetStatusOnce());
    clock.AdvanceMs(90000);  // 4.5 minutes: still the fourth whole minute
    EXPECT_FALSE(manager.WriteBacnetStatusOnce());
    clock.AdvanceMs(30000);
    EXPECT_TRUE(manager.WriteBacnetStatusOnce());
    clock.AdvanceMs(60000);
    EXPECT_FALSE(manager.WriteBacnetStatusOnce()) << "once per run";
  }
  platform::time::SetClock(nullptr);
}

using LiveManagerBacnet = LiveManagerTest;

TEST_F(LiveManagerBacnet, AdapterReadsItsSettingsWithoutWritingThemBack) {
  Admin(std::string("delete from ") + kTestDb + ".unit01");
  ASSERT_TRUE(m_common.WriteUnit01(L"readtypeinterval", L""));
  ASSERT_TRUE(m_common.WriteUnit01(L"writepriority", L"8"));
  ASSERT_TRUE(m_common.WriteUnit01(L"readinterval", L"5"));
  CBacnetEngine engine(nullptr, &m_common);
  const CBacnetEngine::Settings& s = engine.GetSettings();
  EXPECT_EQ(s.readtypeinterval, 0) << "an empty stored value reads 0";
  EXPECT_EQ(s.writepriority, 8);
  EXPECT_EQ(s.readinterval, 5);
  EXPECT_EQ(s.precision, 2);
  EXPECT_EQ(s.bacnetreadlimit, 20);
  EXPECT_EQ(Unit01("readtypeinterval"), "");
  EXPECT_EQ(Unit01("readtimeout"), "2000") << "created with its default";
}

TEST_F(LiveManagerBacnet, SeedsTheDriverAndWritesTheNetworkStatus) {
  m_points = PointTable({Point(L"bn_seeded", L"bacnet"), Point(L"vp", L"vpoint")});
  CBacnetTestManager manager(m_points.get(), &m_realTime, true);
  manager.SetCommonDBAccess(&m_common);
  manager.AttachUnstartedEngine();
  CBacnetCtrl& driver = *manager.GetBacnetEngine()->GetDriver();
  DataPointEntry point = m_points->GetEntry(L"bn_seeded");
  point.param1 = L"1234";
  point.param2 = L"AV";
  point.param3 = L"1";
  driver.SetPointList({point});
  Admin(std::string("insert into ") + kTestDb +
        ".realtimedata_input (pointname, pointvalue) values ('bn_seeded', '19.25')");
  manager.SeedEngineValues();
  EXPECT_EQ(driver.GetPointList(CBacnetCtrl::kAV)[0].value, 19.25);
  EXPECT_EQ(driver.GetPointList(CBacnetCtrl::kAV)[0].failCount, 99) << "seeding does not make a value fresh";

  manager.WriteBacnetNetworkStatus();
  EXPECT_EQ(Unit01("BacnetFind"), "0");
  EXPECT_EQ(Unit01("BacnetDevice"), "");
  EXPECT_EQ(Unit01("BacnetIP"), "0.0.0.0");
  EXPECT_NE(Unit01("EthIP").find("127.0.0.1|"), std::string::npos);
}

}  // namespace
}  // namespace mgrtest
