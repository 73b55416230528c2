// The bridge client against a bridge that answers with randomly damaged replies and callbacks:
// every call returns (success or a failure), nothing is read outside what arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "platform/opcda/bridge_codec.h"
#include "platform/opcda/opc.h"

namespace {

// Well-formed outputs of the calls the test makes, before damage.
Json::Value Template(const std::string& method) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string text;
  if (method == "Read") {
    text = R"({"hr":0,"out":{"states":[{"client":1,"time":133000000000000000,"quality":192,
            "value":{"vt":8195,"bounds":[[2,0],[2,0]],"v":[1,2,3,4]}},
            {"client":2,"time":1,"quality":192,"value":{"vt":8,"v":"text"}}],"errors":[0,0]}})";
  } else if (method == "AddItems") {
    text = R"({"hr":0,"out":{"results":[{"server":5,"vt":3,"rights":3},{"server":6,"vt":8,"rights":1}],"errors":[0,3221487623]}})";
  } else if (method == "GetStatus") {
    text = R"({"hr":0,"out":{"status":{"start":1,"current":2,"update":3,"state":1,"vendor":"v"}}})";
  } else if (method == "callback") {
    text = R"({"cb":1,"cookie":5,"iface":"IOPCDataCallback","method":"OnDataChange","args":{"trans":0,"group":1,
            "client":[1,2],"values":[{"vt":3,"v":7},{"vt":8196,"bounds":[[1,0]],"v":[1.5]}],
            "qualities":[192,192],"times":[1,2],"errors":[0,0]}})";
  } else {
    text = R"({"hr":0,"out":{"cookie":5}})";
  }
  Json::Value value;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

Json::Value RandomValue(std::mt19937& random) {
  switch (random() % 9) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<Json::Int64>(-1));
    case 2: return Json::Value(static_cast<Json::UInt64>(0xFFFFFFFFFFFFFFFFULL));
    case 3: return Json::Value(static_cast<Json::UInt>(random()));
    case 4: return Json::Value("x");
    case 5: return Json::Value(Json::arrayValue);
    case 6: return Json::Value(Json::objectValue);
    case 7: return Json::Value(1e300);
    default: {
      Json::Value list(Json::arrayValue);
      for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i) list.append(static_cast<Json::UInt>(random() % 70000));
      return list;
    }
  }
}

// Replaces one randomly chosen node of the tree.
void Damage(Json::Value& value, std::mt19937& random) {
  Json::Value* node = &value;
  for (int depth = 0; depth < 6; ++depth) {
    if (node->isObject() && !node->empty()) {
      const auto names = node->getMemberNames();
      node = &(*node)[names[random() % names.size()]];
    } else if (node->isArray() && !node->empty()) {
      node = &(*node)[static_cast<Json::ArrayIndex>(random() % node->size())];
    } else {
      break;
    }
    if (random() % 3 == 0) break;
  }
  *node = RandomValue(random);
}

class CDamagingBridge {
 public:
  CDamagingBridge() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_listener, 8);
    m_thread = std::thread([this] { Run(); });
  }
  ~CDamagingBridge() {
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_thread.join();
  }
  int Port() const { return m_port; }

 private:
  void Send(int fd, const Json::Value& value, bool flipBytes) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::string text = Json::writeString(writer, value);
    if (flipBytes && !text.empty()) text[m_random() % text.size()] = static_cast<char>(m_random());
    const std::string frame = opcda::EncodeFrame(text);
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  void Serve(int fd) {
    opcda::CFrameAssembler assembler(1 << 20);
    uint8_t buffer[4096];
    std::string frame;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      assembler.Feed(buffer, static_cast<std::size_t>(n));
      while (assembler.Next(frame) == opcda::CFrameAssembler::Result::kFrame) {
        Json::Value request;
        std::string errors;
        if (!reader->parse(frame.data(), frame.data() + frame.size(), &request, &errors)) return;
        const std::string op = request["op"].asString();
        if (request.isMember("cbre") || op == "release") continue;
        Json::Value reply(Json::objectValue);
        bool damage = false;
        if (op == "hello" || op == "qi") {
          reply["hr"] = 0;
        } else if (op == "create") {
          reply["hr"] = 0;
          for (Json::ArrayIndex i = 0; i < request["iids"].size(); ++i) reply["results"].append(0);
        } else {
          const std::string method = request["method"].asString();
          damage = true;
          reply = Template(method);
          if (m_random() % 4 != 0) Damage(reply, m_random);
          if (method == "Advise") {
            reply["re"] = request["id"];
            Send(fd, reply, false);
            for (int i = 0; i < 5; ++i) {
              Json::Value callback = Template("callback");
              Damage(callback, m_random);
              Send(fd, callback, m_random() % 8 == 0);
            }
            continue;
          }
        }
        reply["re"] = request["id"];
        Send(fd, reply, damage && m_random() % 8 == 0);
      }
    }
  }

  void Run() {
    while (!m_stop) {
      const int fd = ::accept(m_listener, nullptr, nullptr);
      if (fd < 0) return;
      Serve(fd);
      ::close(fd);
    }
  }

  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mt19937 m_random{23};
  std::thread m_thread;
};

