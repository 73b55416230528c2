// Only the kernel's headers here: <termios.h> of the C library defines its own struct termios.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdlib>

#include "platform/serial/serial_rate_linux.h"

// <sys/ioctl.h> pulls in the C library's terminal types; its one declaration is enough here.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace platform::serial::detail {

namespace {

// The largest gap between the rate asked for and the one the driver sets that a receiver on the
// other end still reads, in percent.
constexpr long kRateTolerancePercent = 3;

}  // namespace

bool SetAnyRate(int fd, int baudRate) {
  if (baudRate <= 0) {
    errno = EINVAL;
    return false;
  }
  termios2 state{};
  if (::ioctl(fd, TCGETS2, &state) != 0) return false;
  state.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  state.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  state.c_ispeed = static_cast<speed_t>(baudRate);
  state.c_ospeed = static_cast<speed_t>(baudRate);
  if (::ioctl(fd, TCSETS2, &state) != 0) return false;
  const int set = ReadRate(fd);
  if (set <= 0 || std::labs(static_cast<long>(set) - baudRate) * 100 > kRateTolerancePercent * baudRate) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int ReadRate(int fd) {
  termios2 state{};
  if (::ioctl(fd, TCGETS2, &state) != 0) return 0;
  return static_cast<int>(state.c_ospeed);
}

}  // namespace platform::serial::detail
