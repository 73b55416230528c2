#pragma once
// ICMP echo ("ping") of one host. Uses a raw ICMP socket when the process may open one, else an
// unprivileged datagram ICMP socket (the kernel then sets the identifier and passes on only the
// replies to this socket). The socket is opened on the first Ping and kept until destruction.
// One object serves one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

class CPingIcmp {
 public:
  static constexpr std::size_t kMaxDatagramBytes = 1024;
  // Type, code, checksum, identifier, sequence number and the tick count at sending.
  static constexpr std::size_t kIcmpHeaderBytes = 12;
  static constexpr unsigned kDefaultPayloadBytes = 32;
  static constexpr unsigned kMaxPayloadBytes = kMaxDatagramBytes - kIcmpHeaderBytes;
  static constexpr uint8_t kPayloadByte = 'E';
  static constexpr int kTries = 2;
  static constexpr int kReceiveTimeoutMs = 1000;
  static constexpr int kPauseAfterTimeoutMs = 200;

  CPingIcmp() = default;
  virtual ~CPingIcmp();
  CPingIcmp(const CPingIcmp&) = delete;
  CPingIcmp& operator=(const CPingIcmp&) = delete;

  // host: a host name or a dotted IPv4 address. payloadSize 0 sends the default 32 bytes; a size
  // above kMaxPayloadBytes gives false without sending. True only when the echo reply to one of
  // this call's requests arrives (same identifier, sequence number and tick count); other ICMP
  // traffic that reaches the socket is passed over. Blocks at most two receive time-outs, each
  // followed by a 200 ms pause (about 2.4 s for a silent host).
  virtual bool Ping(const std::string& host, unsigned payloadSize);

  // reply: an IPv4 datagram (IP header first). True when it is long enough and of type 0 (echo
  // reply). A short datagram or another type is noted in LogFile.dat beside the program, each
  // complaint once per process.
  bool DecodeResp(const uint8_t* reply, std::size_t length);
  // Prints a report of the reply (sender: dotted address) on the console.
  void DecodeResp(const uint8_t* reply, std::size_t length, const std::string& sender);

  // Internet checksum (RFC 1071) over byteCount bytes read as 16-bit words in memory order; a
  // trailing odd byte counts as a word with a zero second byte. The result, stored in memory
  // order, is the checksum field.
  static uint16_t CheckSum(const void* data, std::size_t byteCount);
  // Writes type 8, code 0, checksum 0, this process's identifier, sequence 0, tick count 0 and
  // fills the rest of the length bytes (from byte 12) with kPayloadByte. length >= 12.
  static void FillIcmpData(uint8_t* datagram, std::size_t length);
  static void Usage(const std::string& programName);

  // Whether icmp (an ICMP message from its type byte, without IP header) is the echo reply to
  // request: type 0 and the same sequence number and tick count, and the same identifier unless
  // the kernel sets identifiers (checkIdentifier false).
  static bool IsReplyTo(const uint8_t* icmp, std::size_t length, const uint8_t* request, bool checkIdentifier);
  // The identifier written by FillIcmpData: the low 16 bits of the process id.
  static uint16_t ProcessIdentifier();
  // Lets the once-per-process complaints of DecodeResp be written again (tests).
  static void ResetLogOnceForTesting();

 private:
  // Checks the ICMP part of a reply and writes the once-per-process complaints.
  static bool CheckEchoReply(const uint8_t* icmp, std::size_t icmpLength);
  bool OpenSocket();
  void CloseSocket();

  int m_socket = -1;
  bool m_kernelSetsIdentifier = false;  // datagram ICMP socket
};
