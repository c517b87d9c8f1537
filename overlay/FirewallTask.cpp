/*
 * Moves a small state machine along from two sides: doTask advances the timers and probes, and
 * handleMessage takes the answers of probes and buddy candidates. Two agreeing probe results lead
 * to decide, which either settles as open or goes on to seek and connect a buddy, ending in
 * buddyConnected. One timer_ serves the waiting, seeking, connecting and ping phases. Other
 * threads see only status_, which updateStatus derives from state_ and result_, and hand in
 * locations through incoming_ under its lock. Locations that cannot go out yet wait in pending_
 * until the node is open or has a buddy.
 */
#include "overlay/FirewallTask.h"

#include <cstring>

#include "core/net/Packet.h"
#include "core/report/UIGateway.h"
#include "overlay/ContactList.h"
#include "overlay/Datagram.h"
#include "overlay/FlockLocal.h"
#include "overlay/PeerSide.h"
#include "overlay/Service.h"

FirewallTask::FirewallTask() { resetProbes(); }

// The buddy reference is left to the pool, which closes every Peer at the
// end of the process.
FirewallTask::~FirewallTask() = default;

void FirewallTask::attach(UDPDynamicAnnex* endpoint) {
  endpoint_ = endpoint;
  if (endpoint == nullptr) return;
  for (uint8_t type : {INODE_FIREWALL_IP, INODE_FIREWALL_OPEN, INODE_FIREWALL_CLOSED, INODE_BUDDY_ACK, INODE_BUDDY_NACK})
    endpoint->setHandler(this, type);
}

// Takes ownership of the packet: without an endpoint it is deleted here.
void FirewallTask::send(UDPPacket* packet) {
  if (endpoint_) endpoint_->queuePacket(packet);
  else delete packet;
}

void FirewallTask::updateStatus() {
  // A firewalled node already reads as firewalled while it is still seeking or connecting to a
  // buddy.
  status_ = (state_ == kWaiting || state_ == kTesting) ? static_cast<uint8_t>(kUndecided) : result_;
}

void FirewallTask::resetProbes() {
  for (FirewallProbe& probe : probes_) probe.reset();
}

bool FirewallTask::anyProbeAsking() const {
  for (const FirewallProbe& probe : probes_)
    if (probe.state == FirewallProbe::kAsked) return true;
  return false;
}

void FirewallTask::stopProbes() {
  // Parked as answered rather than idle: tickProbe leaves answered probes alone, while an idle one
  // would draw a new contact at the next tick.
  for (FirewallProbe& probe : probes_) probe.state = FirewallProbe::kAnswered;
}

bool FirewallTask::doTask(int32_t elapsedMs) {
  const uint32_t elapsed = elapsedMs > 0 ? static_cast<uint32_t>(elapsedMs) : 0;
  // Stops at the maximum instead of wrapping: 20 ms added to UINT32_MAX - 10 would give 9, and
  // retestForPeer would refuse for another whole gap.
  sinceStartMs_ = elapsed > UINT32_MAX - sinceStartMs_ ? UINT32_MAX : sinceStartMs_ + elapsed;
  takeIncoming();
  if (state_ == kWaiting) {
    timer_ += elapsed;
    if (timer_ > kStartWaitMs) {
      state_ = kTesting;
      timer_ = 0;
    }
  } else {
    for (FirewallProbe& probe : probes_) tickProbe(probe, elapsed);
  }
  if (state_ == kSeeking || state_ == kConnecting) {
    timer_ += elapsed;
    // A candidate gets 20,000 ms to answer and a connection 120,000 ms to come up before another
    // contact is tried.
    if (timer_ > (state_ == kSeeking ? kSeekMs : kConnectMs)) {
      getBuddy(nullptr);
      // Cleared even when getBuddy found nobody to ask, so the next try comes after a full wait
      // and not at every tick.
      timer_ = 0;
    }
  } else if (buddy_) {
    timer_ += elapsed;
    if (timer_ > kPingMs) {
      if (peers_) peers_->sendPing(buddy_);
      timer_ = 0;
    }
  }
  // A settled node without a buddy stays on the task thread, idle: the
  // locations handed in from other threads are taken at its passes.
  updateStatus();
  return false;
}