class CCountingSink final : public IOPCDataCallback {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IOPCDataCallback) {
      *object = static_cast<IOPCDataCallback*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override { return --m_refs; }
  HRESULT OnDataChange(uint32_t, OPCHANDLE, HRESULT, HRESULT, uint32_t count, OPCHANDLE*, VARIANT* values, uint16_t*,
                       FILETIME*, HRESULT*) override {
    for (uint32_t i = 0; i < count; ++i) {
      VARIANT copy;
      VariantInit(&copy);
      VariantCopy(&copy, &values[i]);
      VariantClear(&copy);
    }
    ++m_changes;
    return S_OK;
  }
  HRESULT OnReadComplete(uint32_t, OPCHANDLE, HRESULT, HRESULT, uint32_t, OPCHANDLE*, VARIANT*, uint16_t*, FILETIME*,
                         HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(uint32_t, OPCHANDLE, HRESULT, uint32_t, OPCHANDLE*, HRESULT*) override { return S_OK; }
  HRESULT OnCancelComplete(uint32_t, OPCHANDLE) override { return S_OK; }
  std::atomic<uint32_t> m_refs{1};
  std::atomic<int> m_changes{0};
};

TEST(OpcdaBridgeClient, DamagedRepliesAndCallbacksAreRefusedSafely) {
  CDamagingBridge bridge;
  opcda::BridgeSettings settings;
  settings.bridgePort = bridge.Port();
  settings.callTimeoutMs = 2'000;
  opcda::SetSettingsForTesting(settings);
  CCountingSink sink;
  for (int round = 0; round < 150; ++round) {
    MULTI_QI requests[] = {{&IID_IOPCServer, nullptr, S_OK}, {&IID_IOPCSyncIO, nullptr, S_OK},
                           {&IID_IOPCItemMgt, nullptr, S_OK}, {&IID_IConnectionPointContainer, nullptr, S_OK}};
    ASSERT_EQ(CoCreateInstanceEx(GUID_NULL, nullptr, CLSCTX_SERVER, nullptr, 4, requests), S_OK);
    auto* server = static_cast<IOPCServer*>(requests[0].pItf);
    auto* sync = static_cast<IOPCSyncIO*>(requests[1].pItf);
    auto* items = static_cast<IOPCItemMgt*>(requests[2].pItf);
    auto* container = static_cast<IConnectionPointContainer*>(requests[3].pItf);

    OPCSERVERSTATUS* status = nullptr;
    if (SUCCEEDED(server->GetStatus(&status)) && status) {
      CoTaskMemFree(status->szVendorInfo);
      CoTaskMemFree(status);
    }
    OPCHANDLE handles[] = {5, 6};
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    if (SUCCEEDED(sync->Read(OPC_DS_CACHE, 2, handles, &states, &errors))) {
      ASSERT_NE(states, nullptr);
      ASSERT_NE(errors, nullptr);
      for (int i = 0; i < 2; ++i) VariantClear(&states[i].vDataValue);
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    std::wstring a = L"a";
    OPCITEMDEF defs[2];
    defs[0].szItemID = a.data();
    defs[1].szItemID = a.data();
    OPCITEMRESULT* results = nullptr;
    errors = nullptr;
    if (SUCCEEDED(items->AddItems(2, defs, &results, &errors))) {
      ASSERT_NE(results, nullptr);
      ASSERT_NE(errors, nullptr);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    IConnectionPoint* point = nullptr;
    if (SUCCEEDED(container->FindConnectionPoint(IID_IOPCDataCallback, &point)) && point) {
      uint32_t cookie = 0;
      point->Advise(&sink, &cookie);
      point->Release();
    }
    server->Release();
    sync->Release();
    items->Release();
    container->Release();
  }
  opcda::ReloadSettings();
  EXPECT_EQ(sink.m_refs.load(), 1u);  // every reference the links took was given back
}

}  // namespace
