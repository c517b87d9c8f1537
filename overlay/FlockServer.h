// The request server: answers what other nodes ask of this one (boot,
// hello, explore, index search, publish, stamped ping, suspect reports and
// the buddy count), straight back to the address each request came from.
// It keeps no state of its own beyond the boot-answer budget; it reads the
// routing tree and the index, and offers the nodes it learns to the tree
// through the refresher.
//
// Every request is read whole before anything is done with it: a datagram
// shorter than its layout has no effect at all.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

#include "core/net/UDPAnnex.h"
#include "core/report/LogLimiter.h"

class ContactList;
class ContactRefresher;
class DataCollector;
class LL;
class Node;
class ServiceDirectory;
class UDPPacket;

// How many answers each source may still have: a budget per source (an ip,
// or an ip and port) that refills with time. The table is bounded: when it
// is full, a new source takes the place of the fullest of the kRoomLooks
// entries taken from or spent from least recently (the first full one among
// them at once; asking what is left moves nothing). Those have had the longest to refill, so under churn the one that
// goes is nearly always full and loses nothing; room costs the same however
// many sources are tracked.
class SourceBudget {
 public:
  static constexpr uint32_t kRoomLooks = 8;
  // Where the budget reads the time in ms (any fixed origin); null: the
  // steady clock. Tests hand in their own.
  using Clock = std::function<int64_t()>;
  // burst: answers one source may get at once; refillMs: time for one more
  // answer to come back into a source's budget; maxSources: sources tracked.
  SourceBudget(Clock clock, uint32_t burst, int64_t refillMs, uint32_t maxSources);
  // Moved whole (its entries point into its order); never copied.
  SourceBudget(SourceBudget&&) = default;
  SourceBudget& operator=(SourceBudget&&) = default;
  SourceBudget(const SourceBudget&) = delete;
  SourceBudget& operator=(const SourceBudget&) = delete;

  // Takes units answers from the source's budget; false (nothing taken)
  // when fewer are left.
  bool take(uint64_t source, uint32_t units = 1);
  // What the source has left now (a source not tracked: the burst).
  uint32_t left(uint64_t source);
  // Takes one from the source's budget and one from total (a budget of all
  // sources together, kept as its source 0), or nothing (false): a source
  // spends nothing of its own while the total is spent.
  bool takeWithin(uint64_t source, SourceBudget& total);
  // Takes amount from the source's budget, at most what it has left.
  void spend(uint64_t source, uint32_t amount);
  uint32_t sources() const { return static_cast<uint32_t>(entries_.size()); }
  // Whether the source has an entry of its own.
  bool tracks(uint64_t source) const { return entries_.count(source) != 0; }

 private:
  struct Entry {
    uint32_t left;
    int64_t since;                         // when left was last brought up to date
    std::list<uint64_t>::iterator place;  // in order_
  };
  void refill(Entry& entry, int64_t now) const;
  void makeRoom(int64_t now);
  // The source's entry, refilled to now; a new one (with a full budget)
  // when it had none.
  Entry& entryOf(uint64_t source);

  Clock clock_;
  uint32_t burst_;
  int64_t refillMs_;
  uint32_t maxSources_;
  std::unordered_map<uint64_t, Entry> entries_;
  // The tracked sources, the one asked about least recently first.
  std::list<uint64_t> order_;
};

// A budget with its numbers: Burst answers at once, one more every RefillMs,
// MaxSources sources tracked.
template <uint32_t Burst, int64_t RefillMs, uint32_t MaxSources>
class SourceBudgetOf : public SourceBudget {
 public:
  static constexpr uint32_t kBurst = Burst;
  static constexpr int64_t kRefillMs = RefillMs;
  static constexpr uint32_t kMaxSources = MaxSources;
  explicit SourceBudgetOf(Clock clock = nullptr, uint32_t burst = kBurst, int64_t refillMs = kRefillMs,
                          uint32_t maxSources = kMaxSources)
      : SourceBudget(std::move(clock), burst, refillMs, maxSources) {}
};

// The boot answers' budget, per source ip. A boot request is 25 forgeable
// bytes and its answer up to 533, so without a limit anyone could aim this
// node's answers at a third party. The budget is wide enough for a machine
// or network full of clients that all boot at once behind one address.
using BootAnswerBudget = SourceBudgetOf<200, 100, 4096>;

// All boot answers together (one source, 0): 400 at once and 200 a second
// (about 100 KiB), whatever addresses they go to. Boots forged from a
// thousand addresses, each within its own budget, make this node send no
// more (nor pick more random contacts); at the cap a boot is not answered
// and the booting node asks another of its contacts.
using BootAnswerTotal = SourceBudgetOf<400, 5, 1>;

// The greetings that suspect reports may make this node send, all reporters
// together (one source, 0): 100 at once and 20 a second. A report is
// forgeable and each one naming a live tree node sends that node a hello, so
// without a cap reports from many addresses would aim hellos at a node at
// the rate they come. At the cap reports are ignored; the node's own
// requests still count the failures of nodes that went silent.
using SuspectCheckTotal = SourceBudgetOf<100, 50, 1>;