// A contact that is another probe's already would let one node decide
// alone; it is skipped like the own node.
bool FirewallTask::isProbeNode(const Node& node) const {
  for (const FirewallProbe& probe : probes_)
    if (probe.state != FirewallProbe::kIdle && probe.node.ip == node.ip && probe.node.port == node.port) return true;
  return false;
}

void FirewallTask::tickProbe(FirewallProbe& probe, uint32_t elapsed) {
  if (probe.state == FirewallProbe::kIdle) {
    Node* contact = contacts_ ? contacts_->randomContact() : nullptr;
    // A draw that does not fit leaves the probe idle, and the next tick draws again.
    if (contact == nullptr || isProbeNode(*contact)) return;
    // The ID is compared as well, since the own ip may be unknown or hold a marker and then
    // matches no contact.
    if (own_ && ((contact->ip == own_->ip && contact->port == own_->port) || contact->id == own_->id)) return;
    probe.node = *contact;
    probe.state = FirewallProbe::kAsked;
    probe.timer = FirewallProbe::kAskedStartMs;
    const uint16_t door = hooks_.doorPort ? hooks_.doorPort() : 0;
    send(datagramTo(PortPayload(INODE_FIREWALL_TEST, door), probe.node.ip, static_cast<uint16_t>(probe.node.port)));
  } else if (probe.state == FirewallProbe::kAsked) {
    probe.timer += elapsed;
    // Going idle also drops an address the probe had reported; the next tick draws another
    // contact.
    if (probe.timer > FirewallProbe::kSilentMs) probe.reset();
  }
}

void FirewallTask::handleMessage(UDPMessageInfo& message) {
  const uint32_t ip = sourceIp(message);
  const uint32_t port = sourcePort(message);
  switch (message.type) {
    case INODE_FIREWALL_IP: {
      WordPayload report(INODE_FIREWALL_IP);
      if (report.read(message.file, message.length)) gotAddress(ip, port, report.value);
      break;
    }
    case INODE_FIREWALL_OPEN: testResult(ip, port, FirewallProbe::kReachable); break;
    case INODE_FIREWALL_CLOSED: testResult(ip, port, FirewallProbe::kUnreachable); break;
    case INODE_BUDDY_ACK: {
      PortPayload ack(INODE_BUDDY_ACK);
      if (ack.read(message.file, message.length)) buddyAck(ip, port, ack.port);
      break;
    }
    case INODE_BUDDY_NACK:
      // A refusal counts only from the candidate asked last and while its answer is awaited; a
      // late one from an earlier candidate must not end the current attempt.
      if (state_ == kSeeking && candidate_.ip == ip && candidate_.port == port) getBuddy(nullptr);
      break;
    default: break;
  }
  // The handlers above change state_ and result_, so the status other threads read is renewed
  // here.
  updateStatus();
}

void FirewallTask::gotAddress(uint32_t ip, uint32_t port, uint32_t reported) {
  FirewallProbe* probe = nullptr;
  // Only the first report of an asked probe is taken, so a node cannot change its word later to
  // match another.
  for (FirewallProbe& p : probes_)
    if (p.state == FirewallProbe::kAsked && p.reportedIp == 0 && p.isFrom(ip, port)) {
      probe = &p;
      break;
    }
  // Zero stands for no report yet, so a reported zero is dropped.
  if (probe == nullptr || reported == 0) return;
  probe->reportedIp = reported;
  probe->timer = 0;
  int reports = 0;
  for (const FirewallProbe& other : probes_) {
    if (other.reportedIp != 0) reports++;
    if (&other != probe && other.reportedIp == reported) {
      if (hooks_.setOwnIp) hooks_.setOwnIp(reported);
      return;
    }
  }
  // Three reports and no two alike: none can be believed over the others, so the test starts over
  // with new contacts.
  if (reports == 3) resetProbes();
}

