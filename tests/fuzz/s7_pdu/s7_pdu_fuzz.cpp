// The S7 client's reading of what a controller sends: the bytes arrive through a stream socket
// (the socket link's TPKT assembly), are taken apart as COTP TPDUs and joined into S7 PDUs, and
// decoded as the answers to a connect, two reads and three writes. The same bytes also go straight
// to the pure decoders. Aborts when a decoder breaks its own word: a result of the wrong size, a
// count that differs from the request, a PDU size of 0, more bytes taken than arrived.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/s7/s7_client.h"
#include "platform/s7/s7_codec.h"

namespace s7 = platform::s7;

namespace {

// A stream socket holds this much without a reader; longer inputs are cut.
constexpr std::size_t kMaxInput = 64 * 1024;
constexpr int kArea = 0x84;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The nineteen items of the golden read: byte, word, real and bit in turn, item i at byte i * 3.
void AddRead19(s7::S7ReadRequest& request) {
  for (int i = 0; i < 19; ++i) {
    const int start = i * 3;
    switch (i % 4) {
      case 0: request.AddVar(kArea, 1, start, 1); break;
      case 1: request.AddVar(kArea, 1, start, 2); break;
      case 2: request.AddVar(kArea, 1, start, 4); break;
      default: request.AddBitVar(kArea, 1, start * 8 + i % 8); break;
    }
  }
}

void AddReadErrors(s7::S7ReadRequest& request) {
  request.AddVar(kArea, 7, 0, 2);
  request.AddVar(kArea, 1, 100, 4);
  request.AddVar(kArea, 10, 0, 4);
}

void CheckResults(const s7::S7ReadRequest& request, const std::vector<s7::ItemResult>& results, int code,
                  std::size_t arrived) {
  if (code != s7::kOk) {
    Check(results.empty());
    return;
  }
  Check(results.size() == request.Count());
  std::size_t total = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].code != s7::kOk) {
      Check(results[i].data.empty());
      continue;
    }
    Check(results[i].data.size() == s7::ItemDataBytes(request.Items()[i]));
    total += results[i].data.size();
  }
  Check(total <= arrived);
}

void Read(s7::S7Connection& plc, const s7::S7ReadRequest& request, std::size_t arrived) {
  s7::S7ResultSet results;
  const int code = plc.ExecReadRequest(request, results);
  CheckResults(request, results.Results(), code, arrived);
  for (std::size_t i = 0; i < results.Count() + 1; ++i) {
    if (plc.UseResult(results, static_cast<int>(i)) != s7::kOk) continue;
    // Readers past the end of a result give 0, never bytes of another.
    (void)plc.GetU32();
    (void)plc.GetDouble();
    (void)plc.GetFloat();
  }
}

void Session(std::span<const uint8_t> input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const int big = static_cast<int>(2 * kMaxInput);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::send(fds[1], input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The controller says no more: every wait of the client ends at once.
  ::shutdown(fds[1], SHUT_WR);
  {
    s7::S7Interface link(fds[0], "IF1", 0, s7::kProtoIsoTcp, 2);
    link.SetTimeoutUs(100000);
    s7::S7Connection plc(link, 0, 0, 1);
    plc.SetCommunicationType(2);
    if (plc.ConnectPlc() == s7::kOk) {
      Check(plc.PduSize() > 0);
      s7::S7ReadRequest read19, readErrors;
      AddRead19(read19);
      AddReadErrors(readErrors);
      Read(plc, read19, written);
      Read(plc, readErrors, written);
      uint8_t word[2] = {0x01, 0x02};
      const uint8_t bit = 1;
      (void)plc.WriteBytes(kArea, 10, 4, 2, word);
      (void)plc.WriteBits(kArea, 10, 6 * 8 + 5, 1, &bit);
      (void)plc.WriteBytes(kArea, 7, 0, 2, word);
    } else {
      Check(!plc.IsConnected());
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

void Decoders(std::span<const uint8_t> input) {
  s7::Tpdu tpdu;
  if (s7::DecodeTpdu(input, tpdu) == s7::kOk) {
    Check(tpdu.payload.size() <= input.size());
    if (!tpdu.payload.empty()) {
      Check(tpdu.payload.data() >= input.data() && tpdu.payload.data() + tpdu.payload.size() <= input.data() + input.size());
    }
  }
  if (input.size() >= s7::kTpktHeaderSize) {
    const int length = s7::TpktLength(input.first(s7::kTpktHeaderSize));
    Check(length < 0 || (static_cast<std::size_t>(length) >= s7::kTpktHeaderSize &&
                         static_cast<std::size_t>(length) <= s7::kMaxTpktSize));
  }
  // The S7 PDU decoders on the bytes after a data TPDU header, and on the bytes as they are.
  for (std::span<const uint8_t> pdu : {input, tpdu.payload}) {
    uint16_t pduSize = 0;
    if (s7::DecodeSetupReply(pdu, 1, pduSize) == s7::kOk) Check(pduSize > 0);
    s7::S7ReadRequest read19, readErrors;
    AddRead19(read19);
    AddReadErrors(readErrors);
    for (const s7::S7ReadRequest* request : {&read19, &readErrors}) {
      for (uint16_t ref : {2, 3}) {
        std::vector<s7::ItemResult> results;
        CheckResults(*request, results, s7::DecodeReadReply(pdu, ref, request->Items(), results), pdu.size());
      }
    }
    (void)s7::DecodeWriteReply(pdu, 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  const std::span<const uint8_t> input(data, size);
  Decoders(input);
  Session(input);
  return 0;
}
