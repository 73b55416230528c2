#pragma once
// Configurations of the simulated OPC DA bridge for the connection, engine and manager tests: one
// OPC DA 2.0 server class with data callbacks and the given items.
#include <json/json.h>

#include <initializer_list>
#include <utility>

#include "platform/opcda/opc.h"

namespace opcsim {

inline constexpr char kClsid[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
inline constexpr char kProgId[] = "Vendor.Server.1";

inline Json::Value Item(int vt, Json::Value v, int quality = 192) {
  Json::Value item;
  item["value"]["vt"] = vt;
  item["value"]["v"] = std::move(v);
  item["quality"] = quality;
  item["rights"] = 3;
  item["time"] = Json::UInt64(133000000000000000ull);
  return item;
}

inline Json::Value Strings(std::initializer_list<const char*> names) {
  Json::Value out(Json::arrayValue);
  for (const char* n : names) out.append(n);
  return out;
}

// The bridge configuration: the token and one server class holding items.
inline Json::Value Config(const char* token, const Json::Value& items, const char* progId = kProgId) {
  Json::Value cls;
  cls["progid"] = progId;
  cls["clsid"] = kClsid;
  cls["items"] = items;
  cls["interfaces"] = Strings({"IOPCServer", "IOPCCommon", "IConnectionPointContainer", "IOPCItemProperties",
                               "IOPCBrowseServerAddressSpace"});
  cls["points"] = Strings({"IOPCShutdown"});
  cls["groupInterfaces"] = Strings({"IOPCGroupStateMgt", "IOPCPublicGroupStateMgt", "IOPCItemMgt", "IOPCSyncIO",
                                    "IOPCAsyncIO", "IDataObject", "IOPCAsyncIO2", "IConnectionPointContainer"});
  cls["groupPoints"] = Strings({"IOPCDataCallback"});
  Json::Value config;
  config["token"] = token;
  config["classes"].append(cls);
  return config;
}

// Points the bridge client at a bridge on 127.0.0.1.
inline void UseBridge(int port, const char* token, int timeoutMs = 2'000) {
  opcda::BridgeSettings settings;
  settings.bridgePort = port;
  settings.callTimeoutMs = timeoutMs;
  settings.bridgeToken = token;
  opcda::SetSettingsForTesting(settings);
}

}  // namespace opcsim
