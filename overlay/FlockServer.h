// The request server: answers what other nodes ask of this one (boot,
// hello, explore, index search, publish, stamped ping, suspect reports and
// the buddy count), straight back to the address each request came from.
// It keeps no state of its own beyond its budgets and totals
// (overlay/SourceBudget.h); it reads the routing tree and the index, and
// offers the nodes it learns to the tree through the refresher.
//
// Every request is read whole before anything is done with it: a datagram
// shorter than its layout has no effect at all.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>

#include "core/net/UDPAnnex.h"
#include "core/report/LogLimiter.h"
#include "overlay/SourceBudget.h"

class ContactList;
class ContactRefresher;
class DataCollector;
class LL;
class Node;
class ServiceDirectory;
class UDPPacket;

// The console lines that other nodes' requests make ("INODE_GETNUMBUDDIES"),
// each kind a few a minute and the count of the rest.
extern LogLimiter overlayRequestLog;

class FlockServer : public UDPMessageHandler {
 public:
  // The request types it takes from the endpoint.
  static constexpr uint8_t kRequestTypes[] = {10, 12, 14, 16, 19, 31, 32, 33, 34};
  // A boot answer holds at most this many random contacts, then the own node.
  static constexpr int kBootPicks = 22;
  // A request costs one unit of its source's budget, and one more for every
  // kBytesPerUnit bytes of payload.
  static constexpr uint32_t kBytesPerUnit = 64;
  // Firewall status: 0 open, 1 firewalled, 2 undecided.
  static constexpr uint8_t kFirewalled = 1;
  static constexpr uint8_t kUndecided = 2;

  FlockServer();
  ~FlockServer() override = default;
  FlockServer(const FlockServer&) = delete;
  FlockServer& operator=(const FlockServer&) = delete;

  // Keeps the endpoint (not owned; null: none, answers are dropped) and
  // registers for the request types on it.
  void attach(UDPDynamicAnnex* endpoint);
  // The parts it works with, none owned; each may be null (then what needs
  // it does nothing) and may be replaced at any time on the task thread.
  void setContactList(ContactList* contacts) { contacts_ = contacts; }
  void setRefresher(ContactRefresher* refresher) { refresher_ = refresher; }
  void setDirectory(ServiceDirectory* directory) { directory_ = directory; }
  // The own node, read at every answer that carries it.
  void setOwnNode(const Node* own) { own_ = own; }
  // The own firewall status, asked at every publish; unset: undecided.
  void setFirewallStatus(std::function<uint8_t()> status) { firewallStatus_ = std::move(status); }
  // The number of buddies, asked at every INODE_GETNUMBUDDIES; unset: 0.
  void setBuddyCount(std::function<uint32_t()> count) { buddyCount_ = std::move(count); }
  // Where hellos, searches, publishes and explores are counted while it
  // collects (not owned; null: nowhere).
  void setCollector(DataCollector* collector) { collector_ = collector; }
  // The boot-answer budget, and that of every other request (tests: their
  // clock).
  void setBootBudget(BootAnswerBudget budget) { bootBudget_ = std::move(budget); }
  void setRequestBudget(RequestBudget budget) { requests_.socket = std::move(budget); }
  void setSearchWorkBudget(SearchWorkBudget budget) { searchWork_ = std::move(budget); }
  void setSearchTimeBudget(SearchTimeBudget budget) { searchTime_ = std::move(budget); }
  void setSearchAnswerBudget(SearchAnswerBudget budget) { searchAnswers_ = std::move(budget); }
  void setAddressBudget(AddressBudget budget) { requests_.address = std::move(budget); }
  void setExploreAnswerBudget(ExploreAnswerBudget budget) { exploreAnswers_ = std::move(budget); }
  void setExploreAnswerTotal(ExploreAnswerTotal budget) { exploreTotal_ = std::move(budget); }
  void setBootAnswerTotal(BootAnswerTotal budget) { bootTotal_ = std::move(budget); }
  void setSuspectCheckTotal(SuspectCheckTotal budget) { suspectChecks_ = std::move(budget); }
  // Where the lines requests make go (not owned; default overlayRequestLog).
  void setRequestLog(LogLimiter* log) { requestLog_ = log; }

  // Answers one request (the types above; others are ignored). A boot is
  // answered within the boot budget of its source ip and that ip's share of
  // the boot total, a suspect report greets within its reporter's share of
  // the suspect check total, every other type is acted on within the
  // request budget of its source ip and port and then the address budget
  // of its ip (a socket past its own budget spends nothing of its
  // address's); an explore answer holds no more nodes than the explore
  // answer budget of its ip and that ip's share of the total allow; an
  // index search is read only while the search time total has time for its
  // source ip, matches within the search work budget of that ip and answers
  // within its answer budget, and a publish is charged to its source ip in
  // the directory and acknowledged only when the directory kept it.
  void handleMessage(UDPMessageInfo& message) override;
  // The request budget's units a request of payloadLength bytes takes.
  static uint32_t costOf(uint32_t payloadLength) { return 1 + payloadLength / kBytesPerUnit; }

  // A stamped ping (INODE_STAMPED_PING) or pong (INODE_STAMPED_PONG) with
  // the own node's record, to ip and port; the caller queues it.
  static UDPPacket* stampedDatagram(uint8_t type, const Node& own, uint32_t ip, uint16_t port);

 private:
  // One request of a DataCollector::Kind, for the collector.
  void count(int kind);
  void boot(UDPMessageInfo& message);
  void hello(UDPMessageInfo& message);
  void explore(UDPMessageInfo& message);
  // The nodes an explore answer to ip may hold within its budget and the
  // total's.
  uint32_t exploreNodesFitting(uint32_t ip);
  // Answers a search within the search time budget, measuring it there.
  void search(UDPMessageInfo& message);
  void answerSearch(UDPMessageInfo& message);
  // Sends each hit as one INODE_SEARCH_RESULT to ip and port; answers the
  // bytes sent.
  uint64_t sendHits(LL& hits, uint32_t ip, uint16_t port);
  void publish(UDPMessageInfo& message);
  void stamped(UDPMessageInfo& message);
  void suspectReport(UDPMessageInfo& message);
  void buddyCount(UDPMessageInfo& message);
  // Queues packet on the endpoint, or deletes it without one.
  void send(UDPPacket* packet);
  // The own node, or an empty one when none was set.
  const Node& own() const;

  UDPDynamicAnnex* endpoint_ = nullptr;
  ContactList* contacts_ = nullptr;
  ContactRefresher* refresher_ = nullptr;
  ServiceDirectory* directory_ = nullptr;
  const Node* own_ = nullptr;
  DataCollector* collector_ = nullptr;
  std::function<uint8_t()> firewallStatus_;
  std::function<uint32_t()> buddyCount_;
  BootAnswerBudget bootBudget_;
  RequestShare requests_;
  SearchWorkBudget searchWork_;
  SearchTimeBudget searchTime_;
  SearchAnswerBudget searchAnswers_;
  ExploreAnswerBudget exploreAnswers_;
  ExploreAnswerTotal exploreTotal_;
  BootAnswerTotal bootTotal_;
  SuspectCheckTotal suspectChecks_;
  // The lines that strangers' requests write.
  LogLimiter* requestLog_ = &overlayRequestLog;
};
