/*
 * Checks the path, file and lock helpers of platform::files against a real file system. The file
 * tests build a starting state in a scratch folder, call a helper, then look at the disk on their
 * own through ReadAll, ModeOf or std::filesystem. Some tests change state of the whole process,
 * such as the program folder, PATH, the working folder or the lock folder, and put it back before
 * they end, because later tests in the same process depend on it. Where another account or a
 * second process is needed, a forked child does the work and reports through its exit status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using platform::files::InstanceLock;

// Binary mode keeps CR LF and high bytes as they are. A file that cannot be opened reads as an
// empty string, so a comparison with non-empty text still fails.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the content has been handed over
// before the next call looks at the file. Old content is truncated.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Masks off the file type, so 0100640 becomes 0640, which can be compared with a chmod value. The
// result -1 matches no real mode. A link is followed to its target.
int ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The expected name ties this test to the name of the test binary: renaming that binary breaks it.
TEST(ProgramFolderTest, IsTheExecutablesFolderUnlessOverridden) {
  const std::string exe = platform::files::ProgramPath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(fs::path(exe).filename().string(), "platform_tests");
  EXPECT_EQ(platform::files::ProgramFileName(), "platform_tests");
  const std::string folder = platform::files::ProgramFolder();
  EXPECT_EQ(folder, fs::path(exe).parent_path().string());
  EXPECT_NE(folder.back(), '/');

  // The override loses its trailing slash, so both sources give a folder in the same form. An
  // empty string ends the override, and the last check proves that the real folder is back for
  // later tests.
  platform::files::SetProgramFolderForTesting("/opt/site/bin/");
  EXPECT_EQ(platform::files::ProgramFolder(), "/opt/site/bin");
  platform::files::SetProgramFolderForTesting("");
  EXPECT_EQ(platform::files::ProgramFolder(), folder);
}

// A copy made with `ln -s` takes its name and folder from the link; a plain file or a bare name
// that is no link leaves the executable's own path.
TEST(ProgramFolderTest, SymbolicLinkCopiesNameTheProgram) {
  const fs::path dir = testenv::ScratchDir("files_argv0");
  const fs::path binary = dir / "real" / "qorlogic";
  const fs::path copies = dir / "copies";
  fs::create_directories(binary.parent_path());
  fs::create_directories(copies);
  std::ofstream(binary) << "x";
  // The file holds a single letter and is never run; it gets execute permission so that it looks
  // like a program to a lookup.
  fs::permissions(binary, fs::perms::owner_all);
  fs::create_symlink(binary, copies / "qorlogic01");

  EXPECT_EQ(platform::files::SymlinkPathOfArgv0((copies / "qorlogic01").c_str()),
            (copies / "qorlogic01").string());
  EXPECT_EQ(platform::files::SymlinkPathOfArgv0(binary.c_str()), "");
  EXPECT_EQ(platform::files::SymlinkPathOfArgv0(""), "");
  EXPECT_EQ(platform::files::SymlinkPathOfArgv0(nullptr), "");
  // A bare name is looked up on PATH, the first folder holding it wins.
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // The folder of the real file comes first. "qorlogic01" exists only in the second folder and is
  // found there as a link, while "qorlogic" is found in the first as a plain file and so gives an
  // empty result.
  setenv("PATH", (binary.parent_path().string() + ":" + copies.string()).c_str(), 1);
  EXPECT_EQ(platform::files::SymlinkPathOfArgv0("qorlogic01"), (copies / "qorlogic01").string());
  EXPECT_EQ(platform::files::SymlinkPathOfArgv0("qorlogic"), "");
  setenv("PATH", oldPath.c_str(), 1);

  // The own path is taken before the link replaces it. The second call, with a plain file, must
  // bring it back, which also cleans up for the tests that follow.
  const std::string own = platform::files::ProgramPath();
  platform::files::SetProgramPathFromArgv0((copies / "qorlogic01").c_str());
  EXPECT_EQ(platform::files::ProgramFileName(), "qorlogic01");
  EXPECT_EQ(platform::files::ProgramFolder(), copies.string());
  platform::files::SetProgramPathFromArgv0(binary.c_str());
  EXPECT_EQ(platform::files::ProgramPath(), own);
}

TEST(FilesTest, FolderAndReadabilityChecks) {
  const fs::path dir = testenv::ScratchDir("files_checks");
  const fs::path file = dir / "a.txt";
  WriteText(file, "x");

  EXPECT_TRUE(platform::files::IsDirectory(dir.string()));
  EXPECT_FALSE(platform::files::IsDirectory(file.string()));
  EXPECT_FALSE(platform::files::IsDirectory((dir / "missing").string()));

  EXPECT_TRUE(platform::files::CreateOneFolder((dir / "one").string()));
  EXPECT_TRUE(fs::is_directory(dir / "one"));
  // Unlike fs::create_directories, a second call fails, and so does a path whose parent is
  // missing: one level is made per call.
  EXPECT_FALSE(platform::files::CreateOneFolder((dir / "one").string())) << "exists already";
  EXPECT_FALSE(platform::files::CreateOneFolder((dir / "no" / "parent").string()));

  EXPECT_TRUE(platform::files::CanOpenForReading(file.string()));
  EXPECT_FALSE(platform::files::CanOpenForReading((dir / "missing").string()));
  // On Linux, opening a folder read-only succeeds, so a successful open alone cannot decide the
  // answer.
  EXPECT_FALSE(platform::files::CanOpenForReading(dir.string())) << "a folder is not a file";
  EXPECT_FALSE(platform::files::CanOpenForReading(""));
}

TEST(FilesTest, AppendCreatesAndExtendsInCodePage936) {
  const fs::path dir = testenv::ScratchDir("files_append");
  const std::string path = (dir / "log.txt").string();
  EXPECT_TRUE(platform::files::AppendBytesToFile(path, "first\r\n"));
  // Each of the two Chinese characters becomes two bytes, D6 D0 and CE C4, while ASCII and the
  // line end pass unchanged. The helper adds no line end of its own; the caller's text carries it.
  EXPECT_TRUE(platform::files::AppendLineCp936(path, L"\u4e2d\u6587 ok\r\n"));
  EXPECT_EQ(ReadAll(path), "first\r\n\xD6\xD0\xCE\xC4 ok\r\n");
  EXPECT_FALSE(platform::files::AppendBytesToFile((dir / "no" / "log.txt").string(), "x"));
}

TEST(FilesTest, ReadWholeFileReportsMissingFiles) {
  const fs::path dir = testenv::ScratchDir("files_read");
  // The old text shows that a failed read empties the output instead of leaving a previous result
  // in it.
  std::string out = "stale";
  EXPECT_FALSE(platform::files::ReadWholeFile((dir / "missing").string(), out));
  EXPECT_TRUE(out.empty());
  // The explicit length of 6 keeps the bytes after the embedded zero; without it the string would
  // end at "a".
  const std::string binary("a\0b\r\n\xff", 6);
  WriteText(dir / "bin", binary);
  ASSERT_TRUE(platform::files::ReadWholeFile((dir / "bin").string(), out));
  EXPECT_EQ(out, binary);
}

TEST(FilesTest, WriteWholeFileReplacesAtomicallyAndSetsModes) {
  const fs::path dir = testenv::ScratchDir("files_write");
  const fs::path path = dir / "settings.ini";

  ASSERT_TRUE(platform::files::WriteWholeFile(path.string(), "one"));
  EXPECT_EQ(ReadAll(path), "one");

  // Under the usual umask of 022 a new file gets 0644, so 0640 would reveal a replacement that did
  // not carry the old mode over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(platform::files::WriteWholeFile(path.string(), "two"));
  EXPECT_EQ(ReadAll(path), "two");
  EXPECT_EQ(ModeOf(path), 0640) << "an existing file keeps its mode";

  // A mode given by the caller wins over the one the file has.
  ASSERT_TRUE(platform::files::WriteWholeFile(path.string(), "secret", 0600));
  EXPECT_EQ(ModeOf(path), 0600);

  // A link in place of the file stays a link; its target gets the content.
  const fs::path link = dir / "link.ini";
  // Renaming a new file onto the link would replace the link itself, so the writer has to work on
  // the target.
  fs::create_symlink(path, link);
  ASSERT_TRUE(platform::files::WriteWholeFile(link.string(), "through link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(path), "through link");

  EXPECT_FALSE(platform::files::WriteWholeFile((dir / "no" / "x.ini").string(), "x"));
  EXPECT_FALSE(platform::files::WriteWholeFile(dir.string(), "x")) << "a folder is not replaced";

  // The two entries are settings.ini and link.ini. The count comes after the two refused writes,
  // so it covers their leftovers as well as those of the successful ones.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2) << "no temporary file is left behind";
}

// An installation folder that belongs to root, with the settings file alone the account's: the
// change is written into the file where it is (the folder takes no temporary file).
TEST(FilesTest, WriteWholeFileRewritesInPlaceWhereTheFolderTakesNoNewFile) {
  const fs::path folder = testenv::ScratchDir("files_in_place");
  const fs::path file = folder / "settings.ini";
  const fs::path newFile = folder / "new.ini";
  // The old text is longer on purpose: without truncation its tail would remain after "new\n".
  WriteText(file, "old content that is longer than the new one\n");
  // Root passes permission checks whatever the mode says, so a root run hands the file to uid
  // 65534 and acts as that account. Any other user keeps the file and acts as itself.
  const uid_t account = ::getuid() == 0 ? 65534 : ::getuid();
  ASSERT_EQ(::chown(file.c_str(), account, static_cast<gid_t>(-1)), 0);
  ::chmod(file.c_str(), 0644);
  ::chmod(folder.c_str(), 0555);
  // Dropping root cannot be undone, so it happens in a child and the test process keeps its
  // rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Codes 10, 11 and 12 tell which step failed. The group is changed first, because after setuid
  // the process may no longer change it. _exit leaves without running the exit handlers inherited
  // from the test program.
  if (child == 0) {
    // As the account (root would pass every permission check).
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(account) != 0)) ::_exit(10);
    if (!platform::files::WriteWholeFile(file.string(), "new\n", 0600)) ::_exit(11);
    // A file that does not exist yet cannot be made there.
    if (platform::files::WriteWholeFile(newFile.string(), "x", -1)) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(folder.c_str(), 0755);
  // Checked only after the folder is writable again, so a failing child does not leave behind a
  // folder that cannot be emptied.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(file), "new\n");
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_FALSE(fs::exists(newFile));
  // Nothing was left behind under a temporary name.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FilesTest, RemovePathRecursiveDeletesTreesButNeverFollowsLinks) {
  const fs::path dir = testenv::ScratchDir("files_remove");
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  WriteText(outside / "keep.txt", "keep");

  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "a" / "b");
  WriteText(tree / "a" / "b" / "f.txt", "x");
  WriteText(tree / "top.txt", "x");
  // The link sits inside the tree and points out of it: the link must go with the tree, while the
  // folder it names keeps its file.
  fs::create_directory_symlink(outside, tree / "a" / "link");

  EXPECT_TRUE(platform::files::RemovePathRecursive(tree.string()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  EXPECT_TRUE(platform::files::RemovePathRecursive((outside / "keep.txt").string()));
  EXPECT_FALSE(fs::exists(outside / "keep.txt"));
  EXPECT_FALSE(platform::files::RemovePathRecursive((dir / "missing").string()));

  // The working folder and its parent are never emptied. Checked from inside a sandbox, so that a
  // fault here cannot reach anything but scratch files.
  const fs::path sandbox = dir / "sandbox" / "inner";
  fs::create_directories(sandbox / "sub");
  WriteText(sandbox / "f.txt", "x");
  const fs::path before = fs::current_path();
  fs::current_path(sandbox);
  // "sub/.." is the working folder again and "sub/../.." its parent, so comparing the spelling
  // with "." and ".." would not be enough. The loop uses EXPECT rather than ASSERT, so the old
  // working folder is restored even after a failure.
  for (const char* refused : {"", ".", "./", "..", "sub/..", "sub/../.."}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(platform::files::RemovePathRecursive(refused));
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(sandbox / "f.txt"));
  EXPECT_TRUE(fs::exists(sandbox / "sub"));
}

TEST(FolderLockTest, LocksExistingFoldersOnly) {
  const fs::path dir = testenv::ScratchDir("files_folder_lock");
  platform::files::FolderLock lock(dir.string());
  EXPECT_TRUE(lock.Held());
  // A constructor has no return value, so the failure shows only in Held().
  platform::files::FolderLock missing((dir / "missing").string());
  EXPECT_FALSE(missing.Held());
}

// Directs lock files into a scratch folder for the length of a test. The folder is a static
// setting of InstanceLock, so TearDown has to clear it.
class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test: tests may run side by side, and emptying a folder under a held lock
    // would let a second holder lock a fresh file.
    m_dir = testenv::ScratchDir(std::string("files_lock_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    InstanceLock::SetRunDirectoryForTesting(m_dir.string());
  }
  void TearDown() override { InstanceLock::SetRunDirectoryForTesting(""); }

  // Exit status of a child process that tries to take the lock: 0 taken, 1 refused.
  static int TryInChild(const std::string& name) {
    // The result -1 stands for a failed fork or wait or a child that did not exit normally, so it
    // cannot pass for taken or refused. A lock the child did get ends with the child, which leaves
    // the name free for the next attempt.
    const pid_t pid = ::fork();
    if (pid == 0) {
      InstanceLock lock;
      ::_exit(lock.TryAcquire(name) ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  fs::path m_dir;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  InstanceLock first;
  ASSERT_TRUE(first.TryAcquire("Global\\qorcore"));
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(first.Path(), (m_dir / "Global_qorcore.lock").string());

  // The same process is tried apart from the child, since POSIX record locks belong to a process
  // and would not refuse a second holder within it.
  InstanceLock second;
  EXPECT_FALSE(second.TryAcquire("Global\\qorcore"));
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(TryInChild("Global\\qorcore"), 1);
  EXPECT_EQ(TryInChild("qorlogic01"), 0) << "other names are independent";

  InstanceLock moved(std::move(first));
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(first.Held());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(TryInChild("Global\\qorcore"), 1) << "the lock moves with the object";

  moved.Release();
  EXPECT_EQ(TryInChild("Global\\qorcore"), 0);
  // An object that was refused earlier can try again and succeed.
  EXPECT_TRUE(second.TryAcquire("Global\\qorcore"));
}

TEST_F(InstanceLockTest, NamesBecomePlainFileNames) {
  EXPECT_EQ(InstanceLock::LockFileName("qorcore"), "qorcore.lock");
  EXPECT_EQ(InstanceLock::LockFileName("Global\\a/b c"), "Global_a_b_c.lock");
  // The leading dot is replaced, the second one stays, and ".lock" follows: "_." plus ".lock". No
  // name can then point to a parent folder.
  EXPECT_EQ(InstanceLock::LockFileName(".."), "_..lock");
  InstanceLock lock;
  EXPECT_FALSE(lock.TryAcquire(""));
}

// Stands outside the fixture on purpose, so the default folder is examined and not the scratch
// one.
TEST(InstanceLockDefaultTest, RunDirectoryIsAWritableFolder) {
  const std::string dir = InstanceLock::RunDirectory();
  EXPECT_TRUE(platform::files::IsDirectory(dir));
  EXPECT_EQ(::access(dir.c_str(), W_OK), 0);
}

}  // namespace
