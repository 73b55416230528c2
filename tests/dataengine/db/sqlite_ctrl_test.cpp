// The SQLite point source on files made with the sqlcipher tool: plain and keyed files, a "4db"
// path opened without the key, a write with a quote read back by the tool, a missing file.
#include "dataengine/sources/db/sqlite_ctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/project/sqlite_access.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

const char kTable[] =
    "create table vals (k text, v text); insert into vals values ('a','1.5'),('b','it''s'),('c',NULL),('中','温度');";

DataPointEntry Point(const std::string& path, const std::string& key, const std::wstring& name,
                     const std::wstring& row, const std::wstring& table = L"vals") {
  DataPointEntry p;
  p.name = name;
  p.param1 = platform::text::Utf8ToWide(path);
  p.param2 = platform::text::Utf8ToWide(key);
  p.param3 = table;
  p.param4 = L"k";
  p.param5 = L"v";
  p.param6 = row;
  p.param7 = L"1";
  return p;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::map<std::wstring, std::wstring> Values(CSqliteCtrl& engine) {
  CSqliteCtrl::ValueSet set;
  engine.GetValueSet(set);
  return {set.begin(), set.end()};
}

class SqliteSource : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    m_dir = testenv::ScratchDir("sqlite_source");
  }
  void TearDown() override { platform::console::SetEnabled(true); }
  std::filesystem::path m_dir;
};

TEST_F(SqliteSource, ReadsPlainKeyedAndFourDbFilesAndWritesBack) {
  struct Case {
    std::string file, key, pointKey;
  } cases[] = {
      {"plain.s3db", "", ""},
      {"keyed.s3db", "s3cret;x", "s3cret;x"},
      {"project.4db", "", "ignored-key"},  // "4db" files are opened without the key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (m_dir / c.file).string();
    ASSERT_EQ(testcli::RunSqlcipher(path, c.key, kTable).exitCode, 0);
    CSqliteCtrl engine;
    engine.SetPeriodsForTesting(10, 10);
    engine.SetIndex(3);
    engine.SetPointList({Point(path, c.pointKey, L"pa", L"a"), Point(path, c.pointKey, L"pb", L"b"),
                         Point(path, c.pointKey, L"pc", L"c"), Point(path, c.pointKey, L"pz", L"中"),
                         Point(path, c.pointKey, L"pa2", L"a")});
    ASSERT_TRUE(engine.Init());
    EXPECT_TRUE(WaitFor([&] {
      auto v = Values(engine);
      return v[L"pa"] == L"1.5" && v[L"pb"] == L"it's" && v[L"pz"] == L"温度" && v[L"pa2"] == L"1.5";
    }));
    EXPECT_EQ(Values(engine).count(L"time_update_sqlite3"), 1u);
    EXPECT_EQ(Values(engine)[L"pc"], L"");

    EXPECT_TRUE(engine.SetValue(L"pb", L"o'clock \"x\""));
    EXPECT_FALSE(engine.SetValue(L"nobody", L"1"));
    engine.Exit();
    const testcli::CliResult read = testcli::RunSqlcipher(path, c.key, "select v from vals where k='b';");
    EXPECT_EQ(read.output, "o'clock \"x\"\n");
  }
}

// Another program reading the file at the moment of a write: the write waits for its lock.
TEST_F(SqliteSource, AWriteWaitsForAReaderOfTheFile) {
  const std::string path = (m_dir / "shared.s3db").string();
  std::filesystem::remove(path);
  ASSERT_EQ(testcli::RunSqlcipher(path, "", kTable).exitCode, 0);
  CSqliteCtrl engine;
  engine.SetPeriodsForTesting(3600000, 3600000);
  engine.SetPointList({Point(path, "", L"pa", L"a")});
  ASSERT_TRUE(engine.Init());
  {
    CSqliteAcess reader(path, "");
    ASSERT_TRUE(reader.GetOpenState());
    ASSERT_EQ(reader.SqlExe("begin"), 0);
    ASSERT_EQ(reader.SqlQuery("select v from vals"), 0);
    ASSERT_EQ(reader.SqlStep(), 100);  // a row: the reader holds its shared lock
    std::thread release([&reader] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      reader.SqlFinalize();
      reader.SqlExe("commit");
    });
    EXPECT_TRUE(engine.SetValue(L"pa", L"2.5"));
    release.join();
  }
  engine.Exit();
  EXPECT_EQ(testcli::RunSqlcipher(path, "", "select v from vals where k='a';").output, "2.5\n");
}

