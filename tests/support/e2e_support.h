#pragma once
// Helpers of the end-to-end tests of the qorcore program: an administrator session on the live
// MySQL server, Redis reads, project files built with the sqlcipher tool and a project-file sender
// with a chosen source address.
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct st_mysql;

namespace e2e {

// One administrator session (the test account of the live servers). Fails the test when it
// cannot connect.
class CAdminSession {
 public:
  CAdminSession();
  ~CAdminSession();
  CAdminSession(const CAdminSession&) = delete;
  CAdminSession& operator=(const CAdminSession&) = delete;

  bool Connected() const { return m_mysql != nullptr; }
  bool Execute(const std::string& sql);
  // The first column of the first row; nullopt when the query fails or gives no row.
  std::optional<std::string> QueryValue(const std::string& sql);
  std::string Escape(const std::string& text);

 private:
  st_mysql* m_mysql = nullptr;
};

// GET key on the live Redis server; nullopt when the key is missing or Redis cannot be reached.
std::optional<std::string> RedisGet(const std::string& key);

struct VirtualPoint {
  std::string name;
  std::string initialValue;  // Param1
  std::string valueType;     // Param2: VT_R4, VT_I4, VT_BOOL
};

// A point of any kind: its SourceType text and its parameters by number (1 ... 27). Texts are
// stored as the bytes given: the name is UTF-8, while the configuration tool stores the other
// columns in code page 936 (platform::text::WideToCp936 for text beyond ASCII).
struct ProjectPoint {
  std::string name;
  std::string sourceType;
  std::map<int, std::string> params;
  int readWrite = 0;  // R_W
};

// Builds an encrypted project file with the sqlcipher tool: project_config naming the database and
// the server (port 0: the test server's port), an empty local_config and list_point with the
// points. Fails the test when the tool fails.
void BuildProjectFile(const std::string& path, const std::string& key, const std::string& database,
                      const std::vector<ProjectPoint>& points, int port = 0);
// The same with virtual points (Param1 the initial value, Param2 the value type).
void BuildProjectFile(const std::string& path, const std::string& key, const std::string& database,
                      const std::vector<VirtualPoint>& points, int port = 0);

// Forwards TCP connections from a port of 127.0.0.1 (a free one when listenPort is 0) to a target,
// so a test can take a server away from a program under test: Cut() closes every forwarded
// connection and the listener, and later connections are refused. A new forwarder on the port of
// a cut one brings the server back.
class CTcpForwarder {
 public:
  CTcpForwarder(const std::string& targetHost, int targetPort, int listenPort = 0);
  ~CTcpForwarder();
  CTcpForwarder(const CTcpForwarder&) = delete;
  CTcpForwarder& operator=(const CTcpForwarder&) = delete;

  int Port() const { return m_port; }
  void Cut();
  // Black-hole mode: connections open now stop moving bytes and new ones are accepted and never
  // forwarded, as with a host that froze; off again, new connections are forwarded.
  void SetBlackHole(bool on) { m_blackHole = on; }

 private:
  void Run();
  std::atomic<bool> m_blackHole{false};

  std::string m_targetHost;
  int m_targetPort;
  int m_listen = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

// Runs a tool (argv[0] a full path) and waits up to timeoutMs; true when it exited with 0. output
// receives what it wrote on both streams.
bool RunTool(const std::vector<std::string>& argv, std::string& output, int timeoutMs = 30000);

// The address a program under test serves file transfer on (its [filetransfer] bindaddress, port
// kDownloadPort): a loopback address of the running test's own (127.34.x.y), so that the programs
// of tests that run at the same time, or of another checkout's tests, each have their listener.
constexpr int kDownloadPort = 3456;
std::string DownloadBindAddress();
// Whether the program under test can listen on DownloadBindAddress():kDownloadPort, and the
// message for when it cannot.
bool DownloadPortIsFree();
std::string DownloadPortTakenMessage();

// Sends bytes to DownloadBindAddress():port from the local address sourceAddress (any 127.x.y.z
// works on Linux), then closes. Returns false when the connection or a send fails.
bool SendFrom(const std::string& sourceAddress, int port, const std::string& bytes);
// Whether the listener at DownloadBindAddress():port closes a connection from sourceAddress
// without reading (the peer sees the end of the stream) within timeoutMs.
bool RefusedFrom(const std::string& sourceAddress, int port, int timeoutMs);

std::string ReadFileText(const std::string& path);

// The message broker and Redis server a program under test is pointed to.
struct ProgramServers {
  std::string brokerHost;
  int brokerPort = 0;
  std::string brokerUser;
  std::string brokerPassword;
  std::string redisHost;
  int redisPort = 0;
  std::string redisPassword;
};
// Those of testenv::Servers().
ProgramServers SharedProgramServers();

// The section [install] of a test folder's qorcore.ini: the test servers' administrator account,
// the project-file key, and the broker and Redis server given (by default the test servers'), with
// its line end.
std::string InstallSectionText(const std::string& projectKey);
std::string InstallSectionText(const std::string& projectKey, const ProgramServers& servers);

// Whether nothing listens on the TCP port (any local address). A test whose program must listen on
// a fixed port checks this first, so that it fails with a clear message instead of talking to
// whatever holds the port.
bool TcpPortIsFree(int port);
// The failure message for a fixed port that is taken.
std::string PortTakenMessage(int port);

}  // namespace e2e
