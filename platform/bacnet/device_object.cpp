#include "platform/bacnet/device_object.h"

namespace platform::bacnet {

namespace {

constexpr uint64_t kSystemStatusOperational = 0;
constexpr uint64_t kNoSegmentation = 3;
constexpr uint64_t kProtocolVersion = 1;
constexpr uint64_t kProtocolRevision = 14;
constexpr std::size_t kServicesBits = 41;     // services defined up to write-group
constexpr std::size_t kObjectTypeBits = 56;   // object types defined up to revision 14
constexpr std::size_t kServiceReadPropertyBit = 12;

}  // namespace

bool CDeviceObject::ReadProperty(const ReadPropertyRequest& request, std::vector<ApplicationValue>& values,
                                 uint32_t& errorClass, uint32_t& errorCode) const {
  const ObjectId self{objecttype::kDevice, instance};
  // Instance 4194303 of a Device addresses whichever device receives the request.
  if (request.object.type != objecttype::kDevice ||
      (request.object.instance != instance && request.object.instance != kMaxInstance)) {
    errorClass = errorclass::kObject;
    errorCode = errorcode::kUnknownObject;
    return false;
  }
  values.clear();
  const bool isArray = request.property == property::kObjectList;
  if (request.arrayIndex != kAllElements && !isArray) {
    errorClass = errorclass::kProperty;
    errorCode = errorcode::kPropertyIsNotAnArray;
    return false;
  }
  switch (request.property) {
    case property::kObjectIdentifier: values.push_back(ApplicationValue::Object(self)); break;
    case property::kObjectName: values.push_back(ApplicationValue::CharacterString(objectName)); break;
    case property::kObjectType: values.push_back(ApplicationValue::Enumerated(objecttype::kDevice)); break;
    case property::kSystemStatus: values.push_back(ApplicationValue::Enumerated(kSystemStatusOperational)); break;
    case property::kVendorName: values.push_back(ApplicationValue::CharacterString(vendorName)); break;
    case property::kVendorIdentifier: values.push_back(ApplicationValue::Unsigned(vendorId)); break;
    case property::kModelName: values.push_back(ApplicationValue::CharacterString(modelName)); break;
    case property::kFirmwareRevision: values.push_back(ApplicationValue::CharacterString(firmwareRevision)); break;
    case property::kApplicationSoftwareVersion:
      values.push_back(ApplicationValue::CharacterString(applicationSoftwareVersion));
      break;
    case property::kProtocolVersion: values.push_back(ApplicationValue::Unsigned(kProtocolVersion)); break;
    case property::kProtocolRevision: values.push_back(ApplicationValue::Unsigned(kProtocolRevision)); break;
    case property::kProtocolServicesSupported: {
      std::vector<bool> bits(kServicesBits, false);
      bits[kServiceReadPropertyBit] = true;
      values.push_back(ApplicationValue::BitString(bits));
      break;
    }
    case property::kProtocolObjectTypesSupported: {
      std::vector<bool> bits(kObjectTypeBits, false);
      bits[objecttype::kDevice] = true;
      values.push_back(ApplicationValue::BitString(bits));
      break;
    }
    case property::kObjectList:
      // The only object is the device itself; index 0 is the array's length.
      if (request.arrayIndex == 0) {
        values.push_back(ApplicationValue::Unsigned(1));
      } else if (request.arrayIndex == kAllElements || request.arrayIndex == 1) {
        values.push_back(ApplicationValue::Object(self));
      } else {
        errorClass = errorclass::kProperty;
        errorCode = errorcode::kInvalidArrayIndex;
        return false;
      }
      break;
    case property::kMaxApduLengthAccepted: values.push_back(ApplicationValue::Unsigned(kOurMaxApdu)); break;
    case property::kSegmentationSupported: values.push_back(ApplicationValue::Enumerated(kNoSegmentation)); break;
    case property::kApduTimeout: values.push_back(ApplicationValue::Unsigned(apduTimeoutMs)); break;
    case property::kNumberOfApduRetries: values.push_back(ApplicationValue::Unsigned(0)); break;
    case property::kDeviceAddressBinding: break;  // an empty list
    case property::kDatabaseRevision: values.push_back(ApplicationValue::Unsigned(0)); break;
    default:
      errorClass = errorclass::kProperty;
      errorCode = errorcode::kUnknownProperty;
      return false;
  }
  return true;
}

}  // namespace platform::bacnet
