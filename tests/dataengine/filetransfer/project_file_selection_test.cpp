#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "dataengine/core/project_file_selection.h"
#include "platform/text/text.h"
#include "tests/dataengine/filetransfer/transfer_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace transfertest;

class ProjectFileSelectionTest : public ProgramFolderTest {
 protected:
  std::wstring InFolder(const char* name) const {
    return platform::text::Utf8ToWide((m_folder / name).string());
  }
};

TEST_F(ProjectFileSelectionTest, ChoosesOrBuildsTheProjectFile) {
  struct Case {
    const char* name;
    bool plain;                       // qordb.4db present
    bool keyed;                       // qordb.s3db present
    bool demo;                        // DBFileVersion/demo1.4db present
    std::optional<std::string> ini;   // qorcore.ini content, none: no file
    bool expectPlain;                 // PrepareDBFile4db finds or builds qordb.4db
    bool expectBuilt;
  };
  const Case cases[] = {
      {"both files: qordb.4db is used, qordb.s3db stays", true, true, false, std::nullopt, true, false},
      {"only qordb.s3db", false, true, false, std::nullopt, false, false},
      {"no ini file: built from the demonstration file", false, false, true, std::nullopt, true, true},
      {"dbbuild 0: built", false, false, true, "[core]\ndbbuild=0\n", true, true},
      {"dbbuild 1: not built", false, false, true, "[core]\ndbbuild=1\n", false, false},
      {"dbbuild empty: not built", false, false, true, "[core]\ndbbuild=\n", false, false},
      {"dbbuild missing: not built", false, false, true, "[core]\nserver=10.0.0.5\n", false, false},
      {"no demonstration file", false, false, false, std::nullopt, false, false},
      {"project file present: never rebuilt", true, false, true, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    if (c.plain) WriteFile(m_folder / "qordb.4db", "plain project");
    if (c.keyed) WriteFile(m_folder / "qordb.s3db", "keyed project");
    if (c.demo) {
      fs::create_directories(m_folder / "DBFileVersion");
      WriteFile(m_folder / "DBFileVersion" / "demo1.4db", "demo project");
    }
    if (c.ini) WriteFile(m_folder / "qorcore.ini", *c.ini);

    std::vector<std::wstring> lines;
    const std::wstring plain = PrepareDBFile4db([&](const std::wstring& line) { lines.push_back(line); });
    EXPECT_EQ(plain, c.expectPlain ? InFolder("qordb.4db") : L"");
    EXPECT_EQ(PrepareDBFileS3db(), c.keyed ? InFolder("qordb.s3db") : L"");
    if (c.expectBuilt) {
      EXPECT_EQ(lines, std::vector<std::wstring>{L"INFO : Init build qordb.4db by demo1.4db.\r\n"});
      EXPECT_EQ(ReadFile(m_folder / "qordb.4db"), "demo project");
    } else {
      EXPECT_TRUE(lines.empty());
      if (c.plain) {
        EXPECT_EQ(ReadFile(m_folder / "qordb.4db"), "plain project");
      }
      if (!c.plain) {
        EXPECT_FALSE(fs::exists(m_folder / "qordb.4db"));
      }
    }
    if (c.keyed) {
      EXPECT_EQ(ReadFile(m_folder / "qordb.s3db"), "keyed project");
    }
    // The working folders exist after every call, also when a project file was found.
    EXPECT_TRUE(fs::is_directory(m_folder / "Temp"));
    EXPECT_TRUE(fs::is_directory(m_folder / "DBFileVersion"));
  }
}

TEST_F(ProjectFileSelectionTest, NamesInAnyLetterCaseAndOnlyReadableFiles) {
  WriteFile(m_folder / "qorcore.ini", "[core]\ndbbuild=1\n");
  // Copied from Windows with another letter case: found, and the file stays as it is.
  WriteFile(m_folder / "QorDB.4DB", "plain project");
  WriteFile(m_folder / "QORDB.S3DB", "keyed project");
  EXPECT_EQ(PrepareDBFile4db(), InFolder("QorDB.4DB"));
  EXPECT_EQ(PrepareDBFileS3db(), InFolder("QORDB.S3DB"));
  // The exact name wins over a variant; the variant is kept.
  WriteFile(m_folder / "qordb.4db", "exact project");
  EXPECT_EQ(PrepareDBFile4db(), InFolder("qordb.4db"));
  EXPECT_EQ(ReadFile(m_folder / "QorDB.4DB"), "plain project");

  // A name that cannot be opened for reading (here a link to a socket: the tests run as root, who
  // reads any file) is no project file.
  fs::remove(m_folder / "QorDB.4DB");
  fs::remove(m_folder / "qordb.4db");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = "/tmp/qor_selection_" + std::to_string(::getpid()) + ".sock";
  ::unlink(socketPath.c_str());
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(socketPath, m_folder / "qordb.4db");
  EXPECT_EQ(PrepareDBFile4db(), L"");
  ::close(listener);
  ::unlink(socketPath.c_str());
}

TEST_F(ProjectFileSelectionTest, FolderNamedLikeTheProjectFileIsNotOne) {
  fs::create_directories(m_folder / "qordb.4db");
  fs::create_directories(m_folder / "qordb.s3db");
  WriteFile(m_folder / "qorcore.ini", "[core]\ndbbuild=1\n");
  EXPECT_EQ(PrepareDBFile4db(), L"");
  EXPECT_EQ(PrepareDBFileS3db(), L"");
}

}  // namespace
