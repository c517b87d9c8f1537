/*
 * Supplies the gateway's plain behaviour: requests are refused or ignored, peers are accepted, and
 * own and buddy addresses live in the core options. The global pointer starts as null, so it must
 * be set before use.
 */
#include "core/net/NetworkGateway.h"

#include "core/settings/CoreOptions.h"

NetworkGateway* networkGateway = nullptr;

bool NetworkGateway::requestCallback(UserMeta*) { return false; }
void NetworkGateway::publishLocation(FileMeta*) {}
bool NetworkGateway::addServer(uint32_t, uint16_t) { return false; }
void NetworkGateway::republishLocations() {}
bool NetworkGateway::acceptPeer(UserMeta*) { return true; }
void NetworkGateway::setFirewallStatus(uint8_t) {}
void NetworkGateway::retestFirewall() {}

// The third argument is ignored; getBuddyIP and getBuddyPort read back what is stored here.
void NetworkGateway::setBuddy(uint32_t ip, uint16_t port, uint32_t) {
  coreOptions.setOwnBuddyIp(ip);
  coreOptions.setOwnBuddyPort(port);
}

uint32_t NetworkGateway::getOwnIP() { return coreOptions.ownId(); }
uint16_t NetworkGateway::getOwnPort() { return coreOptions.ownPort(); }
uint32_t NetworkGateway::getBuddyIP() { return coreOptions.ownBuddyIp(); }
uint16_t NetworkGateway::getBuddyPort() { return coreOptions.ownBuddyPort(); }