void FirewallTask::testResult(uint32_t ip, uint32_t port, uint32_t result) {
  for (FirewallProbe& probe : probes_) {
    if (probe.state != FirewallProbe::kAsked || !probe.isFrom(ip, port)) continue;
    probe.state = FirewallProbe::kAnswered;
    probe.result = result;
    probe.timer = 0;
    for (const FirewallProbe& other : probes_) {
      // A probe without a result holds kNoResult, which differs from both real results, so it
      // cannot count as agreeing.
      if (&other == &probe || other.result != result) continue;
      // Copied because decide changes the probes while it still uses the node. A node that found
      // this one unreachable becomes the first buddy candidate.
      const Node node = probe.node;
      decide(result == FirewallProbe::kUnreachable, &node);
      return;
    }
    break;
  }
  for (const FirewallProbe& probe : probes_)
    if (probe.result == FirewallProbe::kNoResult) return;
  resetProbes();
}

void FirewallTask::decide(bool firewalled, const Node* node) {
  if (firewalled) {
    if (hooks_.setOwnIp) hooks_.setOwnIp(FlockLocal::kNoBuddyMarker);
    result_ = kFirewalled;
    stopProbes();
    // With a null node, as from setResult, a random contact is asked instead.
    getBuddy(node);
    // Without any contact to ask, the decision still stands.
    if (state_ == kWaiting || state_ == kTesting) state_ = kSeeking;
    // Before the hooks, so that one reading status() sees the new decision. Queued locations stay
    // back here until buddyConnected.
    updateStatus();
    if (hooks_.updateLink) hooks_.updateLink();
    if (hooks_.tellStatus) hooks_.tellStatus();
    return;
  }
  // The markers of a firewalled node are no address. In a test, the test
  // goes on; once no probe is left asking it would wait for ever, so new
  // probes are drawn.
  if (ownIp() <= FlockLocal::kBuddyMarker) {
    if (state_ == kTesting && !anyProbeAsking()) resetProbes();
    // Returns at once during a test, which is why the line above has to draw new probes itself;
    // from other states it begins a new test.
    start();
    return;
  }
  if (contacts_ && own_) contacts_->addContact(own_);
  result_ = kOpen;
  state_ = kSettled;
  stopProbes();
  updateStatus();
  if (hooks_.updateLink) hooks_.updateLink();
  if (hooks_.tellStatus) hooks_.tellStatus();
  publishQueued();
}

// A buddy held from before is kept through the retest. If the node is found firewalled again,
// getBuddy settles with that buddy instead of asking for another.
void FirewallTask::start() {
  if (state_ == kTesting) return;
  if (thread_) thread_->addTask(this);
  state_ = kTesting;
  timer_ = 0;
  sinceStartMs_ = 0;
  resetProbes();
  updateStatus();
}

bool FirewallTask::retestForPeer() {
  // The counter also starts at 0 with the task, so peers cannot bring about a retest in the first
  // 600,000 ms either.
  if (state_ == kTesting || sinceStartMs_ < kPeerRetestGapMs) return false;
  start();
  return true;
}

void FirewallTask::setResult(uint8_t firewalled) { decide(firewalled != 0, nullptr); }

void FirewallTask::forceStatus(uint8_t status) {
  result_ = status == kFirewalled ? kFirewalled : kOpen;
  // Undecided leaves kOpen in result_, but the testing state hides it from updateStatus.
  state_ = status == kUndecided ? kTesting : (status == kFirewalled ? kSeeking : kSettled);
  updateStatus();
}

