// The network gateway's defaults: the own address, port and buddy come from
// and go to the settings; the other operations answer their neutral values.
#include <gtest/gtest.h>

#include "core/net/NetworkGateway.h"
#include "core/settings/CoreOptions.h"

namespace {

class BareGateway : public NetworkGateway {
 public:
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
  uint8_t getFirewallStatus() override { return 2; }
};

TEST(NetworkGateway, OwnAddressAndBuddyLiveInTheSettings) {
  BareGateway g;
  coreOptions.setOwnId(0x0401A8C0);
  coreOptions.setOwnPort(4662);
  EXPECT_EQ(g.getOwnIP(), 0x0401A8C0u);
  EXPECT_EQ(g.getOwnPort(), 4662);
  g.setBuddy(0x0A01A8C0, 4672, 99);
  EXPECT_EQ(coreOptions.ownBuddyIp(), 0x0A01A8C0u);
  EXPECT_EQ(coreOptions.ownBuddyPort(), 4672);
  EXPECT_EQ(g.getBuddyIP(), 0x0A01A8C0u);
  EXPECT_EQ(g.getBuddyPort(), 4672);
  // What others store is what the gateway answers.
  coreOptions.setOwnBuddyIp(0);
  coreOptions.setOwnBuddyPort(0);
  EXPECT_EQ(g.getBuddyIP(), 0u);
  EXPECT_EQ(g.getBuddyPort(), 0);
  coreOptions.setOwnId(0);
  coreOptions.setOwnPort(0);
}

TEST(NetworkGateway, OptionalOperationsAnswerNeutrally) {
  BareGateway g;
  EXPECT_FALSE(g.requestCallback(nullptr));
  EXPECT_FALSE(g.addServer(0x0100007F, 4661));
  EXPECT_TRUE(g.acceptPeer(nullptr));
  g.publishLocation(nullptr);
  g.republishLocations();
  g.setFirewallStatus(0);
  g.retestFirewall();
  EXPECT_EQ(g.getFirewallStatus(), 2);
}

}  // namespace
