#include <gtest/gtest.h>

#include "dataengine/core/file_transfer/received_file_install.h"
#include "platform/text/text.h"
#include "tests/dataengine/filetransfer/transfer_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace transfertest;

class ReceivedFileInstallTest : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    fs::create_directories(m_folder / "DBFileVersion");
    m_received = m_folder / "DBFileVersion" / "ZAFTDATA20240102030405.s3db";
    WriteFile(m_received, "received project");
  }

  bool Install(std::vector<std::wstring>* lines = nullptr) {
    return InstallReceivedProjectFile(platform::text::Utf8ToWide(m_received.string()),
                                      [lines](const std::wstring& line) {
                                        if (lines) lines->push_back(line);
                                      });
  }

  fs::path m_received;
};

TEST_F(ReceivedFileInstallTest, ReceivedFileBecomesQordbS3dbAndReplacedFilesAreKept) {
  struct Case {
    const char* name;
    bool plainPresent;
    bool keyedPresent;
  };
  const Case cases[] = {
      {"running on qordb.4db", true, false},
      {"running on qordb.s3db", false, true},
      {"both present", true, true},
      {"no project file yet", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"qordb.4db", "qordb.s3db"}) {
      fs::remove(m_folder / name);
      fs::remove(m_folder / "DBFileVersion" / name);
    }
    if (c.plainPresent) WriteFile(m_folder / "qordb.4db", "old plain");
    if (c.keyedPresent) WriteFile(m_folder / "qordb.s3db", "old keyed");

    std::vector<std::wstring> lines;
    EXPECT_TRUE(Install(&lines));
    EXPECT_EQ(lines, std::vector<std::wstring>{L"DB File Copy Success...\r\n"});
    EXPECT_EQ(ReadFile(m_folder / "qordb.s3db"), "received project");
    EXPECT_FALSE(fs::exists(m_folder / "qordb.4db"));
    EXPECT_FALSE(fs::exists(m_folder / "qordb.s3db.part"));
    EXPECT_EQ(fs::exists(m_folder / "DBFileVersion" / "qordb.4db"), c.plainPresent);
    EXPECT_EQ(fs::exists(m_folder / "DBFileVersion" / "qordb.s3db"), c.keyedPresent);
    if (c.plainPresent) {
      EXPECT_EQ(ReadFile(m_folder / "DBFileVersion" / "qordb.4db"), "old plain");
    }
    if (c.keyedPresent) {
      EXPECT_EQ(ReadFile(m_folder / "DBFileVersion" / "qordb.s3db"), "old keyed");
    }
    // The received file stays where the download put it.
    EXPECT_EQ(ReadFile(m_received), "received project");
  }
}

TEST_F(ReceivedFileInstallTest, FailedBackupChangesNothing) {
  WriteFile(m_folder / "qordb.4db", "old plain");
  WriteFile(m_folder / "qordb.s3db", "old keyed");
  // A folder where the backup copy of qordb.s3db should go makes that copy fail.
  fs::create_directories(m_folder / "DBFileVersion" / "qordb.s3db");

  std::vector<std::wstring> lines;
  EXPECT_FALSE(Install(&lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"ERROR: Backup Current DB File qordb.s3db Failed!"), std::wstring::npos);
  EXPECT_EQ(ReadFile(m_folder / "qordb.4db"), "old plain");
  EXPECT_EQ(ReadFile(m_folder / "qordb.s3db"), "old keyed");
}

TEST_F(ReceivedFileInstallTest, MissingReceivedFileChangesNothing) {
  WriteFile(m_folder / "qordb.4db", "old plain");
  fs::remove(m_received);
  std::vector<std::wstring> lines;
  EXPECT_FALSE(Install(&lines));
  EXPECT_EQ(lines, std::vector<std::wstring>{L"DB File Copy Failed ERROR!!!\r\n"});
  EXPECT_EQ(ReadFile(m_folder / "qordb.4db"), "old plain");
  EXPECT_FALSE(fs::exists(m_folder / "qordb.s3db"));
  EXPECT_FALSE(InstallReceivedProjectFile(L"", {}));
}

}  // namespace
