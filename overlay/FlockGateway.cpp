/*
 * Builds the overlay's parts, connects them and passes calls between them. Construction sets the
 * callbacks and lasting pointers; start adds the routing tree and reply server, opens the socket
 * and schedules the tasks, and stop deletes those two objects again. Searches and hello rounds go
 * out as requesters working from the pointers that requesterParts collects. An own location
 * travels from the firewall test to the publisher, and its first acknowledgement returns to
 * published, which files keyword entries through the same publisher.
 */
#include "overlay/FlockGateway.h"

#include <cstdio>
#include <mutex>

#include "core/meta/FileList.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/net/SocketPool.h"
#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "i4min/error/error.h"
#include "overlay/ContactList.h"
#include "overlay/DataCollector.h"
#include "overlay/FlockDownloadSources.h"
#include "overlay/FlockHandler.h"
#include "overlay/FlockLocal.h"
#include "overlay/FlockReplyServer.h"
#include "overlay/FlockUI.h"
#include "overlay/Keywords.h"
#include "overlay/PeerSide.h"

FlockGateway* flockGateway = nullptr;

namespace {

// The publisher gets the plain number of getFirewallStatus through a callback, so both classes
// must mean undecided by the same value.
static_assert(FlockGateway::kUndecided == ServicePublisher::kUndecided);

// The longest file name whose words are published.
constexpr int kMaxNameLength = 255;
// Keyword entries are published like the console's records: every 5 hours,
// after the entries already waiting.
constexpr float kKeywordWeight = 1.0f;

// Users per node of the size estimate.
constexpr double kUsersPerNode = 3.5;
// The size estimate x the entries held here counts each entry this often.
constexpr uint64_t kIndexCopies = 10;

}  // namespace

// directory_ is declared after cleaner_ and does not exist yet when cleaner_ gets its address, and
// statLogger_ likewise gets an unfinished gateway, so their constructors may keep these but not
// use them. wireParts runs once every member is built.
FlockGateway::FlockGateway(Host host) : host_(std::move(host)), statLogger_(*this), cleaner_(&directory_) {
  wireParts();
}

FlockGateway::~FlockGateway() {
  // Requesters released here still reach the other members; a publish
  // requester asks the publisher for an early republication as it goes.
  lookups_.clear();
  // Set only when start ran and stop did not. The refresher and the call asker are destroyed after
  // this body, so they let go of the server before it is deleted.
  if (replies_) {
    refresher_.setReplyServer(nullptr);
    callAsker_.setReplyServer(nullptr);
    delete replies_;
  }
  delete contacts_;
}

// What the parts read of each other and of the own node; pointers that
// start and stop replace are set again there.
void FlockGateway::wireParts() {
  // Wiring happens before flockLocal.init() in start, so the parts get the node's address, not a
  // copy of its values at this time.
  const Node* own = &flockLocal.node;
  server_.setOwnNode(own);
  server_.setRefresher(&refresher_);
  server_.setDirectory(&directory_);
  server_.setFirewallStatus([this] { return getFirewallStatus(); });
  server_.setBuddyCount([this] { return buddies_.count(); });
  server_.setCollector(&dataCollector);
  booter_.setOwnNode(own);
  booter_.setRefresher(&refresher_);
  booter_.setFinishedListener([](bool success) { flockUI->bootFinished(success); });
  refresher_.setOwnNode(own);
  ContactRefresher::Hooks hooks;
  hooks.estimateUsers = [this] { return estimateUsers(); };
  hooks.estimateIndexSize = [this] { return static_cast<uint64_t>(estimateIndexSize()); };
  hooks.networkSize = [](uint32_t users, uint32_t index) { flockUI->networkSize(users, index); };
  hooks.helloRound = [this] { helloRound(); };
  refresher_.setHooks(std::move(hooks));
  publisher_.setFirewallStatus([this] { return getFirewallStatus(); });
  // Handed over as a function because contacts_ and replies_ are still null here and change with
  // start and stop; each call collects the current pointers.
  publisher_.setRequesterParts([this] { return requesterParts(); });
  buddies_.setPeerSide(host_.peers);
  buddies_.setDoorPort(&FlockGateway::doorPort);
  callAsker_.setDoorPort(&FlockGateway::doorPort);
  callAsker_.setSearch([this](ServiceSearch* s, ResultCallback* callback) { search(s, callback, kSearchNodes); });
  wireFirewall();
}

