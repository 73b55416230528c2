// Set-up of the data-link manager: the unit01 settings with their defaults written back, the
// constructor values when they cannot be read, the two Redis connections and the threads Init
// starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/settings/install_settings.h"
#include "platform/text/text.h"
#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/dataengine/manager/manager_fixture.h"
#include "tests/support/test_env.h"

namespace mgrtest {
namespace {

using Settings = CZAFTDataLinkManager::Settings;

// Every setting with its unit01 default and the value it gives.
struct DefaultCase {
  const char* key;
  const char* stored;  // what unit01 holds after Init ("<missing>": never written)
  // In each row one of the two member pointers is set and the other is null. That decides which
  // kind of member is compared, so a new row must keep to it.
  int Settings::*intField;
  bool Settings::*boolField;
  // A bool setting is given here as 0 or 1.
  int expected;
};

// The first test checks these rows against unit01 and the loaded settings. The test with the
// unconnected access borrows only the keys and member pointers, because there the members hold the
// constructor values and not these.
const DefaultCase kDefaults[] = {
    {"opcclientmaxpoint", "10000", &Settings::opcclientmaxpoint, nullptr, 10000},
    {"opcclientthread", "0", nullptr, &Settings::opcclientthread, 0},
    {"opcmutilcount", "1", &Settings::opcmutilcount, nullptr, 1},
    {"opccmdsleep", "500", &Settings::opccmdsleep, nullptr, 500},
    {"opcupdaterate", "500", &Settings::opcupdaterate, nullptr, 500},
    {"opcasync20mode", "0", nullptr, &Settings::opcasync20mode, 0},
    {"opcasync20interval", "60", &Settings::opcasync20interval, nullptr, 60},
    {"opclanguageid", "0", &Settings::opclanguageid, nullptr, 0},
    {"opcmultiadd", "1000", &Settings::opcmultiadd, nullptr, 1000},
    {"opccmdsleepfromdevice", "500", &Settings::opccmdsleepfromdevice, nullptr, 500},
    {"opcpollsleep", "60", &Settings::opcpollsleep, nullptr, 60},
    {"opcpollsleepfromdevice", "60", &Settings::opcpollsleepfromdevice, nullptr, 60},
    {"opcreconnectignore", "0", &Settings::opcreconnectignore, nullptr, 0},
    {"enableSecurity", "0", nullptr, &Settings::enableSecurity, 0},
    {"disableCheckQuality", "0", nullptr, &Settings::disableCheckQuality, 0},
    {"opcmainpollsleep", "10", &Settings::opcmainpollsleep, nullptr, 10},
    {"precision", "2", &Settings::precision, nullptr, 2},
    {"maxinsertlimit", "10000", &Settings::maxinsertlimit, nullptr, 10000},
    {"remotesetopc", "0", &Settings::remotesetopc, nullptr, 0},
    {"remotesetmodbus", "0", &Settings::remotesetmodbus, nullptr, 0},
    {"remotesetbacnet", "0", &Settings::remotesetbacnet, nullptr, 0},
    {"remotesetsimens", "0", &Settings::remotesetsimens, nullptr, 0},
    {"remotesetmysql", "0", &Settings::remotesetmysql, nullptr, 0},
    {"remotesetsqlserver", "0", &Settings::remotesetsqlserver, nullptr, 0},
    {"remotesetsqlite", "0", &Settings::remotesetsqlite, nullptr, 0},
    {"debugopc", "0", &Settings::debugopc, nullptr, 0},
    {"opcreconnect", "30", &Settings::opcreconnect, nullptr, 30},
    {"opccheckreconnect", "5", &Settings::opccheckreconnect, nullptr, 5},
    {"modbusmutilcount", "99", &Settings::modbusmutilcount, nullptr, 99},
    {"modbusidinterval", "500", &Settings::modbusidinterval, nullptr, 500},
    {"modbustimeout", "5000", &Settings::modbustimeout, nullptr, 5000},
    {"modbuspollinterval", "5", &Settings::modbuspollinterval, nullptr, 5},
    {"remotesetinterval", "20", &Settings::remotesetinterval, nullptr, 20},
    {"modbusdissingleread", "0", nullptr, &Settings::modbusdissingleread, 0},
    {"modbussavelog", "0", nullptr, &Settings::modbussavelog, 0},
    {"co3pcmdinterval", "500", &Settings::co3pcmdinterval, nullptr, 500},
    {"co3ptimeout", "5000", &Settings::co3ptimeout, nullptr, 5000},
    {"co3prollinterval", "60", &Settings::co3prollinterval, nullptr, 60},
};

// Widens a bool member to 0 or 1 so that one comparison serves both kinds of row. A row with both
// pointers null would dereference a null member pointer here.
int Field(const Settings& settings, const DefaultCase& c) {
  return c.intField != nullptr ? settings.*c.intField : static_cast<int>(settings.*c.boolField);
}

class LiveManagerSettings : public LiveManagerTest {};

// The test stores nothing in unit01 beforehand, so it relies on starting without these keys; the
// rows it compares are then the ones Init wrote.
TEST_F(LiveManagerSettings, EmptyBoardGetsEveryDefault) {
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  EXPECT_TRUE(manager->IsSettingsLoaded());
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.key);
    // The table text and the member are checked separately, since either could be right alone. For
    // precision, unit01 must hold "2" and the member must be 2; a member left at its constructor
    // value would show 6.
    EXPECT_EQ(Unit01(c.key), c.stored);
    EXPECT_EQ(Field(manager->GetSettings(), c), c.expected);
  }
  // Read with an empty default, which the reader inserts.
  EXPECT_EQ(Unit01("deep_logic_redis_address"), "");
  // An empty address names no server, so the connection object keeps an empty host and Init still
  // succeeds.
  EXPECT_EQ(manager->GetDeepLogicRedis().Host(), "");
  // The manager's log lines reach the core error log of the log access.
  EXPECT_NE(ErrorFiles(false).find("INFO : Update Core Status Once..."), std::string::npos);
  EXPECT_TRUE(manager->Exit());
}

