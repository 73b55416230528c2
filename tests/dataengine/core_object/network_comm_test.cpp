// The process-wide upper-machine link object and its node flags.
#include "dataengine/remote/network_comm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(NetworkCommTest, ThreadsAskingAtOnceGetTheSameObject) {
  constexpr int kThreads = 8;
  std::vector<CNetworkComm*> seen(kThreads, nullptr);
  // The threads spin until this is set, which brings their GetInstance calls close together
  // instead of spreading them over the time needed to start eight threads.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own element, and join orders these writes before the reads
      // below, so the vector needs no lock.
      seen[static_cast<size_t>(i)] = CNetworkComm::GetInstance();
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  for (CNetworkComm* object : seen) EXPECT_EQ(object, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(CNetworkComm::GetInstance(), seen[0]);
}

TEST(NetworkCommTest, MarkActiveNodeSetsTheFirstTwoFlagsAndClearsTheThird) {
  CNetworkComm* link = CNetworkComm::GetInstance();
  // The start values differ from the expected ones: the 5 shows that flag 2 is really cleared, and
  // the 9 that flag 3 is left alone.
  link->SetNodeFlag(CNetworkComm::kActiveNode, 0);
  link->SetNodeFlag(CNetworkComm::kNodeFlag1, 0);
  link->SetNodeFlag(CNetworkComm::kNodeFlag2, 5);
  link->SetNodeFlag(CNetworkComm::kNodeFlag3, 9);
  EXPECT_FALSE(link->IsActiveNode());

  link->MarkActiveNode();
  EXPECT_TRUE(link->IsActiveNode());
  EXPECT_EQ(link->GetNodeFlag(CNetworkComm::kNodeFlag1), 1);
  EXPECT_EQ(link->GetNodeFlag(CNetworkComm::kNodeFlag2), 0);
  EXPECT_EQ(link->GetNodeFlag(CNetworkComm::kNodeFlag3), 9);

  // Positions outside the four change nothing and read 0.
  link->SetNodeFlag(CNetworkComm::kNodeFlagCount, 1);
  // A negative position must be refused as well as one past the end, so both bounds are tried.
  link->SetNodeFlag(-1, 1);
  EXPECT_EQ(link->GetNodeFlag(CNetworkComm::kNodeFlagCount), 0);
  EXPECT_EQ(link->GetNodeFlag(-1), 0);
}

}  // namespace
