#pragma once
// BACnet values and addresses shared by the codecs, the address cache and the dispatcher.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::bacnet {

constexpr uint32_t kMaxInstance = 4194303;          // 22-bit instance; also "any device"
constexpr uint16_t kMaxObjectType = 1023;
constexpr uint16_t kBroadcastNetwork = 0xFFFF;      // DNET of a global broadcast
constexpr uint16_t kOurMaxApdu = 1476;              // what we accept; we take no segments
constexpr std::size_t kMaxAddressLength = 7;        // longest MAC or remote station address kept

// A station: MAC on the local network (BACnet/IP: 4 address bytes and the port, network order),
// and for a device behind a router the network number and the address on that network.
// macLen 0 is the local broadcast; net 0xFFFF with len 0 the global broadcast.
struct Address {
  uint8_t macLen = 0;
  std::array<uint8_t, kMaxAddressLength> mac{};
  uint16_t net = 0;
  uint8_t len = 0;
  std::array<uint8_t, kMaxAddressLength> adr{};

  bool operator==(const Address& other) const;
};

// BACnet/IP MAC of an IPv4 address and UDP port, both in network byte order.
Address BipAddress(uint32_t ipNetworkOrder, uint16_t portNetworkOrder);
// The IPv4 address and port of a 6-byte BACnet/IP MAC; false for another length.
bool BipEndpoint(const Address& address, uint32_t& ipNetworkOrder, uint16_t& portNetworkOrder);

struct ObjectId {
  uint16_t type = 0;
  uint32_t instance = 0;
  bool operator==(const ObjectId&) const = default;
};

namespace objecttype {
constexpr uint16_t kAnalogInput = 0, kAnalogOutput = 1, kAnalogValue = 2, kBinaryInput = 3,
                   kBinaryOutput = 4, kBinaryValue = 5, kDevice = 8, kMultiStateInput = 13,
                   kMultiStateOutput = 14, kMultiStateValue = 19;
}

namespace property {
constexpr uint32_t kApduTimeout = 11, kApplicationSoftwareVersion = 12, kDeviceAddressBinding = 30,
                   kFirmwareRevision = 44, kMaxApduLengthAccepted = 62, kModelName = 70,
                   kNumberOfApduRetries = 73, kObjectIdentifier = 75, kObjectList = 76,
                   kObjectName = 77, kObjectType = 79, kPresentValue = 85,
                   kProtocolObjectTypesSupported = 96, kProtocolServicesSupported = 97,
                   kProtocolVersion = 98, kSegmentationSupported = 107, kSystemStatus = 112,
                   kVendorIdentifier = 120, kVendorName = 121, kProtocolRevision = 139,
                   kDatabaseRevision = 155;
}
constexpr uint32_t kAllElements = 0xFFFFFFFF;  // no array index

enum AppTag : uint8_t {
  kTagNull = 0, kTagBoolean = 1, kTagUnsigned = 2, kTagSigned = 3, kTagReal = 4, kTagDouble = 5,
  kTagOctetString = 6, kTagCharacterString = 7, kTagBitString = 8, kTagEnumerated = 9,
  kTagDate = 10, kTagTime = 11, kTagObjectId = 12,
};

// One application-tagged value. Which member holds the value follows from the tag: boolean;
// unsignedValue (unsigned, enumerated); signedValue; real; dbl; objectId; bytes (octet string;
// character string without its character-set byte, which is in charset; bit string content with
// its unused-bits byte first; the 4 bytes of a date or a time).
struct ApplicationValue {
  uint8_t tag = kTagNull;
  bool boolean = false;
  uint64_t unsignedValue = 0;
  int64_t signedValue = 0;
  float real = 0;
  double dbl = 0;
  ObjectId objectId;
  uint8_t charset = 0;
  std::vector<uint8_t> bytes;

  static ApplicationValue Null() { return {}; }
  static ApplicationValue Boolean(bool v) { ApplicationValue a; a.tag = kTagBoolean; a.boolean = v; return a; }
  static ApplicationValue Unsigned(uint64_t v) { ApplicationValue a; a.tag = kTagUnsigned; a.unsignedValue = v; return a; }
  static ApplicationValue Signed(int64_t v) { ApplicationValue a; a.tag = kTagSigned; a.signedValue = v; return a; }
  static ApplicationValue Real(float v) { ApplicationValue a; a.tag = kTagReal; a.real = v; return a; }
  static ApplicationValue Double(double v) { ApplicationValue a; a.tag = kTagDouble; a.dbl = v; return a; }
  static ApplicationValue Enumerated(uint64_t v) { ApplicationValue a; a.tag = kTagEnumerated; a.unsignedValue = v; return a; }
  static ApplicationValue Object(ObjectId v) { ApplicationValue a; a.tag = kTagObjectId; a.objectId = v; return a; }
  static ApplicationValue CharacterString(const std::string& text) {
    ApplicationValue a;
    a.tag = kTagCharacterString;
    a.bytes.assign(text.begin(), text.end());
    return a;
  }
  // A bit string of bitCount bits, from the first bit (bit 0) on.
  static ApplicationValue BitString(const std::vector<bool>& bits);
};

}  // namespace platform::bacnet