// Separates three outcomes for a stored text: replaced in unit01 by the default, kept and
// converted, or kept while the member alone takes the default. An empty precision becomes "2" in
// the table, whereas an empty opcreconnect stays empty there and the member is 30.
TEST_F(LiveManagerSettings, StoredValuesAreReadAndEmptyOnesReplaced) {
  const struct {
    const char* key;
    const char* before;
    const char* after;  // in unit01 after Init
    // Paired as in DefaultCase: one pointer is set, the other null.
    int Settings::*intField;
    bool Settings::*boolField;
    int expected;
  } cases[] = {
      {"opcclientmaxpoint", "0", "10000", &Settings::opcclientmaxpoint, nullptr, 10000},
      {"opcclientmaxpoint", "2500", "2500", &Settings::opcclientmaxpoint, nullptr, 2500},
      {"precision", "", "2", &Settings::precision, nullptr, 2},
      {"precision", "0", "0", &Settings::precision, nullptr, 0},  // only opcclientmaxpoint treats "0" as empty
      {"modbustimeout", "1234", "1234", &Settings::modbustimeout, nullptr, 1234},
      {"maxinsertlimit", "25rows", "25rows", &Settings::maxinsertlimit, nullptr, 25},  // leading digits
      {"co3ptimeout", "soon", "soon", &Settings::co3ptimeout, nullptr, 0},
      {"opcclientthread", "7", "7", nullptr, &Settings::opcclientthread, 1},
      {"enableSecurity", "x", "x", nullptr, &Settings::enableSecurity, 0},
      // Not written back: an empty stored value stays empty, the member takes the default.
      {"debugopc", "", "", &Settings::debugopc, nullptr, 0},
      {"opcreconnect", "", "", &Settings::opcreconnect, nullptr, 30},
      {"opccheckreconnect", "9", "9", &Settings::opccheckreconnect, nullptr, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.before);
    // Init of the preceding case filled unit01 with defaults. Emptying it makes the value under
    // test the only row the next manager finds.
    Admin(std::string("delete from ") + kTestDb + ".unit01");
    ASSERT_TRUE(m_common.WriteUnit01(platform::text::Utf8ToWide(c.key), platform::text::Utf8ToWide(c.before)));
    auto manager = MakeManager();
    ASSERT_TRUE(manager->Init());
    // The stored text survives even where the number differs from it: "25rows" stays as it is and
    // gives 25. "soon" has no leading digits and gives 0, not the default 5000, because only an
    // empty text calls for the default.
    EXPECT_EQ(Unit01(c.key), c.after);
    const Settings& settings = manager->GetSettings();
    // The selection is spelled out again because this local struct is not a DefaultCase and cannot
    // be passed to Field(). For the bool cases, "7" reads as true and "x" as false.
    EXPECT_EQ(c.intField != nullptr ? settings.*c.intField : static_cast<int>(settings.*c.boolField), c.expected);
    manager->Exit();
  }
}

