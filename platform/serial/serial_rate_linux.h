#pragma once
// Line rates outside the fixed Bnnn list: the kernel's termios2 with BOTHER, in a file of its own
// since the kernel's termios headers and the C library's cannot be included together.

namespace platform::serial::detail {

// Sets both directions of the open tty fd to baudRate through termios2 (BOTHER), leaving every
// other setting as it is. False (errno set) when the driver refuses it or cannot come within 3 %.
bool SetAnyRate(int fd, int baudRate);
// The output rate of the line (the kernel's own figure, also for a Bnnn rate); 0 when unknown.
int ReadRate(int fd);

}  // namespace platform::serial::detail
