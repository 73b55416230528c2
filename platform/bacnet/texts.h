#pragma once
// Names of the BACnet enumerations as the standard writes them ("unknown-object", …).
#include <cstdint>
#include <string>

namespace platform::bacnet {

// Numbers the standard does not name give "proprietary" in the vendor range (error class 64 and
// above, error code 256 and above, abort and reject reason 64 and above), else "reserved".
std::string ErrorClassText(uint32_t errorClass);
std::string ErrorCodeText(uint32_t errorCode);
std::string AbortReasonText(uint32_t reason);
std::string RejectReasonText(uint32_t reason);

}  // namespace platform::bacnet
