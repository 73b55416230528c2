#pragma once
// The active-node flag that gates device polling: on a redundant site only the active node polls
// its devices. The process's upper-machine link object provides it (it registers itself when it is
// created); the drivers read it here, so that they need nothing of the remote links.
namespace transport {

class IActiveNodeFlag {
 public:
  virtual bool IsActiveNode() const = 0;

 protected:
  ~IActiveNodeFlag() = default;
};

// Installs the process's provider (not owned; it must live until the process ends). Thread-safe.
void SetActiveNodeFlag(const IActiveNodeFlag* flag);

// Whether this node may poll its devices: the provider's flag; false while none is installed (the
// link object starts with the flag clear, and start-up sets it).
bool IsActiveNode();

}  // namespace transport