void FirewallTask::getBuddy(const Node* node) {
  if (buddy_) {
    mainUI->debug("Trying to get two buddies\n");
    state_ = kSettled;
    // A retest's decision cleared the mark; the kept buddy still stands,
    // and without the mark every location would wait for good.
    if (hooks_.setOwnIp) hooks_.setOwnIp(FlockLocal::kBuddyMarker);
    return;
  }
  Node* contact = node ? nullptr : nextCandidate();
  // With nobody to ask the state stays as it was; while seeking or connecting, doTask tries again
  // after the next wait.
  if (node == nullptr && contact == nullptr) return;
  // Kept because later acknowledgements and refusals are matched against it, and buddyPort reads
  // its port.
  candidate_ = node ? *node : *contact;
  state_ = kSeeking;
  timer_ = 0;
  NodePayload request(INODE_BUDDY, own_ ? NodeRecord::of(*own_) : NodeRecord());
  send(datagramTo(request, candidate_.ip, static_cast<uint16_t>(candidate_.port)));
}

// A random contact, other than the candidate asked last when the tree holds
// another: that one just stayed silent or was the buddy that went, and
// asking it again would cost a whole wait.
Node* FirewallTask::nextCandidate() {
  if (contacts_ == nullptr) return nullptr;
  Node* contact = contacts_->randomContact();
  // One draw above and up to seven here. When the tree holds only the last candidate, it is
  // returned after all, so a lone contact can still be asked again.
  for (int draw = 1; draw < kCandidateDraws && contact != nullptr; draw++) {
    if (contact->ip != candidate_.ip || contact->port != candidate_.port) break;
    contact = contacts_->randomContact();
  }
  return contact;
}

// Only the candidate asked last, while an answer is awaited: an
// acknowledgement is a forgeable datagram that would otherwise point the
// buddy connection anywhere.
void FirewallTask::buddyAck(uint32_t ip, uint32_t port, uint16_t tcpPort) {
  if (state_ != kSeeking || candidate_.ip != ip || candidate_.port != port) return;
  record_.clear();
  record_.hash = UniqueID();
  record_.buddyIP = 0;
  record_.buddyPort = 0;
  // The record's id carries the IP address and its port the acknowledged TCP port. newPeer and
  // connectFailed compare with these two to recognise this attempt.
  record_.id = ip;
  record_.port = tcpPort;
  Peer* peer = nullptr;
  const int answer = peers_ ? peers_->connect(&record_, &peer) : PeerSide::kUnreachable;
  // A peer already connected becomes the buddy at once. For one still connecting, newPeer,
  // connectFailed or the timer in doTask carries on; any other answer moves to the next candidate.
  if (answer == PeerSide::kListed && peer) {
    buddyConnected(peer);
  } else if (answer == PeerSide::kConnecting) {
    state_ = kConnecting;
    timer_ = 0;
  } else {
    getBuddy(nullptr);
  }
}

void FirewallTask::buddyConnected(Peer* peer) {
  // The same peer coming again must not be referenced twice. For a different one, the new
  // reference is taken before the old one is given up.
  if (peer != buddy_) {
    if (peers_) peers_->addRef(peer, "FirewallTask::newPeer");
    if (buddy_ && peers_) peers_->release(buddy_);
    buddy_ = peer;
  }
  state_ = kSettled;
  timer_ = 0;
  updateStatus();
  if (hooks_.setBuddy) hooks_.setBuddy(buddyIp(), buddyPort());
  if (hooks_.setOwnIp) hooks_.setOwnIp(FlockLocal::kBuddyMarker);
  // Undoes what decide did when the node was open: without direct reachability it is no contact
  // for others.
  if (contacts_ && own_) contacts_->removeContact(own_);
  Service entry;
  if (own_) entry.serviceId = own_->id;
  entry.descId.data[0] = kBuddyDescMark;
  uint32_t ip = buddyIp();
  uint32_t port = buddyPort();
  entry.set("ip", &ip, TAGTYPE_INT);
  entry.set("port", &port, TAGTYPE_INT);
  // Any earlier buddy entry goes first, so that the one published next replaces it.
  if (hooks_.unpublish) hooks_.unpublish(entry);
  if (hooks_.publish) hooks_.publish(entry, true, kBuddyWeight, false);
  if (hooks_.updateLink) hooks_.updateLink();
  publishQueued();
}

