// The logic engine's project-file access on files made by the sqlcipher tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/sqlite_access.h"
#include "platform/console/console.h"
#include "tests/logicengine/logic_project_fixture.h"

namespace {

namespace fs = std::filesystem;
using logictest::kProjectKey;
using qorlogic::CSqliteAcess;

// CountRows takes this result of SqlStep as one more row; a different result ends its loop.
constexpr int kRow = 100;

// The base fixture supplies the folder m_dir and the encrypted project file m_project. A test
// fills that file with BuildProject or builds a plain one beside it, opens it through CSqliteAcess
// and judges the outcome by GetOpenState, CountRows and the console text.
class LogicProjectFileTest : public logictest::LogicProjectTest {
 protected:
  void SetUp() override {
    LogicProjectTest::SetUp();
    // Two tests compare captured console text, so console output is switched on here for the whole
    // fixture.
    platform::console::SetEnabled(true);
  }
  // Number of list_point rows the access object finds.
  static int CountRows(CSqliteAcess& file) {
    // A refused query gives -1, which keeps a file that can't be read apart from a readable one
    // with an empty table, which gives 0.
    if (file.SqlQuery("select * from list_point;") != 0) return -1;
    int rows = 0;
    while (file.SqlStep() == kRow) ++rows;
    // The statement is finished before the count is returned, so the object can take another
    // query.
    file.SqlFinalize();
    return rows;
  }
  // A path of exactly length bytes holding a copy of the project file.
  fs::path CopyToPathOfLength(size_t length) {
    const std::string file = "f.s3db";
    // The 2 stands for the separators before and after the padding folder. With a 30-byte m_dir
    // and the 6-byte file name, base is 38, and a length of 259 needs a folder name of 221
    // letters.
    const size_t base = m_dir.string().size() + 2 + file.size();
    EXPECT_LT(base, length);
    const fs::path folder = m_dir / std::string(length - base, 'p');
    // One folder name may hold at most 255 bytes on the usual Linux file systems, so the padding
    // has to fit in a single name.
    EXPECT_LE(length - base, 255u);
    fs::create_directories(folder);
    fs::copy_file(m_project, folder / file, fs::copy_options::overwrite_existing);
    EXPECT_EQ((folder / file).string().size(), length);
    return folder / file;
  }
};

TEST_F(LogicProjectFileTest, AnEncryptedFileOpensWithTheKeyAndAPlainOneUnderAMarkedFolderWithout) {
  BuildProject({logictest::Row(1, "'a'", "vpoint"), logictest::Row(2, "'b'", "vpoint")});
  CSqliteAcess keyed(m_project.string(), kProjectKey);
  ASSERT_TRUE(keyed.GetOpenState());
  EXPECT_EQ(CountRows(keyed), 2);

  // The marker sits in the folder name here, while the file name has none. The access object is
  // still handed the key and has to leave it unused.
  const fs::path plain = m_dir / "site4db" / "qordb.s3db";
  fs::create_directories(plain.parent_path());
  logictest::BuildFile(plain, "",
                       testproject::ListPointSchemaSql() + "\nINSERT INTO list_point (id, name) VALUES (1, 'p');");
  CSqliteAcess unkeyed(plain.string(), kProjectKey);
  ASSERT_TRUE(unkeyed.GetOpenState());
  EXPECT_EQ(CountRows(unkeyed), 1) << "the key was applied to a plain file";
}

TEST_F(LogicProjectFileTest, TheMarkerIsFoundInAnyLetterCase) {
  // A project file copied from Windows may carry an upper-case name.
  for (const char* name : {"QORDB.4DB", "Qordb.4Db"}) {
    SCOPED_TRACE(name);
    const fs::path plain = m_dir / name;
    logictest::BuildFile(plain, "",
                         testproject::ListPointSchemaSql() + "\nINSERT INTO list_point (id, name) VALUES (1, 'p');");
    CSqliteAcess file(plain.string(), kProjectKey);
    ASSERT_TRUE(file.GetOpenState());
    EXPECT_EQ(CountRows(file), 1) << "the key was applied to a plain file";
  }
}

TEST_F(LogicProjectFileTest, AMissingFileIsReportedLeftClosedAndNotCreated) {
  // Capturing starts before the object is built because the constructor itself prints the message.
  testing::internal::CaptureStdout();
  CSqliteAcess missing((m_dir / "none.s3db").string(), kProjectKey);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: DB File Not Exist!!!\n");
  EXPECT_FALSE(missing.GetOpenState());
  EXPECT_EQ(CountRows(missing), -1);
  // SQLite creates a missing file on a default open, so the absence of the file is checked as well
  // as the closed state.
  EXPECT_FALSE(fs::exists(m_dir / "none.s3db"));
}

TEST_F(LogicProjectFileTest, AWrongKeyFindsNoRowsAndReportsFileAndReasonNotTheKey) {
  BuildProject({logictest::Row(1, "'a'", "vpoint")});
  const std::string wrongKey = "not-the-key.913";
  testing::internal::CaptureStdout();
  CSqliteAcess file(m_project.string(), wrongKey);
  // SQLCipher checks a key only when it first reads a page, so the open succeeds and the wrong key
  // shows up at the first query.
  EXPECT_TRUE(file.GetOpenState());
  EXPECT_EQ(CountRows(file), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: Project file query failed (" + m_project.string() + "): "), std::string::npos) << out;
  EXPECT_NE(out.find("not a database"), std::string::npos) << out;
  EXPECT_EQ(out.find(wrongKey), std::string::npos);
  EXPECT_EQ(out.find(kProjectKey), std::string::npos);
}

TEST_F(LogicProjectFileTest, APathOf259BytesOpens) {
  BuildProject({logictest::Row(1, "'a'", "vpoint")});
  // 259 bytes is the longest path that opens; the next test takes the same steps with one byte
  // more.
  const fs::path path = CopyToPathOfLength(259);
  CSqliteAcess file(path.string(), kProjectKey);
  EXPECT_EQ(CountRows(file), 1);
}

TEST_F(LogicProjectFileTest, APathOf260BytesEndsTheProgramWithExitCode1) {
  BuildProject({logictest::Row(1, "'a'", "vpoint")});
  const fs::path path = CopyToPathOfLength(260);
  // The threadsafe style starts the test program anew for the child, which runs this test from its
  // beginning up to the EXPECT_EXIT statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The constructor runs in a child process, so its exit leaves the test program alive. The text
  // is matched against the child's standard error.
  EXPECT_EXIT(CSqliteAcess(path.string(), kProjectKey), ::testing::ExitedWithCode(1), "Could not open database: ");
}

}  // namespace
