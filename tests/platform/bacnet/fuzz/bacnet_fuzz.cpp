// libFuzzer target over the decoders of received BACnet/IP datagrams and the stack's dispatcher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/bacnet/address_cache.h"
#include "platform/bacnet/apdu.h"
#include "platform/bacnet/bip_port.h"
#include "platform/bacnet/bvlc.h"
#include "platform/bacnet/npdu.h"
#include "platform/bacnet/services.h"
#include "platform/bacnet/stack.h"
#include "platform/bacnet/tags.h"

namespace {

using namespace platform::bacnet;

// Accepts every send so that the stack's replies are encoded, and keeps nothing.
class NullLink final : public IDatalink {
 public:
  int Send(const Address&, std::span<const uint8_t> npdu) override { return static_cast<int>(npdu.size()); }
  int Receive(Address&, std::vector<uint8_t>&, int) override { return 0; }
};

void DecodeServices(std::span<const uint8_t> data) {
  std::optional<WhoIsLimits> limits;
  DecodeWhoIs(data, limits);
  IAm iam;
  DecodeIAm(data, iam);
  ReadPropertyRequest rp;
  DecodeReadPropertyRequest(data, rp);
  ReadPropertyAck ack;
  if (DecodeReadPropertyAck(data, ack) > 0) {
    ApplicationValue v;
    DecodeApplicationValue(ack.value, v);
  }
  std::vector<ReadAccessResult> results;
  DecodeReadPropertyMultipleAck(data, results);
  WritePropertyRequest wp;
  DecodeWritePropertyRequest(data, wp);
  uint32_t errorClass = 0, errorCode = 0;
  DecodeErrorService(data, errorClass, errorCode);
  ByteReader r(data);
  ApplicationValue value;
  while (DecodeApplicationValue(r, value)) {
  }
}

void DecodeApduLayers(std::span<const uint8_t> apdu) {
  ApduHeader header;
  std::span<const uint8_t> service;
  if (DecodeApdu(apdu, header, service)) DecodeServices(service);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  BvlcFrame frame;
  Npdu npdu;
  std::span<const uint8_t> apdu;
  if (DecodeBvlc(bytes, frame) && DecodeNpdu(frame.npdu, npdu, apdu)) DecodeApduLayers(apdu);
  if (DecodeNpdu(bytes, npdu, apdu)) DecodeApduLayers(apdu);
  DecodeApduLayers(bytes);
  DecodeServices(bytes);

  // The dispatcher, with three requests open to the sender so that answers reach their handlers.
  static NullLink link;
  static CBacnetStack stack(&link);
  static const Address device = BipAddress(0x0300007f, 0xc0ba);
  static const bool bound = stack.AddressAdd(1, 1476, device);
  (void)bound;
  stack.ReleaseAllTransactions();
  stack.SetNextInvokeId(1);
  for (int i = 0; i < 3; ++i) stack.SendReadProperty(1, {objecttype::kAnalogValue, 1}, property::kPresentValue);
  if (DecodeBvlc(bytes, frame)) stack.HandleNpdu(device, frame.npdu);
  stack.HandleNpdu(device, bytes);

  // The BACnet/IP intake, from our BBMD and from an outsider: a taken NPDU lies inside what
  // arrived, and an outsider's Forwarded-NPDU is never taken.
  static BipState state = [] {
    BipState s;
    s.localAddress = 0x0200007f;  // 127.0.0.2
    s.port = 0xc0ba;              // 47808
    s.bbmdAddress = 0x0100000a;   // 10.0.0.1
    s.bbmdPort = 0xc0ba;
    return s;
  }();
  for (const uint32_t sender : {state.bbmdAddress, 0x0300007fu}) {
    Address source;
    std::span<const uint8_t> carried;
    const Intake intake = TakeDatagram(state, sender, 0xc0ba, bytes, source, carried);
    if (intake != Intake::kTaken) continue;
    if (carried.empty() || carried.data() < data || carried.data() + carried.size() > data + size) std::abort();
    if (source.macLen != 6) std::abort();
    if (sender != state.bbmdAddress && size > 1 && data[1] == bvlc::kForwardedNpdu) std::abort();
    stack.HandleNpdu(source, carried);
  }

  CAddressCache cache;
  cache.LoadStaticText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
