#pragma once
// The process-wide upper-machine link object of the data engine. Its one piece of live state is
// the node state of CUpperMachineComm: the CO3P, FC, Modbus TCP and BACnet drivers poll their
// devices only while this node is the active one. It also carries the link's parts (UDP socket,
// record texts, the IOCP client and its statement queue), which are built with it and started by
// nothing in the data engine: creating it opens no socket and starts no thread. Each process
// starts a new LogFile.dat beside the program: creation deletes the old one.
#include <string>

#include "common/tools/tools_function.h"
#include "dataengine/remote/iocp_client.h"
#include "dataengine/remote/upper_machine_comm.h"
#include "dataengine/transport/active_node.h"

class CNetworkComm : public CUpperMachineComm, public CIocpClient, public transport::IActiveNodeFlag {
 public:
  static constexpr int kPauseAfterRequestMs = 200;

  // The object, created with every flag 0 on the first call (creation is serialised, so threads
  // that ask at the same time get the same object). It lives until process exit; never null.
  // The object is also the drivers' active-node flag (transport::IsActiveNode) from its creation on.
  static CNetworkComm* GetInstance();

  bool IsActiveNode() const override { return CUpperMachineComm::IsActiveNode(); }

  // Hands the statement to the IOCP client's SendFile, then pauses 200 ms.
  bool SendFileRequest(const std::string& statement);

 protected:
  CNetworkComm();
  ~CNetworkComm() override;
  friend struct NetworkCommDeleter;

 private:
  CToolsFunction m_tools;  // LogFile.dat beside the program
};
