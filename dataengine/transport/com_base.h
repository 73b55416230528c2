#pragma once
// Room transport/: the transports the field-bus drivers and the remote links share (CComBase, the
// TCP client, the socket I/O, CTCPSocket, the serial port's monitor) and the active-node flag the
// drivers read. It may use common/ and platform/ only.
//
// The root of the field-bus transport family and the contract every field-bus driver follows.
//
// CComBase: a transport (serial port or TCP client) owns the I/O and hands every received block to
// OnCommunication, on its own receive thread; a protocol class derived from the transport parses
// replies there and overrides the send operations to build requests. Objects of the family are
// not copied; owners create them on the heap.
//
// IFieldDriver: the operations the data-link manager and the engine adapters call on every driver,
// whatever its transport. Calling order: constructor (never connects); addresses, tunables,
// SetPointList and SetLogSession; Init once; then GetValueSet every main-loop cycle and SetValue
// or UpdatePointValue from the output dispatch at any time (from other threads than the driver's
// own); Exit once; delete. There is no second Init: a restart deletes the driver and creates a
// new one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CComBase {
 public:
  CComBase() = default;
  virtual ~CComBase();
  CComBase(const CComBase&) = delete;
  CComBase& operator=(const CComBase&) = delete;

  // station: device or slave number; addresses as the protocol numbers them; function: the
  // protocol's function code. The defaults send nothing and return true.
  virtual bool SendReadCmd(int station, int firstAddress, int lastAddress, int function);
  // value: a 16-bit register value.
  virtual bool SendWriteCmd(int station, int address, int value, int function);
  // Called on the transport's receive thread with each received block; the transport ignores the
  // result (true when the block was accepted).
  virtual bool OnCommunication(const unsigned char* data, unsigned long count) = 0;
};

// (point name, value text) pairs handed from the drivers to the manager.
using DriverValueSet = std::vector<std::pair<std::wstring, std::wstring>>;

// A (point name, value text) pair the driver keeps: both texts stay as they are until the driver's
// next CurrentValues call.
struct DriverValueRef {
  const std::wstring* name;
  const std::wstring* value;
};

// What may have changed in a driver's CurrentValues list since its previous call.
struct DriverValueChanges {
  // Changes whenever the names of the list or their order may have changed.
  uint64_t listVersion = 0;
  // True: any position may hold another text. Otherwise only positions may (ascending).
  bool all = true;
  std::vector<uint32_t> positions;
};

class IFieldDriver {
 public:
  virtual ~IFieldDriver();

  // Copies the points the driver serves.
  virtual void SetPointList(const std::vector<DataPointEntry>& points) = 0;
  // The log access object lent by the manager; not owned, never freed by the driver. The default
  // ignores it (drivers without database logs).
  virtual void SetLogSession(Zaftdatalink::CLogDBAccess* session);
  // Opens or connects the link and starts the driver's threads. False when the driver could not
  // start (what then still runs is the driver's own affair, e.g. a reconnect thread).
  virtual bool Init() = 0;
  // Appends one (name, value text) pair per point it reports, then its status points. Never clears
  // the vector. Thread-safe against the driver's own threads.
  virtual void GetValueSet(DriverValueSet& values) = 0;
  // The pairs GetValueSet would append, in the same order, as references to texts the driver keeps
  // until its next CurrentValues call. Only the manager's cycle calls it (one thread). The default
  // runs GetValueSet into a set of its own; a driver whose texts outlive the call overrides it, so
  // that a cycle copies no text.
  virtual const std::vector<DriverValueRef>& CurrentValues();
  // What changed with the last CurrentValues call; null when the driver does not tell (every
  // position may have changed, names included).
  virtual const DriverValueChanges* CurrentChanges() const { return nullptr; }
  // Writes a value of the named point to the device. The default (a driver that offers no writes)
  // returns false.
  virtual bool SetValue(const std::wstring& pointName, double value);
  // Sets only the cached value of the named point after a write done elsewhere; no bus traffic.
  // False when the name is unknown; the default (not offered) returns false.
  virtual bool UpdatePointValue(const std::wstring& pointName, double value);
  // Stops the threads and closes the link; after it returns no thread of the driver runs.
  virtual bool Exit() = 0;

 private:
  DriverValueSet m_ownValues;
  std::vector<DriverValueRef> m_valueRefs;
};
