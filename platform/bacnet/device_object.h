#pragma once
// The local Device object: answers ReadProperty for its required properties.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bacnet/services.h"
#include "platform/bacnet/types.h"

namespace platform::bacnet {

namespace errorclass {
constexpr uint32_t kObject = 1, kProperty = 2;
}
namespace errorcode {
constexpr uint32_t kUnknownObject = 31, kUnknownProperty = 32, kInvalidArrayIndex = 42,
                   kPropertyIsNotAnArray = 50;
}

class CDeviceObject {
 public:
  uint32_t instance = kMaxInstance;
  std::string objectName = "qor site server";
  std::string vendorName = "qor";
  uint16_t vendorId = 0;
  std::string modelName = "qor site server";
  std::string firmwareRevision = "1.0";
  std::string applicationSoftwareVersion = "1.0";
  uint32_t apduTimeoutMs = 3000;

  // The property's values, or false with the error class and code for the Error PDU.
  bool ReadProperty(const ReadPropertyRequest& request, std::vector<ApplicationValue>& values,
                    uint32_t& errorClass, uint32_t& errorCode) const;
};

}  // namespace platform::bacnet