void FlockGateway::wireFirewall() {
  firewall_.setOwnNode(&flockLocal.node);
  firewall_.setPeerSide(host_.peers);
  firewall_.setTaskThread(host_.taskThread);
  FirewallTask::Hooks hooks;
  hooks.setOwnIp = [](uint32_t ip) { flockLocal.setIp(ip); };
  hooks.updateLink = [this] { updateLink(); };
  // A located entry is published with this gateway as its callback, so its first acknowledgement
  // leads through published to the keyword entries. Other entries get no callback and end with
  // their own publication.
  hooks.publish = [this](const Service& entry, bool prepend, float weight, bool located) {
    publishService(entry, prepend, weight, located ? this : nullptr);
  };
  hooks.unpublish = [this](const Service& entry) { unpublishService(entry); };
  hooks.helloRound = [this] { helloRound(); };
  hooks.setBuddy = [this](uint32_t ip, uint16_t port) { setBuddy(ip, port); };
  hooks.tellStatus = [] { flockUI->firewallStatus(); };
  hooks.ownLink = [this] { return std::string(ownLink_.c_str()); };
  hooks.doorPort = &FlockGateway::doorPort;
  firewall_.setHooks(std::move(hooks));
}

// The parts that start makes and stop deletes.
void FlockGateway::setPartsOfStart() {
  server_.setContactList(contacts_);
  booter_.setContactList(contacts_);
  refresher_.setContactList(contacts_);
  firewall_.setContactList(contacts_);
  callAsker_.setReplyServer(replies_);
  setLookupParts();
}

uint16_t FlockGateway::doorPort() {
  int32_t port = kDefaultDoorPort;
  coreOptions.getInt("doorPort", port);
  return static_cast<uint16_t>(port);
}

void FlockGateway::publishLocation(FileMeta* file) {
  if (file) firewall_.publishLocation(file->fileHash);
}

void FlockGateway::republishLocations() {
  firewall_.start();
  FileList* shared = host_.sharedFiles ? host_.sharedFiles() : nullptr;
  if (shared == nullptr) return;
  // Held for the whole walk, because another thread may take records out of the list meanwhile;
  // publishLocation runs under it.
  std::lock_guard<MetaList> hold(*shared);
  LLIterator it(shared->list());
  while (auto* file = static_cast<FileMeta*>(it.next())) firewall_.publishLocation(file->fileHash);
}

void FlockGateway::start() {
  // Comes first because the tree is built with the own ID and openSocket asks for the own UDP
  // port.
  flockLocal.init();
  contacts_ = new ContactList(flockLocal.id(), kBucketSize);
  replies_ = new FlockReplyServer();
  refresher_.setReplyServer(replies_);
  replies_->setRefresher(&refresher_);
  // Must precede openSocket, so that the server already has the tree when the first datagram
  // arrives.
  setPartsOfStart();
  booter_.setContactPath(flockLocal.contactPath.c_str());
  // The boot list is read before the socket can bring boot answers.
  booter_.load();
  openSocket(kSocketWaitMs, kMarker);
  if (host_.peers) {
    host_.peers->addListener(&firewall_);
    host_.peers->addListener(&buddies_);
  }
  // The task thread is already running, so tasks may execute from here on; the tree, the reply
  // server and the socket must be in place by now.
  schedule();
  if (host_.messages) flockHandler.registerMessages(*host_.messages);
  booter_.start(host_.taskThread);
}

// The overlay's tasks in their order on the task thread, then the transfer
// side's partner manager.
void FlockGateway::schedule() {
  TaskThread* thread = host_.taskThread;
  if (thread == nullptr) return;
  thread->addTask(&firewall_);
  thread->addTask(&buddies_);
  thread->addTask(replies_);
  thread->addTask(&publisher_);
  thread->addTask(&cleaner_);
  thread->addTask(&refresher_);
  thread->addTask(&statLogger_);
  if (host_.hordeTask) thread->addTask(host_.hordeTask);
}

