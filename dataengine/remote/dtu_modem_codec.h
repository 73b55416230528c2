#pragma once
// The configuration dialogue of the DTU modem: the command bytes and the decision taken on each
// reply. Pure functions; the sender writes the bytes and keeps the flags. The login word is a
// setting and never appears in a log or console line.
#include <string>
#include <string_view>

namespace dtu {

// Bytes of each command as they go to the port.
std::string ModemEscape();                        // "+++"
std::string ModemLogin(std::string_view word);    // "AT+LOGIN=" word CR LF
std::string ModemQueryId();                       // "AT+GETPARAM=OPPDTUI" CR LF
std::string ModemQueryCentre();                   // "AT+GETPARAM=CHPDSCIP" CR LF
std::string ModemQuerySignal();                   // "AT+CSQ" CR LF
std::string ModemReset();                         // "AT+RESET" CR LF
std::string ModemLoginShort();                    // "+++" and a zero byte
std::string ModemEscapeLine();                    // "+++" CR LF
// The 17-byte state query: 7D 7D 7D 00 10 00 00, the word's first five bytes (zero-padded), 00,
// 7F 7F 7F FF.
std::string ModemStateQuery(std::string_view word);

// What the sender does with one reply of the modem.
enum class ModemSend { kNothing, kEscape, kLogin, kQueryId, kQuerySignal, kQueryCentre };

struct ModemReplyAction {
  int step = 0;                  // the dialogue step after the reply
  ModemSend send = ModemSend::kNothing;
  bool retry = false;            // send repeats a step after "ERROR" or no signal (paced, counted)
  bool answered = false;         // raise the modem-answered flag
  bool parametersRead = false;   // raise the parameters-read flag
  bool leaveAtMode = false;      // the reset echo arrived
  std::string idLine;            // DTU identifier line
  std::string centreLine;        // data-centre address line
  std::string signalText;        // signal-quality text
  std::wstring console;          // console line to print (never holds the word)
};

// The first rule that matches the reply decides (echo, identifier, centre address, signal, reset
// echo, "OK", "ERROR").
ModemReplyAction DecideModemReply(std::string_view reply, int step, std::string_view word);

}  // namespace dtu
