// The modem dialogue of the DTU sender: the raw commands and the handling of the modem's replies
// while the sender is in AT mode.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "dataengine/remote/dtu_sender.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

// The steady clock does not jump when the system time is set, so the echo deadline holds.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool CDTUSender::SendRDP_AT() { return WriteRawFrame(dtu::ModemEscape()); }
bool CDTUSender::SendRDP_Login() { return WriteRawFrame(dtu::ModemLogin(m_loginWord)); }
bool CDTUSender::SendRDP_QueryDTUID() { return WriteRawFrame(dtu::ModemQueryId()); }
bool CDTUSender::SendRDP_QueryDSCIP() { return WriteRawFrame(dtu::ModemQueryCentre()); }
bool CDTUSender::SendRDP_QueryCSQ() { return WriteRawFrame(dtu::ModemQuerySignal()); }
bool CDTUSender::SendRDP_Reset() { return WriteRawFrame(dtu::ModemReset()); }
bool CDTUSender::SendLogin() { return WriteRawFrame(dtu::ModemLoginShort()); }
bool CDTUSender::SendQueryState() { return WriteRawFrame(dtu::ModemStateQuery(m_loginWord)); }

// Sends escape, login and id query without waiting for replies, five modem steps apart. Only the
// outcome of the last write is returned.
bool CDTUSender::SendLogin1() {
  WriteRawFrame(dtu::ModemEscapeLine());
  Pause(5 * m_modemStepMs);
  WriteRawFrame(dtu::ModemLogin(m_loginWord));
  Pause(5 * m_modemStepMs);
  return WriteRawFrame(dtu::ModemQueryId());
}

// Maps the reply logic's choice to a raw command. False stands for a failed write as well as for
// nothing to send.
bool CDTUSender::SendModem(dtu::ModemSend send) {
  switch (send) {
    case dtu::ModemSend::kEscape:
      return SendRDP_AT();
    case dtu::ModemSend::kLogin:
      return SendRDP_Login();
    case dtu::ModemSend::kQueryId:
      return SendRDP_QueryDTUID();
    case dtu::ModemSend::kQuerySignal:
      return SendRDP_QueryCSQ();
    case dtu::ModemSend::kQueryCentre:
      return SendRDP_QueryDSCIP();
    case dtu::ModemSend::kNothing:
      break;
  }
  return false;
}

