#include "dataengine/fieldbus/iec104_codec.h"

#include <algorithm>
#include <cstring>

namespace iec104 {

namespace {

constexpr std::size_t kApciBytes = 6;
constexpr std::size_t kAsduHeaderEnd = 12;  // type, qualifier, cause, originator, common address
constexpr std::size_t kAddressBytes = 3;
constexpr std::size_t kElementBytes = 5;  // float and quality

int Wrap(int seq) { return ((seq % kSequenceModulo) + kSequenceModulo) % kSequenceModulo; }

uint32_t ReadAddress(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}

float ReadFloat(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool KnownUFunction(uint8_t function) {
  switch (function) {
    case kStartDtAct:
    case kStartDtCon:
    case kStopDtAct:
    case kStopDtCon:
    case kTestFrAct:
    case kTestFrCon:
      return true;
    default:
      return false;
  }
}

}  // namespace

void WriteControlI(uint8_t* control, int sendSeq, int receiveSeq) {
  const int ns = Wrap(sendSeq);
  const int nr = Wrap(receiveSeq);
  control[0] = static_cast<uint8_t>((ns * 2) % 256);
  control[1] = static_cast<uint8_t>((ns / 128) % 256);
  control[2] = static_cast<uint8_t>((nr * 2) % 256);
  control[3] = static_cast<uint8_t>((nr / 128) % 256);
}

std::array<uint8_t, kInterrogationBytes> BuildInterrogation(int sendSeq, int receiveSeq) {
  std::array<uint8_t, kInterrogationBytes> frame = {kStart, 0x0E, 0, 0, 0, 0, kTypeInterrogation, 0x01,
                                                    0x06,   0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14};
  WriteControlI(&frame[2], sendSeq, receiveSeq);
  return frame;
}

std::array<uint8_t, 6> BuildSFrame(int receiveSeq) {
  std::array<uint8_t, 6> frame = {kStart, 0x04, 0x01, 0x00, 0, 0};
  const int nr = Wrap(receiveSeq);
  frame[4] = static_cast<uint8_t>((nr * 2) % 256);
  frame[5] = static_cast<uint8_t>((nr / 128) % 256);
  return frame;
}

std::array<uint8_t, 6> BuildUFrame(uint8_t function) { return {kStart, 0x04, function, 0x00, 0x00, 0x00}; }

bool ParseApci(const uint8_t* apdu, std::size_t length, Apci& apci) {
  if (apdu == nullptr || length < kApciBytes || apdu[0] != kStart) return false;
  if (apdu[1] < kMinApduLength || static_cast<std::size_t>(apdu[1]) + 2 != length) return false;
  const uint8_t c0 = apdu[2];
  if ((c0 & 0x01) == 0) {
    apci.format = Format::kI;
    apci.sendSeq = (c0 >> 1) | (apdu[3] << 7);
    apci.receiveSeq = (apdu[4] >> 1) | (apdu[5] << 7);
    return true;
  }
  if ((c0 & 0x03) == 0x01) {
    apci.format = Format::kS;
    apci.receiveSeq = (apdu[4] >> 1) | (apdu[5] << 7);
    return true;
  }
  apci.format = Format::kU;
  apci.function = c0;
  return KnownUFunction(c0);
}

void DecodeMeasuredFloat(const uint8_t* apdu, std::size_t length, std::vector<MeasuredValue>& values) {
  if (apdu == nullptr || length < kAsduHeaderEnd || apdu[6] != kTypeMeasuredFloat) return;
  const uint8_t cause = apdu[8];
  if (cause != kCauseSpontaneous && cause != kCauseInterrogated) return;
  const bool sequence = (apdu[7] & 0x80) != 0;
  const std::size_t count = apdu[7] & 0x7F;
  if (!sequence) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = kAsduHeaderEnd + k * (kAddressBytes + kElementBytes);
      if (at + kAddressBytes + kElementBytes > length) break;
      values.push_back({ReadAddress(apdu + at), ReadFloat(apdu + at + kAddressBytes), apdu[at + kAddressBytes + 4]});
    }
    return;
  }
  if (kAsduHeaderEnd + kAddressBytes > length) return;
  const uint32_t first = ReadAddress(apdu + kAsduHeaderEnd);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = kAsduHeaderEnd + kAddressBytes + k * kElementBytes;
    if (at + kElementBytes > length) break;
    values.push_back({(first + static_cast<uint32_t>(k)) & 0xFFFFFFu, ReadFloat(apdu + at), apdu[at + 4]});
  }
}

void StreamAssembler::Append(const uint8_t* data, std::size_t count) {
  if (data == nullptr || count == 0) return;
  if (m_offset > 0 && m_offset == m_buffer.size()) {
    m_buffer.clear();
    m_offset = 0;
  } else if (m_offset > 4096) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_offset));
    m_offset = 0;
  }
  m_buffer.insert(m_buffer.end(), data, data + count);
}

