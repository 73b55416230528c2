#pragma once
// IEC 60870-5-104 frames as the masters use them, as pure functions over checked lengths: the APCI
// in I, S and U format with the standard's 15-bit sequence numbers, the station interrogation,
// the decoding of measured values in short floating point (type 13), and the assembler that cuts
// APDUs out of the TCP stream. Multi-byte fields are low byte first, as the standard prescribes.
//
// Iec104Link keeps the link rules of a master on one connection: STARTDT act on connecting, the
// interrogation on STARTDT con (or after t1 when none comes), TESTFR con for every TESTFR act,
// N(R) counted per received I-frame and acknowledged by an S-frame after w of them or t2, and the
// supervision of the link: a TESTFR act after t3 without any received frame, and the link is
// dead when that test or a sent I-frame is not answered within t1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace iec104 {

constexpr uint8_t kStart = 0x68;
constexpr uint16_t kDefaultPort = 2404;
constexpr int kMinApduLength = 4;    // the length octet: the control field alone
constexpr int kMaxApduLength = 253;  // the length octet at most
constexpr int kSequenceModulo = 32768;
constexpr std::size_t kInterrogationBytes = 16;
constexpr uint8_t kTypeMeasuredFloat = 13;  // M_ME_NC_1
constexpr uint8_t kTypeInterrogation = 100;  // C_IC_NA_1
constexpr uint8_t kCauseSpontaneous = 3;
constexpr uint8_t kCauseInterrogated = 20;

// U-format functions (the first control octet).
constexpr uint8_t kStartDtAct = 0x07;
constexpr uint8_t kStartDtCon = 0x0B;
constexpr uint8_t kStopDtAct = 0x13;
constexpr uint8_t kStopDtCon = 0x23;
constexpr uint8_t kTestFrAct = 0x43;
constexpr uint8_t kTestFrCon = 0x83;

// Link defaults of the standard: unacknowledged I-frames at most (k), acknowledge after (w), time-out
// of a sent APDU (t1), acknowledgement delay (t2), idle time before a test frame (t3).
constexpr int kDefaultK = 12;
constexpr int kDefaultW = 8;
constexpr int kDefaultT1Ms = 15000;
constexpr int kDefaultT2Ms = 10000;
constexpr int kDefaultT3Ms = 20000;

enum class Format { kI, kS, kU };

struct Apci {
  Format format = Format::kU;
  int sendSeq = 0;     // I-format
  int receiveSeq = 0;  // I- and S-format
  uint8_t function = 0;  // U-format: the first control octet
};

// The four control octets of an I-frame: N(S) and N(R) (each taken modulo 32768) shifted by one.
void WriteControlI(uint8_t* control, int sendSeq, int receiveSeq);
// The station interrogation (common address 1, qualifier 20) with the given counters.
std::array<uint8_t, kInterrogationBytes> BuildInterrogation(int sendSeq, int receiveSeq);
std::array<uint8_t, 6> BuildSFrame(int receiveSeq);
std::array<uint8_t, 6> BuildUFrame(uint8_t function);

// The control field of a whole APDU (start, length, control): false when it is shorter than 6
// bytes, its start or length octet is wrong, or its U-format octets are not a known function.
bool ParseApci(const uint8_t* apdu, std::size_t length, Apci& apci);

struct MeasuredValue {
  uint32_t address = 0;  // information object address, 24 bits
  float value = 0.0f;
  uint8_t quality = 0;
};

// Type 13 of cause 3 or 20 (the whole cause octet): the objects its variable structure qualifier
// announces, one address per object (SQ = 0) or one address and consecutive elements (SQ = 1).
// Objects that would reach past the APDU are not read. Nothing for other types or causes.
void DecodeMeasuredFloat(const uint8_t* apdu, std::size_t length, std::vector<MeasuredValue>& values);

