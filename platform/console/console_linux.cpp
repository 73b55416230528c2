#include "platform/console/console.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/text/text.h"

namespace platform::console {
namespace {

std::mutex g_lock;
std::atomic<bool> g_enabled{true};

void WriteAll(int fd, std::string_view bytes) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(g_lock);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // a closed console loses the line; nothing else to do
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Write(std::wstring_view text) { WriteAll(STDOUT_FILENO, text::WideToUtf8(text)); }
void WriteNarrow(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteError(std::wstring_view text) { WriteAll(STDERR_FILENO, text::WideToUtf8(text)); }
void WriteErrorNarrow(std::string_view text) { WriteAll(STDERR_FILENO, text); }
void SetEnabled(bool enabled) { g_enabled.store(enabled); }

}  // namespace platform::console