TEST_F(LiveManagerSettings, UnconnectedCommonAccessKeepsTheConstructorValues) {
  m_points = PointTable({Point(L"V1", L"vpoint")});
  // Declared before the manager, which keeps a pointer to it, so that it is destroyed after the
  // manager.
  Zaftdatalink::CCommonDBAccess unconnected;
  auto manager = MakeManager();
  manager->SetCommonDBAccess(&unconnected);

  // The point value buffer cannot be read: Init gives up before the engines.
  EXPECT_FALSE(manager->Init());
  // The failed Init leaves no virtual-point store and no running thread behind, which lets the
  // same manager be initialised again below.
  EXPECT_EQ(manager->GetMemoryLink(), nullptr);
  EXPECT_FALSE(manager->AnyThreadRunning());

  // With the restore out of the way, Init goes on with the constructor values.
  manager->skipPointBuffer = true;
  ASSERT_TRUE(manager->Init());
  // Init returning true does not mean that the settings were read; this flag is what tells the two
  // apart.
  EXPECT_FALSE(manager->IsSettingsLoaded());
  const Settings defaults;
  const Settings& settings = manager->GetSettings();
  // These four are pinned as literals because the loop below compares with a fresh Settings object
  // and would follow a changed constructor value unnoticed. Each also differs from its unit01
  // default (6 against 2, 2000 against 5, 2000 against 5000, 20 against 1), so a mix-up of the two
  // sets shows.
  EXPECT_EQ(settings.precision, 6);
  EXPECT_EQ(settings.modbuspollinterval, 2000);
  EXPECT_EQ(settings.co3ptimeout, 2000);
  EXPECT_EQ(settings.opcmutilcount, 20);
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.key);
    // The row's expected value is left out on purpose: it is the unit01 default, which applies
    // only when the table can be read.
    EXPECT_EQ(Field(settings, c), Field(defaults, c));
  }
  EXPECT_EQ(Unit01("precision"), "<missing>");
  // The engines are created all the same.
  ASSERT_NE(manager->GetMemoryLink(), nullptr);
  EXPECT_EQ(manager->GetMemoryLink()->GetPointList().size(), 1u);
  manager->Exit();
}

TEST_F(LiveManagerSettings, InitWithoutPointTableFails) {
  CZAFTDataLinkManager manager(nullptr, &m_realTime, true);
  manager.SetCommonDBAccess(&m_common);
  EXPECT_FALSE(manager.Init());
  EXPECT_FALSE(manager.AnyThreadRunning());
  // The common access is connected here, so a missing row shows that Init gave up over the absent
  // point table before writing any defaults.
  EXPECT_EQ(Unit01("precision"), "<missing>");
}

// ---- Redis connections

class LiveManagerRedis : public LiveManagerTest {};

TEST_F(LiveManagerRedis, LocalServerComesFromTheInstallationSettings) {
  const testenv::ServerSettings& servers = testenv::Servers();
  {
    auto manager = MakeManager();
    ASSERT_TRUE(manager->Init());
    EXPECT_TRUE(manager->GetLocalRedis().IsConnected());
    EXPECT_EQ(manager->GetLocalRedis().Host(), servers.redisHost);
    EXPECT_EQ(manager->GetLocalRedis().Port(), servers.redisPort);
    manager->Exit();
  }
  // A local server that is not there does not stop Init.
  settings::InstallSettings install = settings::Install();
  install.redisPort = mqtest::FreeTcpPort();
  // Has to precede the second Init, which takes the local server's address from these settings
  // when it connects.
  settings::SetInstallSettingsForTesting(install);
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  EXPECT_FALSE(manager->GetLocalRedis().IsConnected());
  // The port is recorded although the connection failed, which proves that the changed setting was
  // used and not the running server's port.
  EXPECT_EQ(manager->GetLocalRedis().Port(), install.redisPort);
  manager->Exit();
}