void FlockGateway::stop() {
  // The lookups and their requesters go first: they use the tree and the
  // reply server.
  lookups_.clear();
  // The contact file is written from the tree, so this has to come before the delete.
  booter_.saveContacts(contacts_);
  delete contacts_;
  contacts_ = nullptr;
  refresher_.setReplyServer(nullptr);
  delete replies_;
  replies_ = nullptr;
  setPartsOfStart();
  flockLocal.savePort();
}

void FlockGateway::setLookupParts() {
  ExplorerParts parts;
  parts.contacts = contacts_;
  parts.replies = replies_;
  parts.refresher = &refresher_;
  parts.blackList = &blackList_;
  lookups_.setParts(parts);
}

// Collects the pointers as they are at this moment. A requester made outside start and stop gets a
// null tree and reply server, and one made between them must be gone before stop deletes both,
// which is why stop clears the lookups first.
RequesterParts FlockGateway::requesterParts() {
  RequesterParts parts;
  parts.lookups = &lookups_;
  parts.replies = replies_;
  parts.own = &flockLocal.node;
  parts.blackList = &blackList_;
  parts.contacts = contacts_;
  return parts;
}

bool FlockGateway::helloRound() {
  (new HelloRequester(flockLocal.id(), kBucketSize, requesterParts()))->start();
  return true;
}

bool FlockGateway::publishService(const Service& service, bool prepend, float weight, PublishCallback* callback) {
  publisher_.add(service, prepend, weight, callback);
  return true;
}

void FlockGateway::unpublishService(const Service& service) { publisher_.remove(service); }

void FlockGateway::published(Service* service, int32_t others, int32_t index) {
  if (service == nullptr || index != 0) return;
  // No draw at all for a file with few others: it is never skipped.
  const double skip = keywordSkipChance(others);
  const bool skipped = skip > 0 && i4_chance(skip);
  std::string name;
  FileMeta description;
  // What is needed later is copied out under the list's lock, so the report and the keyword
  // publishing below run without holding it.
  const bool shared = withSharedFile(service->serviceId, [&](FileMeta& file) {
    char text[kMaxNameLength + 1];
    // Read before the skip test because the report of a skipped file names it too.
    name = file.tagToStringById(TAG_NAME, text, sizeof text);
    if (skipped || name.empty()) return;
    const uint32_t availability = static_cast<uint32_t>(others);
    // Set before copyTags, so the copy that becomes the keyword entries carries the new count.
    file.setById(TAG_AVAILABILITY, &availability);
    description.copyTags(&file);
    description.fileHash = file.fileHash;
  });
  if (skipped) {
    mainUI->report("Not publishing desc: %s (%d others)\n", name.c_str(), static_cast<int>(others));
    return;
  }
  if (!shared || name.empty()) return;
  // Works on the copy; the shared file's own record keeps its transient tags.
  description.stripTransientTags();
  publishKeywords(description, name);
}

// The list's lock is held throughout: a download cancelled on another
// thread takes its record out of the shared files.
bool FlockGateway::withSharedFile(const UniqueID& hash, const std::function<void(FileMeta&)>& use) {
  FileList* shared = host_.sharedFiles ? host_.sharedFiles() : nullptr;
  if (shared == nullptr) return false;
  std::lock_guard<MetaList> hold(*shared);
  LLIterator it(shared->list());
  while (auto* file = static_cast<FileMeta*>(it.next())) {
    if (file->fileHash != hash) continue;
    use(*file);
    return true;
  }
  return false;
}

// One keyword entry per chosen word: the file's record without its
// transient tags, filed under the word and told apart by the file's hash.
void FlockGateway::publishKeywords(const FileMeta& description, const std::string& name) {
  Service entry;
  entry.copyFrom(&description);
  entry.descId = description.fileHash;
  // One entry object serves for all words, since publishService takes a copy and only the
  // ServiceID changes between calls. Without a callback, acknowledgements of keyword entries never
  // reach published and start no further round.
  for (const std::string& word : chooseKeywords(name)) {
    entry.serviceId = keywordID(word);
    publishService(entry, false, kKeywordWeight, nullptr);
  }
}