// Returns how many bytes belonged to the modem, so the caller can treat the rest as centre data.
std::size_t CDTUSender::GetDTU_TO_RTU(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return 0;
  // A busy line hands several reply lines over in one block: each is a reply of its own. The
  // reset's echo ends AT mode; what follows it in the block is the centre's.
  const std::string_view block(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  std::size_t used = 0;
  while (used < block.size()) {
    const std::size_t end = block.find('\n', used);
    const std::size_t next = end == std::string_view::npos ? block.size() : end + 1;
    // For "A\nB\nC", if B ends AT mode, 4 bytes are used and "C" is left over. A last line without
    // a line feed is handled as it stands.
    const bool left = HandleModemReply(block.substr(used, next - used));
    used = next;
    if (left) break;
  }
  return used;
}

// Lets DecideModemReply choose from the text and the current step, then stores, signals and sends
// what it chose. True means AT mode has ended.
bool CDTUSender::HandleModemReply(std::string_view line) {
  std::string reply(line.substr(0, std::min(line.size(), dtu::kMaxFrameText)));
  // Cuts the text at the first zero byte.
  reply.resize(std::strlen(reply.c_str()));  // the reply is searched as text
  const dtu::ModemReplyAction action = dtu::DecideModemReply(reply, m_modemStep, m_loginWord);
  m_modemStep = action.step;
  {
    std::lock_guard<std::mutex> guard(m_modemLock);
    // Only non-empty parts are stored, so a reply about one value leaves the others as they were.
    if (!action.idLine.empty()) m_idLine = action.idLine;
    if (!action.centreLine.empty()) m_centreLine = action.centreLine;
    if (!action.signalText.empty()) m_signalText = action.signalText;
  }
  if (!action.console.empty()) PrintLog(action.console, true);
  if (action.answered) m_modemAnswered.store(true);
  if (action.parametersRead) m_parametersRead.store(true);
  if (action.leaveAtMode) {
    // Deadline, mode and late-echo mark change together under this lock, so LeaveOverdueAtMode
    // cannot act on a half-finished change.
    std::lock_guard<std::mutex> guard(m_atModeLock);
    m_atModeDeadlineMs.store(0);
    m_atMode.store(false);
    m_lateResetEcho.store(false);
  }
  if (action.send == dtu::ModemSend::kNothing) return action.leaveAtMode;
  if (action.retry) {
    // A modem that keeps refusing is asked again after a pause, a bounded number of times.
    if (m_modemRetries >= kModemRetries) {
      OutPutLogErrString("DTU modem keeps refusing; " + std::to_string(kModemRetries) + " retries used");
      return action.leaveAtMode;
    }
    // The count is set back to 0 by RestartDTU and not by a good reply, so the limit covers the
    // whole dialogue.
    ++m_modemRetries;
    Pause(m_modemStepMs);
  }
  SendModem(action.send);
  return action.leaveAtMode;
}

// Removes one reset echo that arrives after AT mode was given up. The mark stays set until a block
// begins with the echo or AT mode is entered again.
std::string_view CDTUSender::DropLateResetEcho(std::string_view bytes) {
  if (!m_lateResetEcho.load()) return bytes;
  const std::string echo = dtu::ModemReset();
  if (bytes.substr(0, echo.size()) != echo) return bytes;
  m_lateResetEcho.store(false);
  return bytes.substr(echo.size());
}

// Waits at most kModemWaitSteps steps of m_modemStepMs, and ends early once the parameters are
// read or the exit event is set.
bool CDTUSender::WaitForParameters() {
  for (int i = 0; i < kModemWaitSteps && !m_parametersRead.load(); ++i) {
    if (m_exitEvent.Wait(m_modemStepMs)) break;
  }
  return m_parametersRead.load();
}

// Clears the old deadline and late-echo mark too, so that a previous reset cannot end the new
// dialogue.
void CDTUSender::EnterAtMode() {
  std::lock_guard<std::mutex> guard(m_atModeLock);
  m_atModeDeadlineMs.store(0);
  m_atMode.store(true);
  m_lateResetEcho.store(false);
}

void CDTUSender::ResetModem() {
  {
    // Set before the reset goes out: its echo, however quick, clears it.
    std::lock_guard<std::mutex> guard(m_atModeLock);
    if (m_atMode.load()) {
      // Zero means that no deadline is set, so the computed time is kept at 1 or more.
      m_atModeDeadlineMs.store(std::max<int64_t>(1, SteadyMs() + int64_t{kResetEchoSteps} * m_modemStepMs));
    }
  }
  SendRDP_Reset();
}

// Gives up AT mode when the reset echo is overdue. The first test takes no lock, which keeps calls
// cheap while nothing is due.
void CDTUSender::LeaveOverdueAtMode() {
  const int64_t due = m_atModeDeadlineMs.load();
  if (due == 0 || SteadyMs() < due) return;
  {
    // Checked again under the lock: a dialogue that starts meanwhile keeps its AT mode.
    std::lock_guard<std::mutex> guard(m_atModeLock);
    const int64_t deadline = m_atModeDeadlineMs.load();
    if (deadline == 0 || SteadyMs() < deadline) return;
    m_atModeDeadlineMs.store(0);
    if (!m_atMode.load()) return;
    m_atMode.store(false);
    // The echo may still come: it is no frame of the centre's.
    m_lateResetEcho.store(true);
  }
  const std::string line = "DTU modem did not echo its reset within " +
                           std::to_string(int64_t{kResetEchoSteps} * m_modemStepMs) +
                           " ms; AT mode left, the centre's frames are read again";
  OutPutLogErrString(line);
  PrintLog(L"ERROR: " + platform::text::Utf8ToWide(line) + L"\r\n", true);
}

// Runs a full dialogue: AT mode first, then the escape, the wait and the reset. The reset goes out
// even when the parameters were not read.
bool CDTUSender::RestartDTU() {
  const bool parametersRead = m_parametersRead.load();
  const bool answered = m_modemAnswered.load();
  EnterAtMode();
  // Cleared so that the wait sees only this dialogue's replies; the earlier values are put back at
  // the end.
  m_parametersRead.store(false);
  m_modemAnswered.store(false);
  m_modemRetries = 0;
  SendRDP_AT();
  WaitForParameters();
  ResetModem();
  // Read before the old value is restored, and after the reset, so parameters that arrived just
  // after the wait still count.
  const bool result = m_parametersRead.load();
  m_parametersRead.store(parametersRead);
  m_modemAnswered.store(answered);
  return result;
}

// This and the two getters below return copies made under the lock that HandleModemReply writes
// with.
std::string CDTUSender::GetDTUCSQInfo() {
  std::lock_guard<std::mutex> guard(m_modemLock);
  return m_signalText;
}

std::string CDTUSender::GetDTUIdLine() {
  std::lock_guard<std::mutex> guard(m_modemLock);
  return m_idLine;
}

std::string CDTUSender::GetCentreLine() {
  std::lock_guard<std::mutex> guard(m_modemLock);
  return m_centreLine;
}