bool StreamAssembler::Next(std::vector<uint8_t>& apdu) {
  while (m_buffer.size() - m_offset >= 2) {
    const uint8_t* p = m_buffer.data() + m_offset;
    if (p[0] != kStart || p[1] < kMinApduLength || p[1] > kMaxApduLength) {
      ++m_offset;
      ++m_skipped;
      continue;
    }
    const std::size_t whole = static_cast<std::size_t>(p[1]) + 2;
    if (m_buffer.size() - m_offset < whole) return false;
    apdu.assign(p, p + whole);
    m_offset += whole;
    return true;
  }
  return false;
}

void Iec104Link::OnConnected(int64_t nowMs, Frames& out) {
  m_sendSeq = 0;
  m_receiveSeq = 0;
  m_unacknowledged = 0;
  m_acknowledgedSeq = 0;
  m_lastReceiveMs = nowMs;
  m_testPending = false;
  m_started = false;
  m_startPending = true;
  m_startSentMs = nowMs;
  const auto frame = BuildUFrame(kStartDtAct);
  out.emplace_back(frame.begin(), frame.end());
}

bool Iec104Link::OnApdu(const uint8_t* apdu, std::size_t length, int64_t nowMs, Frames& out,
                        std::vector<MeasuredValue>* values, bool& interrogate) {
  Apci apci;
  if (!ParseApci(apdu, length, apci)) return false;
  m_lastReceiveMs = nowMs;
  m_testPending = false;
  if (apci.format == Format::kU) {
    if (apci.function == kTestFrAct) {
      const auto frame = BuildUFrame(kTestFrCon);
      out.emplace_back(frame.begin(), frame.end());
    } else if (apci.function == kStartDtCon && m_startPending) {
      m_startPending = false;
      m_started = true;
      interrogate = true;
    }
    return false;
  }
  TakeAcknowledgement(apci.receiveSeq, nowMs);
  if (apci.format == Format::kS) return false;
  m_receiveSeq = (m_receiveSeq + 1) % kSequenceModulo;
  if (m_unacknowledged++ == 0) m_firstUnackedMs = nowMs;
  if (values != nullptr) DecodeMeasuredFloat(apdu, length, *values);
  if (m_unacknowledged >= m_timing.w) Acknowledge(out);
  return true;
}

bool Iec104Link::OnTick(int64_t nowMs, Frames& out, bool& interrogate) {
  if (m_unacknowledged > 0 && nowMs - m_firstUnackedMs >= m_timing.t2Ms) Acknowledge(out);
  if (m_startPending && nowMs - m_startSentMs >= m_timing.t1Ms) {
    // A station that never confirms STARTDT is interrogated anyway, as an older master would; a
    // station that is not there does not acknowledge the interrogation within t1 either.
    m_startPending = false;
    m_started = true;
    interrogate = true;
  }
  if (!m_startPending && !m_testPending && nowMs - m_lastReceiveMs >= m_timing.t3Ms) {
    m_testPending = true;
    m_testSentMs = nowMs;
    const auto frame = BuildUFrame(kTestFrAct);
    out.emplace_back(frame.begin(), frame.end());
  }
  return Expired(nowMs);
}

bool Iec104Link::Expired(int64_t nowMs) const {
  if (m_testPending && nowMs - m_testSentMs >= m_timing.t1Ms) return true;
  return m_acknowledgedSeq != m_sendSeq && nowMs - m_oldestSentMs >= m_timing.t1Ms;
}

int64_t Iec104Link::NextDueMs(int64_t nowMs) const {
  int64_t due = kNoTimer;
  const auto timer = [&](int64_t at) { due = std::min(due, std::max(at, nowMs)); };
  if (m_unacknowledged > 0) timer(m_firstUnackedMs + m_timing.t2Ms);
  if (m_startPending) timer(m_startSentMs + m_timing.t1Ms);
  if (!m_startPending && !m_testPending) timer(m_lastReceiveMs + m_timing.t3Ms);
  // A link that has run out is the owner's to close: its t1 timers are over.
  if (!Expired(nowMs)) {
    if (m_testPending) timer(m_testSentMs + m_timing.t1Ms);
    if (m_acknowledgedSeq != m_sendSeq) timer(m_oldestSentMs + m_timing.t1Ms);
  }
  return due;
}

std::array<uint8_t, kInterrogationBytes> Iec104Link::Interrogation() {
  return BuildInterrogation(m_sendSeq, m_receiveSeq);
}

void Iec104Link::CommitSend(int64_t nowMs) {
  if (m_acknowledgedSeq == m_sendSeq) m_oldestSentMs = nowMs;
  m_sendSeq = (m_sendSeq + 1) % kSequenceModulo;
  m_unacknowledged = 0;
}

void Iec104Link::TakeAcknowledgement(int receiveSeq, int64_t nowMs) {
  const int outstanding = Wrap(m_sendSeq - m_acknowledgedSeq);
  const int acknowledged = Wrap(receiveSeq - m_acknowledgedSeq);
  if (acknowledged == 0 || acknowledged > outstanding) return;
  m_acknowledgedSeq = Wrap(receiveSeq);
  // The rest waits from now: the station is working through them.
  if (m_acknowledgedSeq != m_sendSeq) m_oldestSentMs = nowMs;
}

void Iec104Link::Acknowledge(Frames& out) {
  const auto frame = BuildSFrame(m_receiveSeq);
  out.emplace_back(frame.begin(), frame.end());
  m_unacknowledged = 0;
}

}  // namespace iec104