// Cuts APDUs out of a byte stream: a start octet, a length of 4 to 253, then that many bytes. A
// bad start octet or length is skipped byte by byte until the next start octet; an APDU split over
// several blocks waits for its rest; one block may hold several APDUs.
class StreamAssembler {
 public:
  void Append(const uint8_t* data, std::size_t count);
  // The next whole APDU (start and length octets included); false when none is complete.
  bool Next(std::vector<uint8_t>& apdu);
  void Clear() { m_buffer.clear(); m_offset = 0; }
  std::size_t Pending() const { return m_buffer.size() - m_offset; }
  // Bytes passed over because they started no valid APDU.
  std::size_t Skipped() const { return m_skipped; }

 private:
  std::vector<uint8_t> m_buffer;
  std::size_t m_offset = 0;
  std::size_t m_skipped = 0;
};

struct LinkTiming {
  int w = kDefaultW;
  int t1Ms = kDefaultT1Ms;
  int t2Ms = kDefaultT2Ms;
  int t3Ms = kDefaultT3Ms;
};

// The link state of a master on one connection. Not locked: its owner serialises the calls. Frames
// it wants sent are appended to the given list, one frame per entry.
class Iec104Link {
 public:
  using Frames = std::vector<std::vector<uint8_t>>;

  explicit Iec104Link(LinkTiming timing = {}) : m_timing(timing) {}
  void SetTiming(const LinkTiming& timing) { m_timing = timing; }

  // A new connection: both counters 0, STARTDT act to send.
  void OnConnected(int64_t nowMs, Frames& out);
  // One received APDU. I-frames raise N(R) and their measured values go to values (when given);
  // interrogate is set when the station confirmed STARTDT. True when the APDU was an I-frame. Any
  // valid APDU shows the station alive (t3 starts again, a pending test is answered); the N(R) of
  // I- and S-frames acknowledges our I-frames.
  bool OnApdu(const uint8_t* apdu, std::size_t length, int64_t nowMs, Frames& out, std::vector<MeasuredValue>* values,
              bool& interrogate);
  // Timers: the S-frame after t2, the interrogation after t1 without STARTDT con, the TESTFR act
  // after t3 without a received frame. True when the link is dead (see Expired).
  bool OnTick(int64_t nowMs, Frames& out, bool& interrogate);
  // True once a TESTFR act or the oldest unacknowledged I-frame has waited t1: the owner closes the
  // connection and connects again (OnConnected starts afresh).
  bool Expired(int64_t nowMs) const;
  // When OnTick next has something to do, or Expired next turns true (a timer already due is due
  // at nowMs). kNoTimer when none runs (a link that has run out may have none).
  static constexpr int64_t kNoTimer = INT64_MAX;
  int64_t NextDueMs(int64_t nowMs) const;
  // The interrogation with the current counters; CommitSend (with the time it goes out) under the
  // same lock, before it is sent: the station's acknowledgement may come before the send returns.
  std::array<uint8_t, kInterrogationBytes> Interrogation();
  void CommitSend(int64_t nowMs);

  int SendSeq() const { return m_sendSeq; }
  int ReceiveSeq() const { return m_receiveSeq; }
  bool Started() const { return m_started; }

 private:
  void Acknowledge(Frames& out);
  // The station's N(R): our I-frames before it are acknowledged. An N(R) outside what was sent is
  // passed over.
  void TakeAcknowledgement(int receiveSeq, int64_t nowMs);

  LinkTiming m_timing;
  int m_sendSeq = 0;
  int m_receiveSeq = 0;
  int m_unacknowledged = 0;       // I-frames received since our last acknowledgement
  int64_t m_firstUnackedMs = 0;   // when the first of them came
  bool m_started = false;         // STARTDT con seen (or t1 passed)
  bool m_startPending = false;    // STARTDT act sent, no con yet
  int64_t m_startSentMs = 0;
  int m_acknowledgedSeq = 0;      // our I-frames up to here (exclusive) were acknowledged
  int64_t m_oldestSentMs = 0;     // when the oldest unacknowledged I-frame went out
  int64_t m_lastReceiveMs = 0;    // the last valid APDU (or the connect)
  bool m_testPending = false;     // TESTFR act sent, no answer yet
  int64_t m_testSentMs = 0;
};

}  // namespace iec104
