/*
 * Checks that the shared redundancy record is one object that keeps what is set on it until it is
 * destroyed, and that the next access then builds a blank one.
 */
#include "common/db/redundancy_config.h"

#include <gtest/gtest.h>

namespace {

TEST(RedundancyConfig, OneInstanceUntilDestroyed) {
  // Drops a record that earlier code in this process may have filled, so the blank values below
  // hold.
  CRedundancyConfig::DestroyInstance();
  CRedundancyConfig* config = CRedundancyConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(CRedundancyConfig::GetInstance(), config);
  EXPECT_EQ(config->GetRedundancyManagerFlag(), 0);
  EXPECT_EQ(config->GetPeerAddress(), L"");
  EXPECT_EQ(config->GetDatabaseHost(), L"");

  config->SetPeerAddress(L"192.168.1.20");
  config->SetDatabaseHost(L"localhost");
  EXPECT_EQ(CRedundancyConfig::GetInstance()->GetPeerAddress(), L"192.168.1.20");
  EXPECT_EQ(CRedundancyConfig::GetInstance()->GetDatabaseHost(), L"localhost");
  EXPECT_EQ(CRedundancyConfig::GetInstance()->GetSecondAddress(), L"localhost");

  CRedundancyConfig::DestroyInstance();
  EXPECT_EQ(CRedundancyConfig::GetInstance()->GetPeerAddress(), L"");  // a fresh record
  CRedundancyConfig::DestroyInstance();
  CRedundancyConfig::DestroyInstance();  // twice is harmless
}

}  // namespace