TEST_F(SqliteSource, RefusesBadSettingsAndNeverCreatesAMissingFile) {
  const std::string path = (m_dir / "gone.s3db").string();
  {
    CSqliteCtrl engine;
    engine.SetPointList({Point(path, "", L"pa", L"a")});
    EXPECT_FALSE(engine.Init());
    CSqliteCtrl::ValueSet set;
    engine.GetValueSet(set);
    EXPECT_EQ(set.size(), 2u);  // the points and the status point, also after a failed start
  }
  {
    CSqliteCtrl engine;
    engine.SetPointList({Point(path, "", L"pa", L"a", L"")});
    EXPECT_FALSE(engine.Init());
  }
  const std::string existing = (m_dir / "real.s3db").string();
  ASSERT_EQ(testcli::RunSqlcipher(existing, "", kTable + std::string("create table x (id int);")).exitCode, 0);
  {
    CSqliteCtrl engine;
    engine.SetPointList({Point(existing, "", L"pa", L"a", L"vals; drop table x")});
    EXPECT_FALSE(engine.Init());
    EXPECT_FALSE(engine.SetValue(L"pa", L"9"));
  }
  EXPECT_EQ(testcli::RunSqlcipher(existing, "", "select count(*) from x;").output, "0\n");
  // The file vanishes after the start: reads and writes fail without creating it.
  {
    CSqliteCtrl engine;
    engine.SetPeriodsForTesting(10, 10);
    engine.SetPointList({Point(existing, "", L"pa", L"a")});
    ASSERT_TRUE(engine.Init());
    EXPECT_TRUE(WaitFor([&] { return Values(engine)[L"pa"] == L"1.5"; }));
    engine.Exit();
    std::filesystem::remove(existing);
    engine.UpdateValue();
    EXPECT_FALSE(engine.SetValue(L"pa", L"2"));
    EXPECT_FALSE(std::filesystem::exists(existing));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The file is opened for every cycle: a file that goes away and comes back is read again at the
// next turn of the read interval (1 s here, with the default second), never created meanwhile.
TEST_F(SqliteSource, AFileThatComesBackIsReadAtTheNextTurn) {
  const std::string path = (m_dir / "back.s3db").string();
  const std::string away = (m_dir / "away.s3db").string();
  std::filesystem::remove(path);
  ASSERT_EQ(testcli::RunSqlcipher(path, "", kTable).exitCode, 0);
  CSqliteCtrl engine;
  ASSERT_EQ(engine.SecondMs(), CSqliteCtrl::kSecondMs);
  engine.SetPointList({Point(path, "", L"pa", L"a")});
  ASSERT_TRUE(engine.Init());
  ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"pa"] == L"1.5"; }));

  std::filesystem::rename(path, away);
  ASSERT_EQ(testcli::RunSqlcipher(away, "", "update vals set v='back' where k='a';").exitCode, 0);
  // A cycle runs while the file is missing: the status point takes its time.
  const std::wstring before = Values(engine)[L"time_update_sqlite0"];
  ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"time_update_sqlite0"] != before; }));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Values(engine)[L"pa"], L"1.5");

  std::filesystem::rename(away, path);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Values(engine)[L"pa"] == L"back"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - back,
            std::chrono::milliseconds(CSqliteCtrl::kSecondMs + CSqliteCtrl::kPointMs + 4000));
  engine.Exit();
}

TEST_F(SqliteSource, ReadIntervalFromParamSeven) {
  struct Case {
    std::wstring param7;
    int interval;
  } cases[] = {{L"", 60}, {L"5", 5}, {L"0", 0}};
  const std::string path = (m_dir / "i.s3db").string();
  ASSERT_EQ(testcli::RunSqlcipher(path, "", kTable).exitCode, 0);
  for (const Case& c : cases) {
    CSqliteCtrl engine;
    DataPointEntry p = Point(path, "", L"pa", L"a");
    p.param7 = c.param7;
    engine.SetPointList({p});
    ASSERT_TRUE(engine.Init());
    EXPECT_EQ(engine.GetReadIntervalSeconds(), c.interval);
    engine.Exit();
  }
}

}  // namespace
