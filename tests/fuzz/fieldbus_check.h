#pragma once
// The cutting of an input into the blocks a transport would hand over (an input byte picks the
// block sizes), so that frames split at every place are tried, with the fuzz targets' check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/fuzz_check.h"

namespace fieldbusfuzz {

// Calls block(pointer, count) for each block of data: blocks of mode % 32 + 1 bytes, or all at
// once when mode is 0. Each block is an exact-size copy, so that a read past it is a read past an
// allocation.
template <class Block>
void ForEachBlock(uint8_t mode, const uint8_t* data, std::size_t size, Block block) {
  if (data == nullptr || size == 0) return;
  const std::size_t step = mode == 0 ? size : static_cast<std::size_t>(mode % 32) + 1;
  for (std::size_t at = 0; at < size;) {
    const std::size_t count = std::min(step, size - at);
    std::vector<uint8_t> piece(data + at, data + at + count);
    block(piece.data(), count);
    at += count;
  }
}

// An input: the block-size byte, header bytes for the target, then the stream.
struct Input {
  uint8_t mode = 0;
  const uint8_t* header = nullptr;
  const uint8_t* stream = nullptr;
  std::size_t length = 0;
};

// False when the input is too short for the header and one byte of stream.
inline bool Split(const uint8_t* data, std::size_t size, std::size_t headerBytes, Input& input) {
  if (data == nullptr || size < headerBytes + 2) return false;
  input.mode = data[0];
  input.header = data + 1;
  input.stream = data + 1 + headerBytes;
  input.length = size - 1 - headerBytes;
  return true;
}

}  // namespace fieldbusfuzz
