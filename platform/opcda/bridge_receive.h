#pragma once
// The receive side of a bridge link without a socket: bytes as a bridge would send them go through
// the frame assembler, the guarded JSON reader and the reply and callback handling of a link, for
// the fuzz target and tests of the decoder.
#include <cstddef>
#include <cstdint>

#include "platform/opcda/opc.h"

namespace opcda {

// Sinks registered on the link under cookies 1, 2 and 3 (each may be null).
struct TestSinks {
  IUnknown* data = nullptr;      // an IOPCDataCallback
  IUnknown* shutdown = nullptr;  // an IOPCShutdown
  IUnknown* advise = nullptr;    // an IAdviseSink
};

// Feeds data in pieces of pieceBytes (0: at once) into a fresh link. False once the link closed
// on a protocol error (answers to callbacks fail as well: the link has no socket).
bool ReceiveBytesForTesting(const uint8_t* data, std::size_t size, std::size_t pieceBytes, const TestSinks& sinks);

}  // namespace opcda
