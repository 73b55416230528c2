/*
 * Exercises reading and writing of INI files with Windows rules: what counts as section, key and
 * value, and which bytes a write may touch. Each test first calls UseFolder, then mostly seeds the
 * file with raw bytes, goes through the profile functions with wide strings, and compares results
 * or the whole file byte for byte, so a lost comment, line end or key order shows. The last tests
 * let threads and then processes change one file at once, where every update has to survive the
 * read and rewrite of the others.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini/ini_file.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ini;

// Returns the raw bytes, so line ends and bytes that are invalid in the code page can be compared
// exactly.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// m_path is empty until UseFolder has run, so each test calls that first. It only names the file;
// tests write it themselves or leave it missing to see it created.
class IniTest : public ::testing::Test {
 protected:
  void UseFolder(const std::string& name) {
    m_dir = testenv::ScratchDir(name);
    m_path = (m_dir / "qorcore.ini").string();
  }
  fs::path m_dir;
  std::string m_path;
};

TEST_F(IniTest, ReadsWithTheWindowsRules) {
  UseFolder("ini_read");
  // Mixes CR LF with LF, names its first section a second time in other case, and has a key before
  // any section, so that one file serves all the cases below.
  WriteText(m_path,
            "; comment=ignored\r\n"
            "orphan=before any section\r\n"
            "[Core]\r\n"
            "  Server =  192.168.1.10  \r\n"
            "quoted=\"  spaced  \"\r\n"
            "single='x'\r\n"
            "half=\"open\r\n"
            "lone=\"\r\n"
            "empty=\r\n"
            "noequals\r\n"
            "twice=first\r\n"
            "twice=second\r\n"
            "eq=a=b\r\n"
            "# hash=comment\r\n"
            "[ zaftgateway ]\n"
            "delaywhenstart=20\n"
            "[core]\r\n"
            "late=in a second copy of the section\r\n");
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* expected;
  };
  // "<default>" means that the key was not found, while an empty result means it was found without
  // a value, as for "noequals". Quotes go only as a pair: "half" and "lone" keep theirs, because a
  // single character cannot be both opening and closing quote. The split is at the first equals
  // sign, so "eq" gives "a=b".
  const Case cases[] = {
      {L"core", L"server", L"192.168.1.10"},
      {L"CORE", L"SERVER", L"192.168.1.10"},
      {L" core ", L" Server", L"192.168.1.10"},
      {L"core", L"quoted", L"  spaced  "},
      {L"core", L"single", L"x"},
      {L"core", L"half", L"\"open"},
      {L"core", L"lone", L"\""},
      {L"core", L"empty", L""},
      {L"core", L"noequals", L""},
      {L"core", L"twice", L"first"},
      {L"core", L"eq", L"a=b"},
      {L"core", L"; comment", L"<default>"},
      {L"core", L"# hash", L"<default>"},
      {L"core", L"late", L"<default>"},  // only the first section of a name is read
      {L"core", L"orphan", L"<default>"},
      {L"ZaftGateway", L"delaywhenstart", L"20"},
      {L"zaftgateway", L"missing", L"<default>"},
      {L"missing", L"server", L"<default>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << fs::path(c.section).string() << "] "
                                    << fs::path(c.key).string());
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, L"<default>", m_path), c.expected);
  }
  // This reader has no default and tells the two states apart itself: an empty string for a key
  // without value, nullopt for no key.
  EXPECT_EQ(ReadProfileValue(L"core", L"empty", m_path), std::wstring());
  EXPECT_EQ(ReadProfileValue(L"core", L"absent", m_path), std::nullopt);
  EXPECT_EQ(GetPrivateProfileString(L"core", L"x", L"15  ", (m_dir / "none.ini").string()), L"15")
      << "missing file gives the default without its trailing blanks";
}

TEST_F(IniTest, ReadsIntegers) {
  UseFolder("ini_int");
  // Digits are read up to the first other character, so "12abc" gives 12 and "abc" gives 0. The
  // default 5 is used only when the value is empty or the key is missing, not when the text is no
  // number.
  WriteText(m_path,
            "[n]\r\na=42\r\nb= -7 \r\nc=0x1F\r\nd=12abc\r\ne=abc\r\nf=\r\ng=4294967297\r\n");
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"a", 5, m_path), 42);
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"b", 5, m_path), -7);
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"c", 5, m_path), 31);
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"d", 5, m_path), 12);
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"e", 5, m_path), 0);
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"f", 5, m_path), 5);
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"g", 5, m_path), 1) << "32-bit wrap";
  EXPECT_EQ(GetPrivateProfileInt(L"n", L"missing", 5, m_path), 5);
}

TEST_F(IniTest, WritingKeepsEveryOtherLineAndTheKeyOrder) {
  UseFolder("ini_write_keep");
  // The last line has no line end on purpose: a key added after it must first complete that line.
  WriteText(m_path,
            "; site settings\r\n"
            "[core]\r\n"
            "Server = old   ; not a comment\r\n"
            "interval=500\r\n"
            "\r\n"
            "; gateway follows\r\n"
            "[zaftgateway]\r\n"
            "delaywhenstart=15");

  // The key is matched without regard to case, but the file keeps its own spelling and the blanks
  // around the equals sign. Everything after them is the value, including the text behind the
  // semicolon, so all of it is replaced.
  ASSERT_TRUE(WritePrivateProfileString(L"CORE", L"server", L"10.0.0.7", m_path));
  // A new key goes after the last key of its section, ahead of the blank line and the comment that
  // lead to the next section.
  ASSERT_TRUE(WritePrivateProfileString(L"core", L"sitemode", L"1", m_path));
  ASSERT_TRUE(WritePrivateProfileString(L"zaftgateway", L"RedundencyIP", L"", m_path));
  // A section that does not exist yet is added at the end of the file, with a blank line before
  // it.
  ASSERT_TRUE(WritePrivateProfileString(L"master", L"MasterTCPPort", L"9502", m_path));

  EXPECT_EQ(ReadAll(m_path),
            "; site settings\r\n"
            "[core]\r\n"
            "Server = 10.0.0.7\r\n"
            "interval=500\r\n"
            "sitemode=1\r\n"
            "\r\n"
            "; gateway follows\r\n"
            "[zaftgateway]\r\n"
            "delaywhenstart=15\r\n"
            "RedundencyIP=\r\n"
            "\r\n"
            "[master]\r\n"
            "MasterTCPPort=9502\r\n");
  EXPECT_EQ(GetPrivateProfileString(L"core", L"server", L"", m_path), L"10.0.0.7");
}

TEST_F(IniTest, NewFilesAndLineEndStyles) {
  UseFolder("ini_new");
  ASSERT_TRUE(WritePrivateProfileString(L"core", L"dbbuild", L"1", m_path));
  EXPECT_EQ(ReadAll(m_path), "[core]\r\ndbbuild=1\r\n");

  const std::string unixPath = (m_dir / "unix.ini").string();
  // The file ends its lines with LF alone, and the added line must follow that; only a new file
  // starts with CR LF.
  WriteText(unixPath, "[a]\nx=1\n");
  ASSERT_TRUE(WritePrivateProfileString(L"a", L"y", L"2", unixPath));
  EXPECT_EQ(ReadAll(unixPath), "[a]\nx=1\ny=2\n");

  EXPECT_FALSE(WritePrivateProfileString(L"a", L"b", L"c", (m_dir / "no" / "x.ini").string()));
}

TEST_F(IniTest, DeletesKeysAndSections) {
  UseFolder("ini_delete");
  WriteText(m_path, "[a]\r\nx=1\r\ny=2\r\n[b]\r\nz=3\r\n[A]\r\nw=4\r\n");
  ASSERT_TRUE(WritePrivateProfileString(L"A", L"X", nullptr, m_path));
  EXPECT_EQ(ReadAll(m_path), "[a]\r\ny=2\r\n[b]\r\nz=3\r\n[A]\r\nw=4\r\n");
  // Deleting a key that is not there counts as success.
  ASSERT_TRUE(WritePrivateProfileString(L"a", L"missing", nullptr, m_path));
  // Both [a] and [A] go. Since reads use the first section of a name, a remaining second one would
  // suddenly become visible.
  ASSERT_TRUE(DeletePrivateProfileSection(L"a", m_path));
  EXPECT_EQ(ReadAll(m_path), "[b]\r\nz=3\r\n");

  ASSERT_TRUE(WritePrivateProfileString(L"a", L"x", nullptr, (m_dir / "none.ini").string()));
  EXPECT_FALSE(fs::exists(m_dir / "none.ini")) << "deleting nothing creates no file";
}

TEST_F(IniTest, RefusesTextThatWouldAddLines) {
  UseFolder("ini_refuse");
  WriteText(m_path, "[core]\r\ndbpassword=x\r\n");
  // Written as it stands, this value would start a new line and set a key of its own. The next
  // calls try the same through the section name, and a key holding an equals sign would be split
  // at the wrong place when read.
  EXPECT_FALSE(WritePrivateProfileString(L"core", L"server", L"a\r\n[core]\r\ndbbuild=1", m_path));
  EXPECT_FALSE(WritePrivateProfileString(L"core]\r\n[x", L"k", L"v", m_path));
  EXPECT_FALSE(WritePrivateProfileString(L"core", L"k=v", L"v", m_path));
  EXPECT_FALSE(WritePrivateProfileString(L"core", L"", L"v", m_path));
  EXPECT_FALSE(WritePrivateProfileString(L"core", L"\u00e9\u20ac\U0001F600", L"v", m_path))
      << "a key the code page cannot hold could never be read back";
  // One comparison covers all the refused calls: none of them changed a byte.
  EXPECT_EQ(ReadAll(m_path), "[core]\r\ndbpassword=x\r\n");
}

TEST_F(IniTest, TextIsCodePage936AndUntouchedBytesStay) {
  UseFolder("ini_cp936");
  // "\x81\x30" is not a complete GBK character: such a line must come back byte for byte.
  WriteText(m_path, "[\xB2\xE2\xCA\xD4]\r\nraw=\x81\x30\xFF\r\n");
  EXPECT_EQ(GetPrivateProfileString(L"\u6d4b\u8bd5", L"missing", L"d", m_path), L"d");
  // The section is found through its encoded name, and only the new line is encoded. Decoding and
  // encoding the whole file again could alter the incomplete character in the "raw" line.
  ASSERT_TRUE(WritePrivateProfileString(L"\u6d4b\u8bd5", L"\u540d", L"\u503c", m_path));
  EXPECT_EQ(ReadAll(m_path), "[\xB2\xE2\xCA\xD4]\r\nraw=\x81\x30\xFF\r\n\xC3\xFB=\xD6\xB5\r\n");
  EXPECT_EQ(GetPrivateProfileString(L"\u6d4b\u8bd5", L"\u540d", L"", m_path), L"\u503c");
}

TEST_F(IniTest, DefaultsAreWrittenBack) {
  UseFolder("ini_defaults");
  WriteText(m_path, "[zaftgateway]\r\nsitemode=\r\nkept=7\r\n");

  // Only the missing key is written to the file. "kept" returns its own value and the empty
  // "sitemode" stays empty.
  EXPECT_EQ(ReadIniWithDefault(m_path, L"zaftgateway", L"delaywhenstart", L"15"), L"15");
  EXPECT_EQ(ReadIniWithDefault(m_path, L"zaftgateway", L"kept", L"1"), L"7");
  EXPECT_EQ(ReadIniWithDefault(m_path, L"zaftgateway", L"sitemode", L"1"), L"")
      << "an empty value counts as present";
  EXPECT_EQ(ReadAll(m_path), "[zaftgateway]\r\nsitemode=\r\nkept=7\r\ndelaywhenstart=15\r\n");

  // This variant also replaces an empty value. It fills the existing "sitemode" line, keeping its
  // spelling, instead of adding a second one.
  EXPECT_EQ(ReadIniWithDefaultWhenEmpty(m_path, L"ZAFTGATEWAY", L"SITEMODE", L"1"), L"1");
  EXPECT_EQ(ReadIniWithDefaultWhenEmpty(m_path, L"master", L"MasterTCPPort", L"9502"), L"9502");
  EXPECT_EQ(ReadAll(m_path),
            "[zaftgateway]\r\nsitemode=1\r\nkept=7\r\ndelaywhenstart=15\r\n\r\n"
            "[master]\r\nMasterTCPPort=9502\r\n");

  const std::string fresh = (m_dir / "fresh.ini").string();
  // Storing a default also creates a file that does not exist.
  EXPECT_EQ(ReadIniWithDefault(fresh, L"core", L"dbbuild", L"0"), L"0");
  EXPECT_EQ(GetPrivateProfileString(L"core", L"dbbuild", L"", fresh), L"0");
}

TEST_F(IniTest, OwnerOnlyModeForSecrets) {
  UseFolder("ini_mode");
  ASSERT_TRUE(WritePrivateProfileString(L"install", L"brokerpassword", L"pw", m_path,
                                        IniFileMode::kOwnerOnly));
  struct stat st {};
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(WritePrivateProfileString(L"install", L"redishost", L"127.0.0.1", m_path));
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a later plain write keeps the mode";

  // The mode is loosened from outside and the same value written again, so a writer that stops
  // early when nothing changes must still set 0600.
  ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivateProfileString(L"install", L"redishost", L"127.0.0.1", m_path,
                                        IniFileMode::kOwnerOnly));
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "applied even when the value does not change";
}

// A write replaces the file as a whole, so two cycles that overlap without a lock would each drop
// the other's key. Eight threads with 25 keys each must leave all 200.
TEST_F(IniTest, ConcurrentWritersLoseNoUpdate) {
  UseFolder("ini_concurrent");
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads
    // already run.
    writers.emplace_back([this, t] {
      for (int k = 0; k < kKeysEach; ++k) {
        const std::wstring key = L"k" + std::to_wstring(t) + L"_" + std::to_wstring(k);
        // Even keys take the plain write, odd ones the path that stores a default, so both kinds
        // of writer compete for the file.
        if (k % 2 == 0) {
          WritePrivateProfileString(L"s", key, std::to_wstring(k), m_path);
        } else {
          ReadIniWithDefault(m_path, L"s", key, std::to_wstring(k));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysEach; ++k) {
      const std::wstring key = L"k" + std::to_wstring(t) + L"_" + std::to_wstring(k);
      // "lost" is returned for a key that is not in the file, so the failure message names what
      // happened.
      EXPECT_EQ(GetPrivateProfileString(L"s", key, L"lost", m_path), std::to_wstring(k));
    }
  }
}

// A mutex in memory does not reach across fork, so this needs exclusion that other processes also
// see. Four children with 20 keys each must leave 80.
TEST_F(IniTest, WritersInOtherProcessesLoseNoUpdate) {
  UseFolder("ini_processes");
  constexpr int kProcesses = 4;
  constexpr int kKeysEach = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < kKeysEach; ++k) {
        const std::wstring key = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(k);
        // The write stands left of the && so that it still runs after an earlier one has failed.
        ok = WritePrivateProfileString(L"s", key, std::to_wstring(k), m_path) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // All children are waited for before the file is read; otherwise a key still to be written would
  // look lost.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeysEach; ++k) {
      const std::wstring key = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(k);
      EXPECT_EQ(GetPrivateProfileString(L"s", key, L"lost", m_path), std::to_wstring(k));
    }
  }
}

}  // namespace
