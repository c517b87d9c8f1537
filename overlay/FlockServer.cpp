/*
 * Answers requests from other nodes within limits on what each source may cost. handleMessage
 * charges the request budget and picks one method by type; that method reads the payload, does the
 * work and queues its answer through send. Budgets for work whose cost is not known beforehand are
 * asked first and charged afterwards with what was really used. The contacts, refresher and
 * directory may be unset, so they are tested where they are used or passed on.
 */
#include "overlay/FlockServer.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "core/net/Packet.h"
#include "core/report/UIGateway.h"
#include "core/util/TextUtil.h"
#include "i4min/string/string.h"
#include "overlay/ContactList.h"
#include "overlay/ContactRefresher.h"
#include "overlay/DataCollector.h"
#include "overlay/Datagram.h"
#include "overlay/Service.h"
#include "overlay/ServiceDirectory.h"

// ---- the request server ----

LogLimiter overlayRequestLog({}, LogLimiter::Channel::Report);

FlockServer::FlockServer() = default;

void FlockServer::attach(UDPDynamicAnnex* endpoint) {
  endpoint_ = endpoint;
  if (endpoint_ == nullptr) return;
  for (uint8_t type : kRequestTypes) endpoint_->setHandler(this, type);
}

const Node& FlockServer::own() const {
  // Static, so the reference returned stays valid after the call.
  static const Node none;
  return own_ != nullptr ? *own_ : none;
}

void FlockServer::send(UDPPacket* packet) {
  if (endpoint_ != nullptr)
    endpoint_->queuePacket(packet);
  else
    delete packet;
}

void FlockServer::handleMessage(UDPMessageInfo& message) {
  // A boot skips this charge because boot has budgets of its own. For the others a payload of 130
  // bytes costs 1 + 130 / 64 = 3 units, taken before the type is looked at.
  if (message.type != INODE_BOOT && !requests_.take(sourceIp(message), sourcePort(message), costOf(message.length)))
    return;
  switch (message.type) {
    case INODE_BOOT: boot(message); break;
    case INODE_HELLO:
      count(DataCollector::kHello);
      hello(message);
      break;
    case INODE_EXPLORE:
      count(DataCollector::kRoute);
      explore(message);
      break;
    case INODE_SEARCH:
      count(DataCollector::kSearch);
      search(message);
      break;
    case INODE_PUBLISH:
      count(DataCollector::kPublish);
      publish(message);
      break;
    case INODE_STAMPED_PING:
    case INODE_STAMPED_PONG: stamped(message); break;
    case INODE_SUSPECT_NODE: suspectReport(message); break;
    case INODE_GETNUMBUDDIES: buddyCount(message); break;
    default: break;
  }
}

void FlockServer::count(int kind) {
  // The header only declares DataCollector, so it cannot name the nested Kind; hence the int there
  // and the cast here.
  if (collector_) collector_->count(static_cast<DataCollector::Kind>(kind));
}

void FlockServer::boot(UDPMessageInfo& message) {
  NodePayload request(INODE_BOOT);
  if (!request.read(message.file, message.length)) return;
  uint32_t ip = sourceIp(message);
  // The asker may not know its own address: the one it came from is its.
  request.node.ip = ip;
  // Comes before the budget test, so an asker that gets no answer is still offered to the tree.
  readAndOfferNode(request.node, refresher_);
  if (!bootBudget_.takeWithin(ip, bootTotal_)) return;
  BootNodesPayload answer;
  if (contacts_ != nullptr) {
    // The tree is walked once, not once per pick.
    LL all, picked;
    contacts_->collectAll(&all);
    // Draws can hit the same contact twice, so fewer than kBootPicks may be picked. The count test
    // also keeps the modulo from dividing by zero.
    for (int i = 0; i < kBootPicks && all.count() > 0; i++)
      picked.addUnique(all.get(static_cast<uint32_t>(rand()) % all.count()));
    for (uint32_t i = 0; i < picked.count(); i++) answer.nodes.push_back(NodeRecord::of(*static_cast<Node*>(picked.get(i))));
  }
  answer.nodes.push_back(NodeRecord::of(own()));
  send(datagramTo(answer, ip, sourcePort(message)));
}

