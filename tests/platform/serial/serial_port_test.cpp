// The serial line over a pseudo-terminal pair: the site opens the terminal end, the test plays the
// device on the controlling end.
#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using platform::serial::SerialPort;

class PtyLine {
 public:
  PtyLine() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
      char name[128] = {};
      if (::ptsname_r(m_master, name, sizeof name) == 0) m_path = name;
    }
  }
  ~PtyLine() {
    if (m_master >= 0) ::close(m_master);
  }
  const std::string& Path() const { return m_path; }
  int Master() const { return m_master; }

 private:
  int m_master = -1;
  std::string m_path;
};

// What the port reads within timeoutMs, until count bytes came.
std::string ReadFor(SerialPort& port, std::size_t count, int timeoutMs) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    SerialPort::Event event;
    if (!port.WaitEvents(100, event) || event != SerialPort::Event::kReceived) continue;
    unsigned char buffer[64];
    const long n = port.Read(buffer, sizeof buffer);
    if (n > 0) got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return got;
}

// Bytes a terminal in canonical mode would hold back, map, take as line editing or echo.
TEST(SerialPort, ALineIsRawFromTheOpenOnWhateverTheSetUpDoes) {
  const std::string bytes("A\rB\x7f\x15" "C\x04\x03\x00\xff", 10);
  const struct {
    const char* name;
    bool (*setUp)(SerialPort&);
  } cases[] = {
      {"no set-up", [](SerialPort&) { return true; }},
      {"refused parity", [](SerialPort& p) { return p.GetState() && !p.BuildState(9600, 'X') && p.SetState(); }},
      {"refused rate", [](SerialPort& p) { return p.GetState() && !p.BuildState(0, 'N'); }},
      {"full set-up", [](SerialPort& p) { return p.GetState() && p.BuildState(19200, 'E') && p.SetState(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyLine line;
    ASSERT_FALSE(line.Path().empty());
    SerialPort port;
    ASSERT_TRUE(port.Open(line.Path()));
    ASSERT_TRUE(c.setUp(port));
    ASSERT_EQ(::write(line.Master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(ReadFor(port, bytes.size(), 20000), bytes);
    // An echo would be in the device's queue by the time the bytes were read.
    pollfd p{line.Master(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing echoed";
  }
}

TEST(SerialPort, AnyRateTheKernelTakesIsSet) {
  PtyLine line;
  ASSERT_FALSE(line.Path().empty());
  SerialPort port;
  ASSERT_TRUE(port.Open(line.Path()));
  // Rates outside the Bnnn list among listed ones, so that each kind follows the other.
  for (const int rate : {14400, 9600, 28800, 56000, 250000, 115200, 31250, 1200}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(port.GetState());
    ASSERT_TRUE(port.BuildState(rate, 'N'));
    ASSERT_TRUE(port.SetState());
    EXPECT_EQ(port.BaudRate(), rate);
  }
  for (const int rate : {0, -9600}) {
    ASSERT_TRUE(port.GetState());
    EXPECT_FALSE(port.BuildState(rate, 'N')) << rate;
  }
  EXPECT_EQ(port.BaudRate(), 1200);
  // Bytes still pass at a rate of the kernel's choice.
  ASSERT_TRUE(port.GetState() && port.BuildState(250000, 'N') && port.SetState());
  ASSERT_EQ(::write(line.Master(), "\x01\x03\r\n", 4), 4);
  EXPECT_EQ(ReadFor(port, 4, 20000), std::string("\x01\x03\r\n"));
}

}  // namespace