void FirewallTask::buddyLost() {
  state_ = kSeeking;
  // 1,200,000 is far beyond the 20,000 ms seeking limit, so the next doTask asks a new contact.
  // The status stays firewalled, while new locations queue because there is no buddy.
  timer_ = kAskAtOnceMs;
  updateStatus();
}

void FirewallTask::newPeer(Peer* peer) {
  if (buddy_ || peers_ == nullptr || state_ != kConnecting) return;
  // Other peers connect meanwhile too; only the one at the acknowledged address and TCP port is
  // the buddy.
  if (peers_->addressOf(peer) != record_.id || peers_->portOf(peer) != record_.port) return;
  buddyConnected(peer);
}

void FirewallTask::peerDeleted(Peer* peer) {
  if (peer == nullptr || peer != buddy_) return;
  // The Peer is going: its holders' references go with it.
  buddy_ = nullptr;
  buddyLost();
}

void FirewallTask::connectFailed(uint32_t ip, uint16_t port) {
  if (state_ != kConnecting || ip != record_.id || port != record_.port) return;
  if (buddy_) {
    state_ = kSettled;
    return;
  }
  buddyLost();
}

uint32_t FirewallTask::buddyIp() { return buddy_ && peers_ ? peers_->addressOf(buddy_) : 0; }

// getBuddy does not replace candidate_ while a buddy is held, so it still names the buddy. The
// port in record_ is the TCP one.
uint16_t FirewallTask::buddyPort() { return buddy_ ? static_cast<uint16_t>(candidate_.port) : 0; }

void FirewallTask::publishLocation(const UniqueID& hash) {
  std::lock_guard<std::mutex> hold(incomingLock_);
  incoming_.push_back(hash);
}

void FirewallTask::takeIncoming() {
  std::vector<UniqueID> taken;
  {
    std::lock_guard<std::mutex> hold(incomingLock_);
    // Swapped out so that publishing runs without the lock. A hook calling publishLocation would
    // otherwise block on a mutex its own thread holds.
    taken.swap(incoming_);
  }
  for (const UniqueID& hash : taken) publishOrQueue(hash);
}

void FirewallTask::publishOrQueue(const UniqueID& hash) {
  const uint8_t now = status();
  // Holds a hash back in three cases: the test is undecided, the node is firewalled without a
  // buddy, or the own address is still 0.
  const bool ready = now != kUndecided && !(now == kFirewalled && buddy_ == nullptr) && ownIp() != 0;
  if (ready) publishFile(hash);
  else pending_.insert(hash);
}

void FirewallTask::publishFile(const UniqueID& hash) {
  Service entry;
  // Here the file's hash is the service ID and the own ID goes into descId, whereas the buddy
  // entry has the own ID as service ID.
  entry.serviceId = hash;
  if (own_) entry.descId = own_->id;
  const std::string link = hooks_.ownLink ? hooks_.ownLink() : std::string();
  entry.set("loc", link.c_str(), TAGTYPE_STRING);
  if (hooks_.publish) hooks_.publish(entry, true, kLocationWeight, true);
}

bool FirewallTask::ByBytes::operator()(const UniqueID& a, const UniqueID& b) const {
  return std::memcmp(a.data, b.data, sizeof a.data) < 0;
}

void FirewallTask::publishQueued() {
  std::set<UniqueID, ByBytes> queued;
  // Taken out first, so a hash queued during publishing lands in the emptied set and does not
  // disturb the loop. Readiness is not checked again: the callers, decide and buddyConnected, have
  // just established it.
  queued.swap(pending_);
  for (const UniqueID& hash : queued) publishFile(hash);
  if (hooks_.helloRound) hooks_.helloRound();
}
