// The Linux calls behind platform/files: /proc/self/exe, stat, open/write/rename, flock.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/files/files.h"

namespace platform::files {

namespace {

constexpr mode_t kNewFileMode = 0666;   // less the umask, as fopen creates files
constexpr mode_t kLockFileMode = 0644;  // readable by all, so other users can lock it too
constexpr mode_t kTempFileMode = 0600;  // until the final mode is set
constexpr mode_t kPermissionBits = 07777;

std::mutex g_runDirLock;
std::string g_runDirOverride;

// write may take fewer bytes than it was given, so the loop moves past what was taken and asks
// again: of 10000 bytes with 4096 taken, 5904 are left. On failure the bytes already written stay
// in the file.
bool WriteAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// errno from the last open is left as it was, because WriteWholeFile and TryAcquire choose their
// fallback by it. mode counts only together with O_CREAT.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool IsWritableFolder(const std::string& path) {
  return !path.empty() && IsDirectory(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A symbolic link in place of the file is kept: the new content goes to the file it points to.
std::string ResolveLinkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath follows the whole chain of links, so the temporary file and the rename of
  // WriteWholeFile take place in the folder of the final target. Given a null buffer it allocates
  // the result, which has to be freed here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

}  // namespace

namespace {
std::mutex g_argvPathLock;
std::string g_argvPath;

bool IsSymlink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The path is tidied as text only: "./bin/app" in /opt becomes "/opt/bin/app". Symbolic links are
// not resolved, as that would lose the very name the caller is after.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path).lexically_normal().string();
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::string();
  return (cwd / path).lexically_normal().string();
}
}  // namespace

// Gives a path only when the program was started through a symbolic link; an empty result makes
// ProgramPath ask the kernel instead.
std::string SymlinkPathOfArgv0(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return std::string();
  const std::string given(argv0);
  if (given.find('/') != std::string::npos) {
    return IsSymlink(given) ? Absolute(given) : std::string();
  }
  // A bare name was found on PATH by the shell: take the first entry that holds it.
  const char* pathList = std::getenv("PATH");
  if (pathList == nullptr) return std::string();
  std::string_view rest(pathList);
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + given;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return IsSymlink(candidate) ? Absolute(candidate) : std::string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::string();
}

// A relative argv0 or PATH entry is resolved against the current folder, so this has to run before
// the process changes it.
void SetProgramPathFromArgv0(const char* argv0) {
  std::string link = SymlinkPathOfArgv0(argv0);
  std::lock_guard<std::mutex> guard(g_argvPathLock);
  g_argvPath = std::move(link);
}

std::string ProgramPath() {
  {
    std::lock_guard<std::mutex> guard(g_argvPathLock);
    if (!g_argvPath.empty()) return g_argvPath;
  }
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    // readlink cuts a long path short without an error and adds no terminator, so a result that
    // fills the buffer may be incomplete. Only a shorter one is accepted; otherwise the buffer
    // doubles and the link is read again.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // The kernel marks a replaced executable; the path it ran from is still the program's path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
  return buffer;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateOneFolder(const std::string& path) {
  if (path.empty()) return false;
  return ::mkdir(path.c_str(), 0777) == 0;
}

bool CanOpenForReading(const std::string& path) {
  if (path.empty()) return false;
  // Non-blocking, so that a FIFO without a writer does not hold the caller.
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return ok;
}

bool AppendBytesToFile(const std::string& path, std::string_view bytes) {
  if (path.empty()) return false;
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                              kNewFileMode);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes);
  // close can be the first to report a failed write, for instance on a network file system, so its
  // result counts.
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  if (path.empty()) return false;
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string content;
  // The size is a hint for the allocation only. Files under /proc report 0 and a file may grow
  // meanwhile, so the loop below reads until read returns 0.
  if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out = std::move(content);
  return true;
}

