#pragma once
// Source kinds of a point, decoded from the source-type text of its list_point row, and the history
// storage periods a point can carry.
#include <cstdint>
#include <string>

// Closed set of point sources the data engine distinguishes. Codes are stored in logs and tables.
enum PointSourceType : int32_t {
  POINTTYPE_OPC = 0,  // OPC DA server; also every source-type text that is not recognised
  POINTTYPE_MODBUS = 1,
  POINTTYPE_BACNET = 2,
  POINTTYPE_VPOINT = 3,  // virtual point held in memory
  POINTTYPE_PROTOCOL104 = 4,
  POINTTYPE_MYSQL = 5,
  POINTTYPE_SIEMENS1200TCP = 6,
  POINTTYPE_SIEMENS300TCP = 7,
  POINTTYPE_FCBUS = 8,  // Danfoss FC protocol drives
  POINTTYPE_RESERVED9 = 9,    // never produced by decoding
  POINTTYPE_RESERVED10 = 10,  // never produced by decoding
  POINTTYPE_SQLITE = 11,
  POINTTYPE_CO3P = 12,
  POINTTYPE_SQLSERVER = 13,
  POINTTYPE_WEB = 14,
  POINTTYPE_WIRELESS = 15,
  POINTTYPE_MODBUSEQUIPMENT = 16,
  POINTTYPE_THIRDPARTY = 17,
  POINTTYPE_NONE = 18,  // empty source-type text
  POINTTYPE_PERSAGYCONTROLLER = 19,
  POINTTYPE_OPCUA = 20,
  POINTTYPE_BACNETPY = 21,
  POINTTYPE_OBIX = 22,
  POINTTYPE_LOGIX = 23,
  POINTTYPE_MOXATCPSERVER = 24,
  POINTTYPE_CORESTATION = 25,
  POINTTYPE_KNX = 26,
  POINTTYPE_DLT645 = 27,
  POINTTYPE_ABSLC = 28,
  POINTTYPE_DCIM = 29,
  POINTTYPE_MITSUBISHIPLC = 30,
  POINTTYPE_MQTTEQUIPMENT = 31,
};

// Kind named by a source-type text. The text is compared whole and case-sensitively, untrimmed;
// the empty text gives POINTTYPE_NONE and any unknown text POINTTYPE_OPC. Thread-safe.
PointSourceType DecodePointSourceType(const std::wstring& sourceType);

// History storage period of a point. Values outside 0 … 9 occur as sentinels (e.g. 10 as "no
// minimum yet"), so the type is an open enumeration over int32_t.
enum POINT_STORE_CYCLE : int32_t {
  STORE_CYCLE_NONE = 0,
  STORE_CYCLE_5S = 1,
  STORE_CYCLE_1MIN = 2,
  STORE_CYCLE_1MIN_B = 3,  // also one minute
  STORE_CYCLE_30MIN = 4,
  STORE_CYCLE_1HOUR = 5,
  STORE_CYCLE_1DAY = 6,
  STORE_CYCLE_1WEEK = 7,
  STORE_CYCLE_1MONTH = 8,
  STORE_CYCLE_1YEAR = 9,
};

// Period text of a store cycle as written to the point list board: "s5", "m1", "m30", "h1", "d1",
// "w1", "Month1", "Year1"; "null" for 0 and for any value outside 1 … 9.
const char* StoreCyclePeriodText(int storeCycle);
