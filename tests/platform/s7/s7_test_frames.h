#pragma once
// Frames for the S7 client tests: requests written out from the protocol definition and the answers
// node-snap7's S7Server gave to them (DB1 filled with (i * 7 + 1) & 0xFF, DB10 zeroed, no DB7).
#include <cstdint>
#include <string_view>
#include <vector>

namespace s7frames {

inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Protocol 122, rack 0, slot 1, operator-panel connection: remote TSAP 0x0201.
constexpr std::string_view kConnectRequest = "0300001611e00000000100c0010ac1020100c2020201";
constexpr std::string_view kConnectConfirm = "0300001611d00001000100c0010ac1020100c2020201";
// Protocol 123: "MW" on both sides.
constexpr std::string_view kConnectRequest243 = "0300001611e00000000100c0010ac1024d57c2024d57";
constexpr std::string_view kSetup = "0300001902f08032010000000100080000f0000001000103c0";
constexpr std::string_view kSetupReply = "0300001b02f080320300000001000800000000f0000001000103c0";

// 19 items in DB1: byte, word, real and bit in turn, item i at byte i * 3 (bit i % 8 of it).
constexpr std::string_view kRead19 =
    "030000f702f08032010000000200e600000413"
    "120a10020001000184000000120a10020002000184000018120a10020004000184000030120a1001000100018400004b"
    "120a10020001000184000060120a10020002000184000078120a10020004000184000090120a100100010001840000af"
    "120a100200010001840000c0120a100200020001840000d8120a100200040001840000f0120a1001000100018400010b"
    "120a10020001000184000120120a10020002000184000138120a10020004000184000150120a1001000100018400016f"
    "120a10020001000184000180120a10020002000184000198120a100200040001840001b0";
constexpr std::string_view kRead19Reply =
    "0300009102f0803203000000020002007c00000413"
    "ff0400080100ff040010161dff0400202b323940ff0300010000ff0400085500ff0400106a71ff0400207f868d94"
    "ff0300010100ff040008a900ff040010bec5ff040020d3dae1e8ff0300010100ff040008fd00ff0400101219"
    "ff040020272e353cff0300010000ff0400085100ff040010666dff0400207b828990";

// DB7 word 0 (no such DB), DB1 real at byte 100 (beyond its 64 bytes), DB10 real 0. The failed
// items carry no data although their headers say 4.
constexpr std::string_view kReadErrors =
    "0300003702f080320100000003002600000403"
    "120a10020002000784000000120a10020004000184000320120a10020004000a84000000";
constexpr std::string_view kReadErrorsReply =
    "0300002502f08032030000000300020010000004030a00000405000004ff04002000000000";

// INT 258 to DB10 byte 4; bit DB10 6.5 set; a word to the missing DB7.
constexpr std::string_view kWriteInt =
    "0300002502f080320100000004000e00060501120a10020002000a84000020000400100102";
constexpr std::string_view kWriteIntReply = "0300001602f0803203000000040002000100000501ff";
constexpr std::string_view kWriteBit =
    "0300002402f080320100000005000e00050501120a10010001000a840000350003000101";
constexpr std::string_view kWriteBitReply = "0300001602f0803203000000050002000100000501ff";
constexpr std::string_view kWriteMissing =
    "0300002502f080320100000006000e00060501120a10020002000784000000000400100102";
constexpr std::string_view kWriteMissingReply = "0300001602f08032030000000600020001000005010a";

// node-snap7 leaves a non-zero fill byte after some bit items: DB1 items k = 0..18 at byte 36 + k,
// byte, word, bit k % 8 and word in turn.
constexpr std::string_view kReadNonZeroFillReply =
    "0300008602f0803203000000020002007100000413"
    "ff040008fd00ff040010040bff0300010001ff0400101219ff0400081900ff0400102027ff0300010000ff0400102e35"
    "ff0400083500ff0400103c43ff0300010000ff0400104a51ff0400085100ff040010585fff0300010100ff040010666d"
    "ff0400086d00ff040010747bff03000100";

}  // namespace s7frames