bool FlockGateway::search(ServiceSearch* search, ResultCallback* callback, int32_t wanted) {
  (new SearchRequester(search, callback, wanted > 0 ? wanted : kSearchNodes, requesterParts()))->start();
  return true;
}

bool FlockGateway::searchAt(const Node& node, ServiceSearch* search, ResultCallback* callback) {
  (new SearchRequester(node, search, callback, requesterParts()))->start();
  return true;
}

uint32_t FlockGateway::getOwnIP() { return flockLocal.node.ip; }

DownloadSources* FlockGateway::createDownloadSources() { return new FlockDownloadSources(*this); }

void FlockGateway::openSocket(int waitMs, uint8_t marker) {
  SocketPool* pool = host_.socketPool ? host_.socketPool() : nullptr;
  // The old endpoint leaves before its successor is made, as both may want the same port.
  if (socket_ && pool) pool->removeConnection(socket_);
  socket_ = nullptr;
  if (pool) {
    try {
      socket_ = new BlackUDPAnnex(flockLocal.udpPort(), waitMs, marker, &blackList_);
    } catch (i4_err&) {
      socket_ = nullptr;
    }
  }
  // A socket is only made when there is a pool, so pool is not null here.
  if (socket_) {
    pool->addConnection(socket_);
  } else {
    mainUI->reportError("ERROR: Couldn't create UDP socket.\n");
    mainUI->reportError("Please check your proxy settings.\n");
  }
  // The receivers are attached even when socket_ is null, so that none goes on using the endpoint
  // just removed.
  firewall_.attach(socket_);
  buddies_.attach(socket_);
  server_.attach(socket_);
  if (replies_) replies_->attach(socket_);
  booter_.attach(socket_);
}

void FlockGateway::updateLink() {
  i4_str before(ownLink_);
  char link[128];
  i4_str ip;
  // An undecided status takes the other branch and is written like a reachable node.
  if (getFirewallStatus() == kFirewalled) {
    char* id = flockLocal.id().toHex();
    snprintf(link, sizeof link, "bcp://%s:%s:%d", id, ipToString(firewall_.buddyIp(), ip),
             static_cast<int>(firewall_.buddyPort()));
    // The hex text belongs to the caller and is released once it has been copied into link.
    free(id);
  } else {
    snprintf(link, sizeof link, "bcp://%s:%d", ipToString(flockLocal.node.ip, ip), static_cast<int>(doorPort()));
  }
  ownLink_ = link;
  if (before != ownLink_) publisher_.setLocation(ownLink_.c_str());
}

void FlockGateway::bootFrom(const char* ipText, uint16_t port) { booter_.bootFrom(parseIP(ipText), port); }

void FlockGateway::sendStamped(const char* ipText, uint16_t port, uint8_t type) {
  if (socket_ == nullptr) return;
  socket_->queuePacket(FlockServer::stampedDatagram(type, flockLocal.node, parseIP(ipText), port));
}

uint64_t FlockGateway::usersFor(uint32_t networkSize) {
  // The cast drops the fraction: 3 nodes give 10.5 and so 10 users.
  return static_cast<uint64_t>(static_cast<double>(networkSize) * kUsersPerNode);
}

uint32_t FlockGateway::indexSizeFor(uint32_t networkSize, uint32_t entriesHere) {
  // The product is formed in 64 bits and capped only after the division. 5000 nodes with 300
  // entries here give 150000; 2000000 nodes with 50000 entries give 10000000000, which is answered
  // as 4294967295.
  return saturate(static_cast<uint64_t>(networkSize) * entriesHere / kIndexCopies);
}

uint64_t FlockGateway::estimateUsers() { return contacts_ ? usersFor(contacts_->estimateSize()) : 0; }

uint32_t FlockGateway::estimateIndexSize() {
  return contacts_ ? indexSizeFor(contacts_->estimateSize(), directory_.count()) : 0;
}
