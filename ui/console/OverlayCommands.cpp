// The console commands that drive the overlay: bootstrapping, the UDP port,
// the status line, the contact views, the firewall retest, the own location,
// the buddies, the stamped ping, the index listing and test publishing.
#include <cstdint>
#include <cstdlib>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/util/Digest.h"
#include "core/util/TextUtil.h"
#include "overlay/ContactList.h"
#include "overlay/Datagram.h"
#include "overlay/FlockGateway.h"
#include "overlay/FlockLocal.h"
#include "overlay/Service.h"
#include "ui/UIText.h"
#include "ui/console/AddressArguments.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FlockCLC.h"

namespace {

// The largest value of a 16-bit port, so a number up to here survives the cast to uint16_t
// unchanged.
constexpr int32_t kHighestPort = 65535;

// Any status other than the two named ones reads as unclear, including the kUndecided that
// cmdStats passes while there is no gateway.
const char* firewallText(uint8_t status) {
  switch (status) {
    case FlockGateway::kOpen:
      return "(open)";
    case FlockGateway::kFirewalled:
      return "(firewalled)";
    default:
      return "(unclear)";
  }
}

}  // namespace

// Does not bootstrap by itself: it packs address and port into a Meta and posts that to the
// message queue.
void FlockCLC::cmdBoot(char* line) {
  AddressArguments args(line);
  if (!args.usable()) return;
  Meta* request = new Meta();
  request->set("ipStr", args.ip, TAGTYPE_STRING);
  uint32_t port = static_cast<uint32_t>(args.port);
  request->set("port", &port, TAGTYPE_INT);
  // A successful post hands the request over; after a failed one it still belongs to this method
  // and must be deleted here.
  if (!messageQ.post(IMSG_BOOTFROM, request)) delete request;
}

// Unlike cmdBoot this sends at once through the gateway, so it does nothing while there is none.
void FlockCLC::cmdCheck(char* line) {
  AddressArguments args(line);
  if (!args.usable() || flockGateway == nullptr) return;
  flockGateway->sendStamped(args.ip, static_cast<uint16_t>(args.port), INODE_STAMPED_PING);
}

void FlockCLC::cmdUdpPort(char* line) {
  CommandWords words(line);
  words.next();
  const char* word = words.next();
  // A missing word counts as 0 and so takes the branch that shows the current port. Without the
  // upper limit there, 70000 would be cut to 4464 (70000 - 65536).
  int32_t port = word ? i4atoi(word) : 0;
  // A number beyond the port range would wrap to some other port.
  if (port <= 0 || port > kHighestPort) {
    mainUI->report("%d", static_cast<int>(flockLocal.udpPort()));
    return;
  }
  flockLocal.setPort(static_cast<uint16_t>(port));
  mainUI->report("%s %u", uiText("udpPortChangedTo", "UDP port changed to").c_str(), static_cast<unsigned>(port));
}

// Firewall status and estimates come from two separate gateway pointers, each tested on its own,
// so the ID and own address are still shown without an overlay.
void FlockCLC::cmdStats(char*) {
  uint8_t status = networkGateway ? networkGateway->getFirewallStatus() : FlockGateway::kUndecided;
  mainUI->report("%s", firewallText(status));
  char* id = flockLocal.id().toHex();
  mainUI->report("ID: %s", id);
  // toHex returns a heap string that the caller must release, with free and not delete.
  free(id);
  // Two buffers, because both address texts are used in the same report call and a shared one
  // would be overwritten.
  i4_str own, buddy;
  mainUI->report("%s:%d  (%s:%d)\n", ipToString(coreOptions.ownId(), own), static_cast<int>(coreOptions.ownPort()),
                 ipToString(coreOptions.ownBuddyIp(), buddy), static_cast<int>(coreOptions.ownBuddyPort()));
  if (flockGateway == nullptr) return;
  if (masterMode() && flockGateway->contacts()) flockGateway->contacts()->printDepth();
  mainUI->report("Users: %u   Files: %u", FlockGateway::saturate(flockGateway->estimateUsers()),
                 flockGateway->estimateIndexSize());
}

void FlockCLC::cmdViewContacts(char*) {
  // Captured: the console shows the pages once the command has run, so the
  // task thread never waits for the reader.
  pager().reset();
  mainUI->report("%s", uiText("contactList", "Contact List:").c_str());
  if (flockGateway && flockGateway->contacts())
    flockGateway->contacts()->printSummary(static_cast<int32_t>(flockGateway->refresher().pendingCount()));
}

void FlockCLC::cmdRetest(char*) {
  mainUI->report("%s", uiText("retestingFirewall", "Retesting the firewall...").c_str());
  // The message carries no data, so a failed post leaves nothing to free and its result is not
  // needed.
  messageQ.post(IMSG_RETESTFIREWALL, nullptr);
}

void FlockCLC::cmdGetLocation(char*) {
  if (flockGateway) mainUI->report("%s", flockGateway->ownLink().c_str());
}

void FlockCLC::cmdViewBuddies(char*) {
  if (flockGateway) flockGateway->buddies().print();
}

void FlockCLC::cmdViewBuckets(char*) {
  if (flockGateway && flockGateway->contacts()) flockGateway->contacts()->printTree();
}

void FlockCLC::cmdIndex(char*) {
  if (flockGateway == nullptr) return;
  ServiceDirectory& index = flockGateway->directory();
  mainUI->report("%s %d", uiText("indexing", "Indexing:").c_str(), static_cast<int>(index.count()));
  index.dump();
}

void FlockCLC::makeTestRecord(Service& record, const char* a, const char* b) {
  // Both IDs depend on the words alone: repeating a with another b gives the same ServiceID with a
  // different DescID.
  md4OfString(&record.serviceId, a);
  md4OfString(&record.descId, b);
  record.set("Test", a, TAGTYPE_STRING);
}

void FlockCLC::cmdTestPublish(char* line) {
  CommandWords words(line);
  words.next();
  const char* a = words.next();
  // The second word is asked for only when there was a first; one null test on b then covers both.
  const char* b = a ? words.next() : nullptr;
  if (b == nullptr || flockGateway == nullptr) return;
  Service record;
  makeTestRecord(record, a, b);
  flockGateway->publishService(record, false, 1.0f, nullptr);
}