// The address has the form host, port, password, separated by commas, with the last two optional.
// The cases call the parsing and connecting step directly; the end of the test repeats one form
// through Init.
TEST_F(LiveManagerRedis, DeepLogicAddressForms) {
  const testenv::ServerSettings& servers = testenv::Servers();
  const std::string host = servers.redisHost;
  const int port = servers.redisPort;
  const int closed = mqtest::FreeTcpPort();
  // The test may be given a server of its own; whether the standard port answers is then a fact of
  // the machine (scripts/services.sh keeps a server there too).
  const bool standardAnswers = [&] {
    // The test's own server already sits on the standard port, so no probe is needed.
    if (port == 6379) return true;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6379);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }();
  // A server of the test's own with a password.
  const int securePort = mqtest::FreeTcpPort();
  mqtest::CChildProcess secure;
  // Waiting for the ready message matters: without it the cases that expect a connection to this
  // server would race with its start.
  ASSERT_TRUE(secure.Start({"redis-server", "--port", std::to_string(securePort), "--bind", "127.0.0.1",
                            "--requirepass", "deep-logic-pw", "--save", "", "--appendonly", "no", "--dir",
                            testenv::ScratchDir("dlmanager_redis").string(), "--logfile", ""}) &&
              secure.WaitForOutput("Ready to accept connections", 10000))
      << secure.Output();

  const struct {
    std::string address;
    std::string host;
    // Stays 0 for the empty address, since the default of 6379 applies only once a host is given.
    int port;
    bool connected;
  } cases[] = {
      {"", "", 0, false},
      {host, host, 6379, standardAnswers},  // the port defaults to 6379
      {host + "," + std::to_string(port), host, port, true},
      {host + ",,", host, 6379, standardAnswers},  // an empty port is the standard one, empty password no AUTH
      {host + "," + std::to_string(closed), host, closed, false},
      {"127.0.0.1," + std::to_string(securePort) + ",deep-logic-pw", "127.0.0.1", securePort, true},
      {"127.0.0.1," + std::to_string(securePort) + ",wrong", "127.0.0.1", securePort, false},
      {"127.0.0.1," + std::to_string(securePort), "127.0.0.1", securePort, true},  // connects; AUTH not sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A new manager for each address keeps a connection or host from the preceding case out of the
    // result.
    CTestManager manager(m_points.get(), &m_realTime, true);
    manager.ConnectDeepLogicRedis(platform::text::Utf8ToWide(c.address));
    EXPECT_EQ(manager.GetDeepLogicRedis().Host(), c.host);
    EXPECT_EQ(manager.GetDeepLogicRedis().Port(), c.port);
    // A wrong password counts as not connected, but a missing one still counts as connected
    // because no AUTH is sent. IsConnected therefore does not promise that a server requiring a
    // password will accept commands.
    EXPECT_EQ(manager.GetDeepLogicRedis().IsConnected(), c.connected);
  }

  // Through Init: the key is read and not rewritten.
  const std::string address = host + "," + std::to_string(port);
  ASSERT_TRUE(m_common.WriteUnit01(L"deep_logic_redis_address", platform::text::Utf8ToWide(address)));
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  EXPECT_TRUE(manager->GetDeepLogicRedis().IsConnected());
  EXPECT_EQ(manager->GetSettings().deep_logic_redis_address, platform::text::Utf8ToWide(address));
  // A count of one rules out a second row for the key, which comparing the value alone would not
  // reveal.
  EXPECT_EQ(AdminValue(std::string("select count(*) from ") + kTestDb +
                       ".unit01 where unitproperty01 = 'deep_logic_redis_address'"),
            "1");
  manager->Exit();
}

// ---- threads started by Init

class LiveManagerThreads : public LiveManagerTest {};

