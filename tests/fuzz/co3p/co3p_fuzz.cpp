// Bytes from a CO3P device through the reader's decoders: the assembly of a reply from its pieces,
// the reply checks, the value decoding with byte ranges taken from the input, and the driver's
// receive path (reply bound to the request sent last, stored, decoded into its points).
//
// Input: the block-size byte, four bytes for a point's byte ranges (offset and count of param6,
// two numbers of param7; the top bit of the third picks the bit form), then the reply stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataengine/fieldbus/co3p_frames.h"
#include "dataengine/fieldbus/co3p_tcp_ctrl.h"
#include "platform/console/console.h"
#include "tests/fuzz/fieldbus_check.h"

namespace {

constexpr std::size_t kHeader = 4;

bool Quiet() {
  platform::console::SetEnabled(false);
  // A request with no link fails at once instead of pausing 5 s.
  CTcpIpComm::SetPausesForTesting(-1, -1);
  return true;
}

DataPointEntry Point(const std::wstring& name, const std::wstring& range6, const std::wstring& range7) {
  DataPointEntry point;
  point.name = name;
  point.param2 = L"1";
  point.param3 = L"2";
  point.param4 = L"3";
  point.param5 = L"4";
  point.param6 = range6;
  point.param7 = range7;
  return point;
}

void CheckText(const std::wstring& range7, const std::wstring& text) {
  FUZZ_CHECK(!text.empty());
  if (range7.find(L'_') != std::wstring::npos) FUZZ_CHECK(text == L"0" || text == L"1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = Quiet();
  (void)quiet;
  fieldbusfuzz::Input input;
  if (!fieldbusfuzz::Split(data, size, kHeader, input)) return 0;
  const uint8_t mode = input.mode;
  const uint8_t* h = input.header;
  const bool bitForm = (h[2] & 0x80) != 0;
  const std::wstring range6 = std::to_wstring(static_cast<int>(h[0]) - 8) + L"." + std::to_wstring(h[1] % 64);
  const std::wstring range7 = bitForm ? std::to_wstring(h[2] & 0x1F) + L"_" + std::to_wstring(h[3])
                                      : std::to_wstring(h[2]) + L"." + std::to_wstring(static_cast<int>(h[3]) - 4);
  const uint8_t* stream = input.stream;
  const std::size_t length = input.length;

  // The assembly on its own: pieces 100 ms apart, then the end of the wait.
  CO3PReplyAssembler reply;
  reply.Start();
  int64_t now = 0;
  fieldbusfuzz::ForEachBlock(mode, stream, length, [&](const uint8_t* block, std::size_t count) {
    const bool wasComplete = reply.Complete();
    const std::size_t held = reply.Bytes().size();
    const bool complete = reply.Feed(block, count, now);
    // A complete reply takes no more pieces; one that completes now holds a reply's minimum.
    if (wasComplete) FUZZ_CHECK(!complete && reply.Bytes().size() == held);
    if (complete) FUZZ_CHECK(reply.Complete() && reply.Bytes().size() >= 4);
    FUZZ_CHECK(reply.Bytes().size() <= kCO3PMaxReplyBytes);
    now += 100;
  });
  reply.Settle(now, true);
  FUZZ_CHECK(reply.Complete() == (reply.Bytes().size() >= 4));
  if (reply.Complete() && reply.Check() == CO3PReplyCheck::kAccepted) {
    const std::vector<unsigned char> bytes = reply.Bytes();  // exact size
    std::wstring text;
    if (DecodeCO3PValue(bytes.data(), bytes.size(), range6, range7, 2, text)) CheckText(range7, text);
  }

  // The driver: a request goes out (and fails, there is no link), the pieces come back.
  CCKECO3PTcpCtrl driver;
  driver.SetPrecision(2);
  driver.SetPointList({Point(L"fuzzed", range6, range7), Point(L"number", L"3.2", L"5.1"),
                       Point(L"bit", L"3.2", L"4_0")});
  driver.BuildRequests();
  driver.SendReadCmd(1, 2, 3, 4);
  fieldbusfuzz::ForEachBlock(mode, stream, length, [&](const uint8_t* block, std::size_t count) {
    driver.OnCommunication(block, count);
  });
  driver.DecodeAllPoints();
  const std::vector<CO3PRequest> requests = driver.GetRequests();
  FUZZ_CHECK(requests.size() == 1);
  FUZZ_CHECK(requests[0].replyLength >= 0 &&
                      requests[0].replyLength <= static_cast<int>(kCO3PMaxReplyBytes));
  FUZZ_CHECK(!requests[0].valid || requests[0].replyLength >= 4);
  DriverValueSet values;
  driver.GetValueSet(values);
  FUZZ_CHECK(values.size() <= 4);
  for (const auto& [name, text] : values) {
    if (name == L"fuzzed") CheckText(range7, text);
  }
  return 0;
}
