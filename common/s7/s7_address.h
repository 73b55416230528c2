#pragma once
// S7 point addresses: the address text of an S7 point (param1, "DB10,REAL4", "VW100", "SM0.1") read
// into memory area code, data-block number, byte offset, bit number and value type. Shared by the
// S7 driver of qorcore, the S7 edition and qorS7Test; no state.
//
// Every parse writes only the outputs its form produces: the others keep the values they had on
// entry, so callers pass initialised variables (DB 0, byte 0, bit 0, area 0x84). Matching is
// case-sensitive (addresses are upper case) and numbers are read like _wtoi.
#include <cstdint>
#include <string>
#include <vector>

#include "common/point/var_type.h"

namespace s7address {

// Area codes as the S7 protocol carries them.
constexpr int kAreaSysFlags = 0x05;   // S7-200 special flags (SM/SF)
constexpr int kAreaAnaIn = 0x06;      // S7-200 analog inputs (AI/AE)
constexpr int kAreaAnaOut = 0x07;     // S7-200 analog outputs (AQ/AA)
constexpr int kAreaCounter200 = 0x1E; // S7-200 counters (C/Z)
constexpr int kAreaTimer200 = 0x1F;   // S7-200 timers (T)
constexpr int kAreaPeripheral = 0x80; // PI/PE
constexpr int kAreaInputs = 0x81;     // I/E
constexpr int kAreaOutputs = 0x82;    // Q
constexpr int kAreaFlags = 0x83;      // M/F
constexpr int kAreaDB = 0x84;         // data blocks, and V as DB 1
constexpr int kAreaS = 0x86;          // S

// Any address: the data-block form when the text holds "DB" (the default type is then ignored),
// else the area forms. Returns the value type. doubleWordType is the type the size letter "D" of
// the area forms stands for (the drivers read a float there, qorS7Test an unsigned double word).
VARENUM GetPointDBPos(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber, int& area,
                      VARENUM defaultType, VARENUM doubleWordType = VT_R4);
// The S7-200 area forms (V, I/E, Q, M/F, T, C/Z, S, SM/SF, AA/AQ, AE/AI, PE/PI). VT_NULL as default
// takes the type from the size letter. Sets area (0x84 when unrecognised) and bit 0 first.
VARENUM GetPointDBPos_200(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber, int& area,
                          VARENUM defaultType, VARENUM doubleWordType = VT_R4);
// Size letter (B, W, D) or byte.bit after a one-letter prefix, and after a two-letter prefix.
VARENUM GetPointPos_200(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType,
                        VARENUM doubleWordType = VT_R4);
VARENUM GetPointPos_200_(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType,
                         VARENUM doubleWordType = VT_R4);

// Upper-cases the db/real/int/x parts of a data-block address written in lower or mixed case
// ("db1,real4" -> "DB1,REAL4"); any other text comes back unchanged.
std::wstring NormalizeS7Address(const std::wstring& text);

// One controller as the S7 set-up lists them.
struct S7PlcEntry {
  std::wstring address;
  int32_t rack = 0;
  int32_t slot = 0;
};
// True when an entry equal in address text, rack and slot is in the list.
bool IsExistPLC(const std::vector<S7PlcEntry>& list, const S7PlcEntry& entry);

}  // namespace s7address