void FlockServer::hello(UDPMessageInfo& message) {
  NodePayload request(INODE_HELLO);
  if (!request.read(message.file, message.length)) return;
  readAndOfferNode(request.node, refresher_);
  send(datagramTo(EmptyPayload(INODE_HELLO_ACK), sourceIp(message), sourcePort(message)));
}

void FlockServer::explore(UDPMessageInfo& message) {
  ExplorePayload request;
  if (!request.read(message.file, message.length)) return;
  const uint32_t ip = sourceIp(message);
  const uint32_t fitting = exploreNodesFitting(ip);
  if (fitting == 0) return;
  ExploreNodesPayload answer;
  answer.target = request.target;
  if (contacts_ != nullptr) {
    LL closest;
    contacts_->getClosest(request.target, std::min<int32_t>(request.wanted, fitting), &closest);
    for (uint32_t i = 0; i < closest.count(); i++) answer.nodes.push_back(NodeRecord::of(*static_cast<Node*>(closest.get(i))));
  }
  UDPPacket* packet = datagramTo(answer, ip, sourcePort(message));
  // The extra byte is the marker ahead of the payload. The two budgets use different units: an
  // answer of 1,025 bytes costs 2 in exploreAnswers_, which counts started blocks of 1,024, and
  // 1,025 in exploreTotal_.
  const uint32_t bytes = 1 + answer.packetLength();
  exploreAnswers_.spend(ip, (bytes + 1023) / 1024);
  exploreTotal_.spend(ip, bytes);
  send(packet);
}

uint32_t FlockServer::exploreNodesFitting(uint32_t ip) {
  // The marker, type, target and count come before the nodes.
  constexpr uint32_t kHead = 1 + 1 + 16 + 1;
  // The tighter budget decides. With 1 unit left for the ip and 500 bytes of the total, 500
  // counts, and 481 bytes remain for whole records after the 19 of the head.
  const int64_t bytes = std::min<int64_t>(int64_t{exploreAnswers_.left(ip)} * 1024, exploreTotal_.ask(ip));
  if (bytes <= kHead) return 0;
  return static_cast<uint32_t>(std::min<int64_t>((bytes - kHead) / NodeRecord::kSize, ExploreNodesPayload::kMaxNodes));
}

void FlockServer::search(UDPMessageInfo& message) {
  const uint32_t ip = sourceIp(message);
  if (directory_ == nullptr || !searchTime_.available(ip)) return;
  // Measured around the whole call, so reading, matching and queueing all count, and a payload
  // that fails to read is charged for its time too.
  const int64_t began = searchTime_.now();
  answerSearch(message);
  searchTime_.spendSince(ip, began);
}

void FlockServer::answerSearch(UDPMessageInfo& message) {
  SearchPayload request;
  if (!request.read(message.file, message.length)) return;
  uint32_t ip = sourceIp(message);
  uint16_t port = sourcePort(message);
  uint32_t next = 0;
  LL hits;
  // Widened before multiplying, so a large allowance cannot overflow 32 bits. The search then gets
  // the smaller of this and the directory's own limit.
  const uint64_t granted = uint64_t{searchWork_.left(ip)} * kSearchWorkUnit;
  uint64_t budget = granted < ServiceDirectory::kSearchBudget ? granted : ServiceDirectory::kSearchBudget;
  // The page holds no more of the widest entries than the answer budget
  // takes; with less than one left nothing is matched.
  const uint32_t fitting = searchAnswers_.left(ip) * 1024 / UDPAnnex::kReceiveSize;
  if (fitting == 0) budget = 0;
  if (fitting < request.search->max) request.search->max = fitting;
  const uint64_t offered = budget;
  // The call lowers budget by the work it did and sets next; offered keeps the starting value, so
  // the difference is what the source pays.
  uint32_t total = directory_->search(request.search, next, &hits, budget);
  searchWork_.spend(ip, static_cast<uint32_t>((offered - budget + kSearchWorkUnit - 1) / kSearchWorkUnit));
  // Charged by the bytes really queued, rounded up to blocks of 1,024: no hits cost 0, and 1 byte
  // costs 1.
  searchAnswers_.spend(ip, static_cast<uint32_t>((sendHits(hits, ip, port) + 1023) / 1024));
  SearchEndPayload end;
  end.hash = request.search->hash;
  end.next = static_cast<uint16_t>(next);
  end.total = static_cast<uint16_t>(total);
  // Sent even when nothing matched or the budget was 0, so a search that could be read gets its
  // end message.
  send(datagramTo(end, ip, port));
}

