#pragma once
// Files and folders. Paths are UTF-8 byte strings (Linux file names); callers holding wide text
// convert with platform::text::WideToUtf8. No function throws; failures are reported as false or
// an empty result.
#include <string>
#include <string_view>

namespace platform::files {

// Full path of the running executable: the path set by SetProgramPathFromArgv0, else the one of
// /proc/self/exe; empty when it cannot be read.
std::string ProgramPath();
// A numbered copy of a program may be a symbolic link to the one binary (made with `ln -s`); its
// name and folder are then those of the link, not of the binary it leads to. Called first in
// main(): when argv0 (as given, or found on PATH when it holds no '/') is a symbolic link, its
// absolute path becomes ProgramPath(); otherwise nothing changes.
void SetProgramPathFromArgv0(const char* argv0);
// The absolute path of argv0 when it names a symbolic link, else the empty text.
std::string SymlinkPathOfArgv0(const char* argv0);
// File name part of ProgramPath(), e.g. "qorlogic01".
std::string ProgramFileName();
// Folder of the running executable, cut before the last '/', without a trailing '/' (so a program
// in "/" gives the empty text). Returns the test override when one is set.
std::string ProgramFolder();
// Process-wide override of ProgramFolder() for tests; the empty text restores the real folder.
void SetProgramFolderForTesting(const std::string& folder);

// Whether path names an existing folder (symbolic links followed).
bool IsDirectory(const std::string& path);
// Creates exactly one folder; its parent must exist. False when it exists already or creation fails.
bool CreateOneFolder(const std::string& path);
// Whether path can be opened for reading (closed again at once). False for folders.
bool CanOpenForReading(const std::string& path);
// Deletes a file, or a folder with everything below it; symbolic links are removed, never followed.
// True when something was deleted and nothing was left behind; false for a missing path.
bool RemovePathRecursive(const std::string& path);

// Opens path for appending (creating it), writes bytes, closes it. False when any step fails.
bool AppendBytesToFile(const std::string& path, std::string_view bytes);
// Appends text converted to code page 936. The caller supplies the line end.
bool AppendLineCp936(const std::string& path, std::wstring_view text);
// Reads the whole file into out. False (out emptied) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);
// Replaces the file's content atomically: writes a temporary file beside it, then renames it over
// path, so a reader sees the old or the new content, never a part. mode < 0 keeps the mode of an
// existing file (new files get 0666 less the umask); otherwise the file gets exactly that mode
// (0600 for files holding secrets). False when any step fails; the old content then stays.
// Where the folder takes no new file (a read-only installation folder whose settings file alone
// belongs to the program's account), an existing file that can be written is rewritten in place
// instead: not atomic, but the only way to keep the change.
bool WriteWholeFile(const std::string& path, std::string_view bytes, int mode = -1);

// Blocking, exclusive lock on a folder, held for the object's lifetime. It serialises writers of
// files in that folder across processes (every process that writes them takes the same lock).
// Held() is false when the folder could not be opened or locked; the object then holds nothing.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Single-instance lock: an exclusive, non-blocking lock on a file named after the instance's
// mutex in the run folder. The lock ends with the object or the process (also on a crash). The
// file itself stays, so that a later process locks the same file.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock for name (a mutex name; characters that cannot be in a file name become '_').
  // False when another holder (another process, or another object of this one) has it, when the
  // name is empty, or when the lock file cannot be opened. Releases a lock this object held.
  bool TryAcquire(const std::string& name);
  void Release();
  bool Held() const { return m_fd >= 0; }
  // Path of the lock file of the last TryAcquire.
  const std::string& Path() const { return m_path; }

  // Folder of the lock files: $XDG_RUNTIME_DIR when set and writable, else /run/lock when
  // writable, else /tmp; the test override when one is set.
  static std::string RunDirectory();
  // Process-wide override of RunDirectory() for tests; the empty text restores the default.
  static void SetRunDirectoryForTesting(const std::string& folder);
  // File name used for a mutex name (without the folder).
  static std::string LockFileName(const std::string& name);

 private:
  int m_fd = -1;
  std::string m_path;
};

}  // namespace platform::files
