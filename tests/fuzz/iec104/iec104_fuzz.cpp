// Bytes from an IEC 104 station through the master's decoders: the stream assembler, the APCI, the
// link rules (acknowledgements, supervision, answers), the measured values in both address forms,
// and the receive paths of both masters with their point tables.
//
// Input: one byte that picks the block sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dataengine/fieldbus/iec104_codec.h"
#include "dataengine/fieldbus/master104_tcp.h"
#include "dataengine/fieldbus/protocol104_ctrl.h"
#include "tests/fuzz/fieldbus_check.h"

namespace {

// The six APCI bytes, then type, object count, two bytes of cause and two of common address; the
// first information object starts at 12.
constexpr std::size_t kHeaderEnd = 12;

// The values decoded from an APDU lie inside it.
void CheckValues(const std::vector<uint8_t>& apdu, const std::vector<iec104::MeasuredValue>& values) {
  // No values is a valid result for any input, so only a decode that produced something is held to
  // the layout.
  if (values.empty()) return;
  // The size test comes first because the checks below index bytes 6 and 7.
  FUZZ_CHECK(apdu.size() >= kHeaderEnd && apdu[6] == iec104::kTypeMeasuredFloat);
  FUZZ_CHECK(values.size() <= static_cast<std::size_t>(apdu[7] & 0x7F));
  // With the top bit clear each object carries its own address: 3 address + 4 float + 1 quality
  // bytes, so two values need 12 + 16 = 28 bytes.
  if ((apdu[7] & 0x80) == 0) {
    FUZZ_CHECK(kHeaderEnd + values.size() * 8 <= apdu.size());
  } else {
    // With the bit set one 3-byte address serves the whole run and each value adds 5 bytes, so two
    // values need 12 + 3 + 10 = 25.
    FUZZ_CHECK(kHeaderEnd + 3 + values.size() * 5 <= apdu.size());
  }
  for (const auto& value : values) FUZZ_CHECK(value.address <= 0xFFFFFFu);
}

// The link itself may only emit bare control frames: the length byte 4 counts the control bytes,
// without the start and length bytes.
void CheckFrames(const iec104::Iec104Link::Frames& frames) {
  for (const auto& frame : frames) {
    FUZZ_CHECK(frame.size() == 6);
    FUZZ_CHECK(frame[0] == iec104::kStart && frame[1] == 4);
  }
}

std::vector<DataPointEntry> Points() {
  std::vector<DataPointEntry> points;
  for (int address : {0, 1, 2, 100, 101, 0xFFFF}) {
    DataPointEntry point;
    point.name = L"p" + std::to_wstring(address);
    point.param3 = L"6";
    point.param4 = std::to_wstring(address);
    point.param6 = address == 1 ? L"0" : address == 2 ? L"10" : L"";
    points.push_back(point);
  }
  return points;
}

template <class Master>
void ThroughMaster(uint8_t mode, const uint8_t* data, std::size_t size) {
  // The table is built once per master type, while the master is new for each input so that no
  // state carries over.
  static const std::vector<DataPointEntry> points = Points();
  Master master;
  master.SetPointList(points);
  fieldbusfuzz::ForEachBlock(mode, data, size, [&](const uint8_t* block, std::size_t count) {
    master.OnCommunication(block, static_cast<uint32_t>(count));
  });
  FUZZ_CHECK(master.GetReceiveSeq() >= 0 && master.GetReceiveSeq() < iec104::kSequenceModulo);
  DriverValueSet values;
  master.GetValueSet(values);
  FUZZ_CHECK(values.size() <= points.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fieldbusfuzz::Input input;
  if (!fieldbusfuzz::Split(data, size, 0, input)) return 0;

  iec104::LinkTiming timing;
  // The clock is simulated and moves 300 ms per APDU, so t2 is passed after two APDUs (600), t1
  // after four (1200) and t3 after seven (2100).
  timing.t1Ms = 1000;
  timing.t2Ms = 500;
  timing.t3Ms = 2000;
  iec104::Iec104Link link(timing);
  iec104::StreamAssembler assembler;
  iec104::Iec104Link::Frames frames;
  std::vector<uint8_t> apdu;
  std::vector<iec104::MeasuredValue> values;
  int64_t now = 0;
  link.OnConnected(now, frames);
  fieldbusfuzz::ForEachBlock(input.mode, input.stream, input.length, [&](const uint8_t* block, std::size_t count) {
    assembler.Append(block, count);
    // One block can complete several APDUs, so the assembler is drained before the next block.
    while (assembler.Next(apdu)) {
      FUZZ_CHECK(apdu.size() >= 6 && apdu.size() <= 255);
      FUZZ_CHECK(apdu[0] == iec104::kStart && apdu[1] + 2u == apdu.size());
      iec104::Apci apci;
      const bool parsed = iec104::ParseApci(apdu.data(), apdu.size(), apci);
      // Cleared per APDU, so that the checks below see only what this one produced.
      values.clear();
      frames.clear();
      bool interrogate = false;
      const bool information = link.OnApdu(apdu.data(), apdu.size(), now, frames, &values, interrogate);
      FUZZ_CHECK(!information || (parsed && apci.format == iec104::Format::kI));
      FUZZ_CHECK(information || values.empty());
      CheckValues(apdu, values);
      now += 300;
      link.OnTick(now, frames, interrogate);
      CheckFrames(frames);
      // Now and then an interrogation goes out, so that acknowledgements and t1 have work.
      if (interrogate || (apdu[2] & 0x06) == 0x06) link.CommitSend(now);
      FUZZ_CHECK(link.SendSeq() >= 0 && link.SendSeq() < iec104::kSequenceModulo);
      FUZZ_CHECK(link.ReceiveSeq() >= 0 && link.ReceiveSeq() < iec104::kSequenceModulo);
    }
    // An APDU has at most 255 bytes, so a drained assembler holds at most 254.
    FUZZ_CHECK(assembler.Pending() <= 254);
  });

  // The whole input as one APDU.
  std::vector<uint8_t> whole(input.stream, input.stream + input.length);
  // This path skips the assembler and the link, so the decoder meets lengths and start bytes they
  // would not pass on.
  values.clear();
  iec104::DecodeMeasuredFloat(whole.data(), whole.size(), values);
  CheckValues(whole, values);

  ThroughMaster<CProtocol104Ctrl>(input.mode, input.stream, input.length);
  ThroughMaster<CMaster104Tcp>(input.mode, input.stream, input.length);
  return 0;
}