// The budget of every other request that this node acts on (hello, explore,
// index search, publish, stamped ping, suspect report, buddy count), per
// source ip and port, 500 units at once and 500 a second; a request costs
// FlockServer::costOf units, by its length, since reading and acting on it
// costs about in proportion: one socket sending thousands a second, or
// long requests, gets a bounded share of the node's time and answers and
// the rest go unanswered, so every other node is still heard. Wide enough
// for a node that says hello, looks up and publishes at once.
using RequestBudget = SourceBudgetOf<500, 2, 4096>;

// The matching that the index searches of one source ip may cost, in units
// of kSearchWorkUnit of the directory's search budget
// (ServiceDirectory::kSearchBudget): about eleven full searches at once and
// as many a second, so that however many sockets one address uses, its
// searches get no more of the task thread than a few percent.
using SearchWorkBudget = SourceBudgetOf<1024, 1, 4096>;
constexpr uint64_t kSearchWorkUnit = 65536;

// The task thread's time that the index searches of all sources together
// may take, measured around each one on the thread's own processor time (a
// busy machine that takes the processor away mid-search does not make the
// search dearer): a share of every second, and at most a burst at once.
// The per-address budgets leave one address a few percent of the thread;
// this bounds what any number of addresses (or forged sources) take
// together, so the node keeps answering everything else.
// While it is spent, searches are dropped unread.
class SearchTimeBudget {
 public:
  // Where the budget reads the time in microseconds (any fixed origin);
  // null: the steady clock for the share, and the calling thread's
  // processor time for what a search took. A test's clock serves both.
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kBurstUs = 50000;
  static constexpr int64_t kSharePercent = 20;
  explicit SearchTimeBudget(Clock clock = nullptr, int64_t burstUs = kBurstUs, int64_t sharePercent = kSharePercent);

  // The time now on the clock searches are measured by, to measure one
  // from.
  int64_t now() const { return work_(); }
  // Whether any time is left now.
  bool available();
  // Takes what a search that began at began has taken until now; the
  // budget may go below nothing by that search, which later ones repay.
  void spendSince(int64_t began);

 private:
  void refill(int64_t now);

  Clock clock_;
  Clock work_;
  int64_t burstUs_;
  int64_t sharePercent_;
  int64_t leftUs_;
  int64_t since_;
};

// The answers that the index searches naming one ip may draw, in KiB: a
// request of a few dozen forgeable bytes draws up to a hundred entries of a
// few KiB each, so without a limit anyone could aim pages at a third party.
// 512 KiB at once (two pages of the widest entries, dozens of typical ones)
// and 125 KiB a second. A page shrinks to the entries of the widest size
// that fit what is left.
using SearchAnswerBudget = SourceBudgetOf<512, 8, 4096>;

// The explore answers that requests naming one ip may draw, in KiB: a
// request of 19 forgeable bytes draws up to 3,055 (132 nodes), so without a
// limit anyone could aim this node's answers at a third party. 256 KiB at
// once and 62.5 KiB a second: an honest lookup's answer (20 nodes, under
// half a KiB) costs 1, so clients behind one address still get dozens of
// answers a second. An answer shrinks to the nodes that fit what is left.
using ExploreAnswerBudget = SourceBudgetOf<256, 16, 4096>;

// All explore answers together, in KiB (one source, 0): 2 MiB at once and
// 1,000 KiB a second, whatever addresses they go to, so forged requests
// naming a thousand addresses, each within its own budget, make this node
// send no more. At the cap answers shrink and then stop until it refills;
// askers time out and ask other nodes.
using ExploreAnswerTotal = SourceBudgetOf<2048, 1, 1>;

// The same requests' share of a source address, all its sockets together:
// 2,000 units at once and 1,000 a second. One machine's many sockets cannot
// multiply their socket budgets into the node's whole time, and many nodes
// behind one address, each asking a few a second, still fit.
using AddressBudget = SourceBudgetOf<2000, 1, 4096>;

// A request's share of the node: the budget of its socket (ip and port) and
// that of its address (all sockets of an ip together). The address is asked
// first, without becoming an entry, so a flood from many ports past its
// share never reaches the socket table; a socket past its own budget spends
// nothing of its address's.
struct RequestShare {
  // Takes cost from both budgets, or nothing (false).
  bool take(uint32_t ip, uint16_t port, uint32_t cost);
  RequestBudget socket;
  AddressBudget address;
};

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
  // answered within the boot budget of its source ip and the boot total, a
  // suspect report greets within the suspect check total, every other type is
  // acted on within the request budget of its source ip and port and then
  // the address budget of its ip (a socket past its own budget spends
  // nothing of its address's); an explore answer holds no more nodes than
  // the explore answer budget of its ip and the total allow; an index
  // search is read only while the search time budget of all sources has
  // time left, matches within the search work budget of its source ip and
  // answers within its answer budget, and
  // a publish is charged to its source ip in the directory.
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
