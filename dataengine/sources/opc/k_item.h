#pragma once
// One OPC item of a group: its identity on the server and the last value, quality and time stamp
// that reached the client. Value fields (value, quality, time, has time, update count, received,
// added) are read and written under the item's lock; callbacks store into it from the bridge's
// receive threads while the connection reads it.
#include <atomic>
#include <string>

#include "platform/opcda/opc.h"
#include "platform/sync/mutex.h"

class CKGroup;
class CObjectArchive;

// Number of entries in the item's text table (quality texts and the array text pieces).
inline constexpr int kKItemStaticStrings = 18;
// Builds the item's text table; run during static initialisation, safe to call again.
void InitKItemStaticStrings();

// Clipboard formats registered at start: the three OPC DA 1.0 stream formats and the archived
// forms of the three client classes.
struct OpcClipboardFormats {
  CLIPFORMAT data;
  CLIPFORMAT dataTime;
  CLIPFORMAT writeComplete;
  CLIPFORMAT server;
  CLIPFORMAT group;
  CLIPFORMAT item;
};
const OpcClipboardFormats& OpcFormats();

class CKItem {
 public:
  explicit CKItem(CKGroup* group);
  ~CKItem();
  CKItem(const CKItem&) = delete;
  CKItem& operator=(const CKItem&) = delete;

  // Copies value over the stored one, sets the quality, has time and time stamp (the second form
  // keeps the old time stamp and clears has time), counts the update and sets received.
  void SetValue(const VARIANT& value, uint16_t quality, const FILETIME& timeStamp);
  void SetValue(const VARIANT& value, uint16_t quality);
  // The value as text; empty when the item is not added.
  void GetValueText(std::wstring& text);
  // What the engine's points take from the item, read under one lock: whether it is added, whether
  // a received value is waiting on an active item, the value's type (the item's data type while it
  // holds none) and, for a number type, the number that GetValueText's text reads as
  // (WideToDouble), without building the text. hasNumber false: the text is needed.
  struct ValueState {
    bool added = false;
    bool fresh = false;
    VARTYPE type = VT_EMPTY;
    bool hasNumber = false;
    double number = 0.0;
  };
  ValueState ReadValueState();
  // The quality as text; empty when the item is not added or the quality has no text.
  std::wstring GetQualityText();
  // Stores or loads the item's identity (schema 1); another schema sets the archive's bad-schema error.
  void Serialize(CObjectArchive& archive);
  // Back to not added: quality bad (out of service), no value, no time, no handle, count 0.
  void Reset();

  // Readers of the value fields take this lock.
  Project::Tools::Mutex& Lock() { return m_lock; }

  std::wstring m_accessPath;
  std::wstring m_itemId;
  std::atomic<BOOL> m_active{0};
  VARTYPE m_dataType = VT_EMPTY;
  uint32_t m_accessRights = OPC_READABLE;
  OPCHANDLE m_serverHandle = 0;
  uint32_t m_reserved = 0;
  BOOL m_added = 0;
  BOOL m_hasTime = 0;
  FILETIME m_timeStamp;
  uint16_t m_quality = OPC_QUALITY_OUT_OF_SERVICE;
  VARIANT m_value;
  uint32_t m_updateCount = 0;
  BOOL m_received = 0;
  CKGroup* m_group;
  CKItem* m_prev = nullptr;
  CKItem* m_next = nullptr;
  // The id the group gave the item for calls to the server; 0 while the item is in no group's table.
  OPCHANDLE m_clientHandle = 0;

 private:
  Project::Tools::Mutex m_lock;
};