uint64_t FlockServer::sendHits(LL& hits, uint32_t ip, uint16_t port) {
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < hits.count(); i++) {
    auto* hit = static_cast<Service*>(hits.get(i));
    auto* packet = new UDPPacket(1 + hit->byteSize(), ip, port);
    packet->file()->write_8(INODE_SEARCH_RESULT);
    // A hit that cannot be written is skipped and not counted; the remaining ones still go out.
    if (!hit->toNetwork(packet->file())) {
      delete packet;
      continue;
    }
    bytes += 1 + hit->size;
    send(packet);
  }
  return bytes;
}

void FlockServer::publish(UDPMessageInfo& message) {
  uint8_t status = firewallStatus_ ? firewallStatus_() : kUndecided;
  // Only a firewalled node refuses. Undecided passes, so publishes are also taken while no status
  // source is set.
  if (status == kFirewalled) return;
  uint32_t ip = sourceIp(message);
  uint16_t port = sourcePort(message);
  ServicePayload request(INODE_PUBLISH);
  if (!request.read(message.file, message.length)) {
    i4_str text;
    requestLog_->log("Bad Service from: %s %d", ipToString(ip, text), port);
    return;
  }
  if (directory_ == nullptr) return;
  PublishAckPayload answer;
  // Must be read before the next statement: release hands the service to the directory and leaves
  // request.service null.
  answer.serviceId = request.service->serviceId;
  const ServiceDirectory::Stored stored = directory_->store(request.service.release(), ip);
  // An acknowledgement tells the publisher its entry is held here, and one
  // with enough of them waits its whole period: a refused entry gets none,
  // so its publisher asks the next node near the key and republishes soon.
  if (!stored.kept) return;
  answer.count = PublishAckPayload::countOf(stored.count);
  send(datagramTo(answer, ip, port));
}

void FlockServer::stamped(UDPMessageInfo& message) {
  StampedBody request(static_cast<uint8_t>(message.type));
  if (!request.read(message.file, message.length) || !request.stampValid) return;
  // A pong ends here. Answering it as well would let two nodes reply to each other without end.
  if (message.type != INODE_STAMPED_PING) return;
  send(stampedDatagram(INODE_STAMPED_PONG, own(), sourceIp(message), sourcePort(message)));
  readAndOfferNode(request.node, refresher_);
}

void FlockServer::suspectReport(UDPMessageInfo& message) {
  NodePayload report(INODE_SUSPECT_NODE);
  if (!report.read(message.file, message.length) || refresher_ == nullptr) return;
  const uint32_t ip = sourceIp(message);
  // Tested before the check but spent only after it, so a source with no share left triggers no
  // greeting.
  if (suspectChecks_.ask(ip) < 1) return;
  Node named;
  report.node.copyTo(named);
  const uint32_t greeted = refresher_->reportedCount();
  refresher_->checkReported(&named);
  // The counter shows whether checkReported really greeted the node: 7 before and 7 after costs
  // the reporter nothing, 8 after costs one.
  if (refresher_->reportedCount() > greeted) suspectChecks_.spend(ip, 1);
}

// Reads no payload, since the answer depends only on where the request came from.
void FlockServer::buddyCount(UDPMessageInfo& message) {
  uint32_t ip = sourceIp(message);
  uint16_t port = sourcePort(message);
  i4_str text;
  requestLog_->log("INODE_GETNUMBUDDIES: %s : %d", ipToString(ip, text), port);
  send(datagramTo(WordPayload(INODE_NUMBUDDIES, buddyCount_ ? buddyCount_() : 0), ip, port));
}

UDPPacket* FlockServer::stampedDatagram(uint8_t type, const Node& own, uint32_t ip, uint16_t port) {
  StampedBody body(type);
  body.node = NodeRecord::of(own);
  body.randomize();
  return datagramTo(body, ip, port);
}