TEST_F(LiveManagerThreads, RecordThreadOnlyInSiteModeWithItsSwitch) {
  const struct {
    bool siteMode;
    bool recordSwitch;
    bool recordThread;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  // The record thread needs both conditions, so each case with one of them off must leave it
  // stopped. The history and diagnose threads are expected in all three.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "site " << c.siteMode << " switch " << c.recordSwitch);
    auto manager = MakeManager(c.siteMode, c.recordSwitch);
    ASSERT_TRUE(manager->Init());
    EXPECT_EQ(manager->m_recordThread.Running(), c.recordThread);
    EXPECT_TRUE(manager->m_historyDataThread.Running());
    EXPECT_TRUE(manager->m_historyTableThread.Running());
    ASSERT_NE(manager->m_diagnose, nullptr);
    EXPECT_TRUE(manager->m_diagnose->thread.Running());
    // The diagnose part holds a pointer to the manager's own common access and no separate one, so
    // that object must outlive the thread.
    EXPECT_EQ(manager->m_diagnose->commonAccess, &m_common);
    manager->Exit();
  }
}

TEST_F(LiveManagerThreads, PresenceFlagsFollowThePointTable) {
  m_points = PointTable({Point(L"K1", L"KNX"), Point(L"V1", L"vpoint")});
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  EXPECT_TRUE(manager->m_hasKNX);
  EXPECT_FALSE(manager->m_hasModbusEquipment);
  EXPECT_FALSE(manager->m_hasSiemensTCP);  // no Siemens TCP table read in its cycles
  // This manager is still in scope when the loop below replaces m_points, so it is shut down
  // first.
  manager->Exit();

  // Both kinds must raise the same flag, and each gets its own table and manager so that neither
  // can hide a failure of the other.
  for (const wchar_t* kind : {L"simense1200tcp", L"simense300tcp"}) {
    m_points = PointTable({Point(L"S1", kind)});
    auto siemens = MakeManager();
    ASSERT_TRUE(siemens->Init());
    EXPECT_TRUE(siemens->m_hasSiemensTCP) << platform::text::WideToUtf8(kind);
    siemens->Exit();
  }
}

// ---- minute re-read of the debug switches, and the seeding at start

TEST_F(LiveManagerThreads, DebugSwitchesNeedAConnectedCommonAccess) {
  // Init is not called on this manager, so the switches are read only where the test calls
  // ReadDebugSettings.
  auto manager = MakeManager();
  Zaftdatalink::CCommonDBAccess unconnected;
  manager->SetCommonDBAccess(&unconnected);
  ASSERT_TRUE(m_common.WriteUnit01(L"debugbacnet", L"3"));
  manager->ReadDebugSettings();
  // The table already holds "3", so a 0 here shows that nothing was read through the unconnected
  // access.
  EXPECT_EQ(manager->GetDebugBacnet(), 0);

  manager->SetCommonDBAccess(&m_common);
  // Removes the row so that the next read has to create it; with "3" still stored, the default
  // would not be written.
  ASSERT_TRUE(m_common.DeleteUnit01(L"debugbacnet"));
  manager->ReadDebugSettings();
  EXPECT_EQ(Unit01("debugbacnet"), "0");  // created with its default
  ASSERT_TRUE(m_common.WriteUnit01(L"debugbacnet", L"3"));
  // The change is picked up by calling the read again on the same manager, without a restart.
  manager->ReadDebugSettings();
  EXPECT_EQ(manager->GetDebugBacnet(), 3);
}

TEST_F(LiveManagerThreads, VirtualPointsStartWithTheirStoredValues) {
  m_points = PointTable({Point(L"V1", L"vpoint"), Point(L"K1", L"KNX")});
  auto manager = MakeManager();
  ASSERT_TRUE(manager->Init());
  // Init rewrote the table from the point value buffer ("0" for a new point).
  Admin(std::string("delete from ") + kTestDb + ".realtimedata_input");
  // Covers a virtual point, a point of another kind and a name that is not in the point table. The
  // rows go in after Init, which would otherwise overwrite them.
  Admin(std::string("insert into ") + kTestDb +
        ".realtimedata_input (pointname, pointvalue) values ('V1', '12'), ('K1', '5'), ('ghost', '1')");
  manager->SeedEngineValues();
  std::wstring value;
  ASSERT_TRUE(manager->GetMemoryLink()->GetValueText(L"V1", value));
  // "12" can only come from the inserted row, as Init had left "0" for this new point.
  EXPECT_EQ(value, L"12");
  // A stored row alone does not create a virtual point: the name must also be in the point table.
  EXPECT_FALSE(manager->GetMemoryLink()->GetValueText(L"ghost", value));
  manager->Exit();
}

}  // namespace
}  // namespace mgrtest
