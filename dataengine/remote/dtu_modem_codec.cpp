#include "dataengine/remote/dtu_modem_codec.h"

namespace dtu {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// Bytes of the login word carried by the state query.
constexpr std::size_t kStateWordBytes = 5;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string UpTo(std::string_view text, char end) { return std::string(text.substr(0, text.find(end))); }

std::wstring InfoLine(const std::string& text) {
  return L"INFO : RTU-DTU:" + std::wstring(text.begin(), text.end()) + L"...\r\n";
}

}  // namespace

std::string ModemEscape() { return "+++"; }
std::string ModemLogin(std::string_view word) { return "AT+LOGIN=" + std::string(word) + std::string(kCrLf); }
std::string ModemQueryId() { return "AT+GETPARAM=OPPDTUI" + std::string(kCrLf); }
std::string ModemQueryCentre() { return "AT+GETPARAM=CHPDSCIP" + std::string(kCrLf); }
std::string ModemQuerySignal() { return "AT+CSQ" + std::string(kCrLf); }
std::string ModemReset() { return "AT+RESET" + std::string(kCrLf); }
std::string ModemLoginShort() { return std::string("+++\0", 4); }
std::string ModemEscapeLine() { return "+++" + std::string(kCrLf); }

std::string ModemStateQuery(std::string_view word) {
  std::string frame("\x7D\x7D\x7D\x00\x10\x00\x00", 7);
  std::string padded(word.substr(0, kStateWordBytes));
  padded.resize(kStateWordBytes, '\0');
  frame += padded;
  frame += std::string("\x00\x7F\x7F\x7F\xFF", 5);
  return frame;
}

ModemReplyAction DecideModemReply(std::string_view reply, int step, std::string_view word) {
  ModemReplyAction action;
  action.step = step;
  // 1. Echoes of the commands move the step.
  const std::string echoes[] = {"AT" + std::string(kCrLf), ModemLogin(word), ModemQueryId(), ModemQuerySignal(),
                                ModemQueryCentre()};
  for (int i = 0; i < 5; ++i) {
    if (Contains(reply, echoes[i])) {
      action.step = i + 1;
      return action;
    }
  }
  if (Contains(reply, "OPPDTUI=")) {
    action.idLine = UpTo(reply, '\r');
    action.console = InfoLine(action.idLine);
    return action;
  }
  if (Contains(reply, "CHPDSCIP=")) {
    action.centreLine = UpTo(reply, '\r');
    action.console = InfoLine(action.centreLine);
    action.parametersRead = true;
    return action;
  }
  if (Contains(reply, "+CSQ")) {
    if (Contains(reply, "+CSQ: 99,99")) {
      action.send = ModemSend::kQuerySignal;
      action.retry = true;
    } else {
      action.signalText = UpTo(reply, ',');
      action.console = InfoLine(action.signalText);
      action.send = ModemSend::kQueryCentre;
    }
    return action;
  }
  if (Contains(reply, "AT+RESET")) {
    action.leaveAtMode = true;
    return action;
  }
  if (Contains(reply, "OK")) {
    if (step == 1) {
      action.send = ModemSend::kLogin;
      action.answered = true;
      action.console = L"INFO : RTU-DTU:RUN AT OK...\r\n";
    } else if (step == 2) {
      action.send = ModemSend::kQueryId;
      action.console = L"INFO : RTU-DTU:LOGIN OK...\r\n";
    } else if (step == 3) {
      action.send = ModemSend::kQuerySignal;
    }
    return action;
  }
  if (Contains(reply, "ERROR")) {
    action.retry = true;
    if (step == 1) {
      action.send = ModemSend::kEscape;
      action.answered = true;
    } else if (step == 2) {
      action.send = ModemSend::kLogin;
    } else if (step == 3) {
      action.send = ModemSend::kQueryId;
    } else if (step == 4) {
      action.send = ModemSend::kQuerySignal;
    } else {
      action.retry = false;
    }
  }
  return action;
}

}  // namespace dtu