namespace {

// The folder refused the temporary file: the existing file is truncated and written where it is.
bool RewriteInPlace(const std::string& path, std::string_view bytes, int mode) {
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The mode is set before the truncation, so a refused change leaves the old content whole.
  if (ok && mode >= 0) ok = ::fchmod(fd, static_cast<mode_t>(mode) & kPermissionBits) == 0;
  if (ok) ok = ::ftruncate(fd, 0) == 0;
  if (ok) ok = WriteAll(fd, bytes);
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

// Normally the content goes to a temporary file that is then renamed over the target, so a reader
// finds the old content or the new, not a part. A negative mode keeps the permissions of an
// existing file.
bool WriteWholeFile(const std::string& pathIn, std::string_view bytes, int mode) {
  if (pathIn.empty() || pathIn.back() == '/') return false;
  const std::string path = ResolveLinkTarget(pathIn);

  static std::atomic<unsigned> counter{0};
  // The temporary file lies beside the target because rename does not work across file systems.
  // Process id and counter keep concurrent writers apart: process 812 writing /etc/a.ini first
  // uses /etc/a.ini.tmp812_0.
  const std::string temp = path + ".tmp" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter.fetch_add(1));

  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return false;

  // Without a requested mode a new file is created like any other (0666 less the umask).
  const mode_t createMode = (mode < 0 && !exists) ? kNewFileMode : kTempFileMode;
  const int fd = OpenRetrying(temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                              createMode);
  if (fd < 0) {
    // errno has to be read before another call changes it. Without an existing file there is
    // nothing to rewrite, and the refusal is final.
    if ((errno == EACCES || errno == EROFS || errno == EPERM) && exists) return RewriteInPlace(path, bytes, mode);
    return false;
  }

  bool ok = WriteAll(fd, bytes);
  if (ok && mode >= 0) {
    ok = ::fchmod(fd, static_cast<mode_t>(mode) & kPermissionBits) == 0;
  } else if (ok && exists) {
    ok = ::fchmod(fd, existing.st_mode & kPermissionBits) == 0;
  }
  // The data has to reach the disk before the rename, or a crash could leave the name on an empty
  // file.
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dirFd = OpenRetrying(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // makes the rename itself durable; the content is already in place
    ::close(dirFd);
  }
  return true;
}

// Waits until the lock is free. The folder is locked and not a file in it, because WriteWholeFile
// puts a new file under the name and a lock on the old one would no longer exclude others. Each
// FolderLock opens its own descriptor, so a thread that holds one and makes a second for the same
// folder waits forever.
FolderLock::FolderLock(const std::string& folder) {
  const std::string target = folder.empty() ? std::string(".") : folder;
  m_fd = OpenRetrying(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) return;
  if (FlockRetrying(m_fd, LOCK_EX) != 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

FolderLock::~FolderLock() {
  if (m_fd >= 0) ::close(m_fd);  // closing the only descriptor releases the lock
}

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
  other.m_fd = -1;
  other.m_path.clear();
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    Release();
    m_fd = other.m_fd;
    m_path = std::move(other.m_path);
    other.m_fd = -1;
    other.m_path.clear();
  }
  return *this;
}

// A lock held before is dropped first, so a failed call leaves the object holding none. A lock
// held elsewhere gives false at once, without waiting.
bool InstanceLock::TryAcquire(const std::string& name) {
  Release();
  m_path.clear();
  if (name.empty()) return false;
  m_path = RunDirectory() + "/" + LockFileName(name);

  // O_NOFOLLOW: the run folder may be /tmp, where anyone can plant a link.
  const int common = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int fd = OpenRetrying(m_path.c_str(), O_RDWR | O_CREAT | common, kLockFileMode);
  bool writable = fd >= 0;
  if (fd < 0 && errno == EACCES) {
    // Created by another user: a read-only descriptor can still take the lock.
    fd = OpenRetrying(m_path.c_str(), O_RDONLY | common);
  }
  if (fd < 0) return false;
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  if (writable) {
    // The holder's process id, for whoever looks at the file.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // This comes after the lock, so a process that fails to get it leaves the holder's id alone.
    // Without the truncation, "99\n" written over "12345\n" would leave "45\n" behind.
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return true;
}

// The file stays on disk: if it were removed, one process could hold a lock on the removed file
// while another locks a new one of the same name.
void InstanceLock::Release() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

// Processes shut each other out only when they arrive at the same folder, so a change to this
// order would split new processes from those already running.
std::string InstanceLock::RunDirectory() {
  {
    std::lock_guard<std::mutex> guard(g_runDirLock);
    if (!g_runDirOverride.empty()) return g_runDirOverride;
  }
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && IsWritableFolder(xdg)) return xdg;
  if (IsWritableFolder("/run/lock")) return "/run/lock";
  return "/tmp";
}

void InstanceLock::SetRunDirectoryForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> guard(g_runDirLock);
  g_runDirOverride = folder;
  while (g_runDirOverride.size() > 1 && g_runDirOverride.back() == '/') g_runDirOverride.pop_back();
}

}  // namespace platform::files
