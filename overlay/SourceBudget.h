// What the datagram side may spend on other nodes' requests: a budget per
// source (an ip, or an ip and port) that refills with time, and totals for
// all sources together, each shared among the sources that use it so that
// one asking within its share is served however many others spend the
// rest. The request server (overlay/FlockServer.h) and the buddy side
// (overlay/BuddyList.h) hold them.
//
// Task thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

class SharedTotal;

// How many answers each source may still have: a budget per source (an ip,
// or an ip and port) that refills with time. The table is bounded: when it
// is full, a new source takes the place of the fullest of the kRoomLooks
// entries taken from or spent from least recently (the first full one among
// them at once; asking what is left moves nothing). Those have had the
// longest to refill, so under churn the one that goes is nearly always full
// and loses nothing; room costs the same however many sources are tracked.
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
  // Takes one from the source's budget and one from its share of total, or
  // nothing (false): a source spends nothing of its own while the total
  // has nothing for it.
  bool takeWithin(uint64_t source, SharedTotal& total);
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

// What all sources together may draw (answers, bytes, microseconds of the
// task thread), shared among the sources that use it. kSharePercent of the
// rate is divided evenly among the tracked sources (those that asked within
// kWindowMs, and those still repaying): a source's credit grows by its part
// and holds at most a window of it (or its last request's cost, if more).
// A source may draw its credit whatever the others spend. The rest of the
// rate and the burst make a pool, first come, for sources past their share;
// a source's first request (new to the table) may draw the pool down to a
// reserve below nothing, so a newcomer is served although sources past
// their share keep the pool empty. Work whose cost is known only after
// begins while the credit covers the source's last such cost (a unit and a
// window's part before it was ever served); what it costs beyond the
// credit is the source's debt, repaid from its part before it begins
// again, and comes out of the pool as well. Such work begins only while
// the pool is above a reserve below nothing (never served) or two (served
// before), so newcomers' first work, the dear kind, waits until the pool
// has made up the overruns before it. Over any time the total stays within
// the rate, the burst and two reserves, plus one piece of work, however
// many sources there are.
class SharedTotal {
 public:
  using Clock = SourceBudget::Clock;
  static constexpr int64_t kWindowMs = 1000;
  static constexpr int64_t kSharePercent = 75;
  static constexpr uint32_t kMaxSources = 4096;
  // The reserve below nothing is the burst's kReservePart-th part.
  static constexpr int64_t kReservePart = 4;
  // burst: units in the pool at most; perSecond: units that come back each
  // second in all; maxSources: sources tracked. A new source at a full
  // table takes the place of the least recently asked of the
  // SourceBudget::kRoomLooks first ones not in debt; when those are all in
  // debt it is not tracked, and draws nothing, until one has repaid.
  SharedTotal(Clock clock, int64_t burst, int64_t perSecond, uint32_t maxSources = kMaxSources);
  SharedTotal(SharedTotal&&) = default;
  SharedTotal& operator=(SharedTotal&&) = default;
  SharedTotal(const SharedTotal&) = delete;
  SharedTotal& operator=(const SharedTotal&) = delete;

  // The units source may draw now (it becomes tracked): the more of its
  // credit and what the pool holds for it; 0: none (also at a full table).
  int64_t ask(uint64_t source);
  // Whether source may begin work whose cost is known only after (it
  // becomes tracked): while its credit covers its last cost (a unit and a
  // window's part before it was ever served) and the pool can pay an
  // overrun, or the pool holds anything for it; false at a full table.
  bool mayBegin(uint64_t source);
  // Charges what source drew (after ask or mayBegin said it may): to its
  // credit when that covers units; when the work began within its share,
  // all of it to the source (it may go into debt) and what the credit did
  // not cover to the pool too; else to the pool.
  void spend(uint64_t source, int64_t units);
  // ask, then spend units when ask allows as many; false: nothing taken.
  bool take(uint64_t source, int64_t units = 1);
  uint32_t sources() const { return static_cast<uint32_t>(entries_.size()); }
  bool tracks(uint64_t source) const { return entries_.count(source) != 0; }

 private:
  // Amounts are kept in thousandths of a unit, so that a share of a few
  // units a second among thousands of sources still grows.
  static constexpr int64_t kScale = 1000;
  struct Entry {
    int64_t base;      // the credit is fair_ - base, capped
    int64_t lastAsk;   // ms
    int64_t cost = -1; // the last request's, scaled; -1: never served
    bool fresh = true; // not asked before: may draw on the reserve
    std::list<uint64_t>::iterator place;
  };
  // Brings the pool and every source's part up to now; drops sources that
  // have neither asked within the window nor a debt.
  void advance(int64_t now);
  bool inDebt(const Entry& entry) const;
  // Drops a source not in debt to make room for a new one; false: none
  // among those looked at.
  bool makeRoom();
  // The source's entry, asked now; null: a new source at a full table.
  Entry* entryOf(uint64_t source, int64_t now);
  // The source's entry once the total is brought up to now; null as
  // entryOf.
  Entry* asked(uint64_t source);
  // What the pool holds for the entry's source, scaled: down to the reserve
  // at its first request (which it then is no more).
  int64_t poolFor(Entry& entry) const;
  // A source's part of the share over a window, scaled.
  int64_t windowPart() const;
  // How far below nothing the pool may be when work that may overrun the
  // entry's credit begins, scaled.
  int64_t lendingFloor(const Entry& entry) const;
  int64_t credit(Entry& entry) const;
  bool withinShare(Entry& entry) const;

  Clock clock_;
  int64_t burst_;        // scaled
  int64_t reserve_;      // scaled
  int64_t shareRate_;    // scaled units per ms, for all sources together
  int64_t poolRate_;     // scaled units per ms
  uint32_t maxSources_;
  int64_t pool_;
  int64_t fair_ = 0;     // what each source's part has grown by in all
  int64_t fairRest_ = 0; // remainder of the division among the sources
  int64_t since_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::list<uint64_t> order_;  // least recently asked first
};

// A total with its numbers: Burst units in the pool at most, PerSecond back
// each second.
template <int64_t Burst, int64_t PerSecond>
class SharedTotalOf : public SharedTotal {
 public:
  static constexpr int64_t kBurst = Burst;
  static constexpr int64_t kPerSecond = PerSecond;
  static constexpr int64_t kReserve = Burst / kReservePart;
  explicit SharedTotalOf(Clock clock = nullptr, int64_t burst = kBurst, int64_t perSecond = kPerSecond)
      : SharedTotal(std::move(clock), burst, perSecond) {}
};

// The boot answers' budget, per source ip. A boot request is 25 forgeable
// bytes and its answer up to 533, so without a limit anyone could aim this
// node's answers at a third party. The budget is wide enough for a machine
// or network full of clients that all boot at once behind one address.
using BootAnswerBudget = SourceBudgetOf<200, 100, 4096>;

// All boot answers together, shared among the asking ips: 400 at once and
// 200 a second (about 100 KiB), whatever addresses they go to. Boots
// forged from a thousand addresses, each within its own budget, make this
// node send no more (nor pick more random contacts); a new node (new to the
// table) is answered from the reserve; at the cap a boot is not answered
// and the booting node asks another of its contacts.
using BootAnswerTotal = SharedTotalOf<400, 200>;

// The greetings that suspect reports may make this node send, shared among
// the reporters: 100 at once and 20 a second. A report is forgeable and
// each one naming a live tree node sends that node a hello, so without a
// cap reports from many addresses would aim hellos at a node at the rate
// they come. At the cap reports are ignored; the node's own requests still
// count the failures of nodes that went silent.
using SuspectCheckTotal = SharedTotalOf<100, 20>;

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
// may take, shared among the source ips (a SharedTotal in microseconds),
// each search measured on the thread's own processor time (a busy machine
// that takes the processor away mid-search does not make the search
// dearer): a share of every second, and at most a burst at once. The
// per-address budgets leave one address a few percent of the thread; this
// bounds what any number of addresses (or forged sources) take together,
// so the node keeps answering everything else, and a cheap search asking
// within its share is read however many sources spend the rest. A search
// that the total has nothing for is dropped unread.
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
  // Whether the source's share or the pool has time for a search now.
  bool available(uint64_t source) { return total_.mayBegin(source); }
  // Charges source what its search that began at began took until now; it
  // may go below nothing by that search, which later ones repay.
  void spendSince(uint64_t source, int64_t began);

 private:
  Clock work_;
  SharedTotal total_;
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

// All explore answers together, in bytes, shared among the addresses they
// go to: 2 MiB at once and 1,000 KiB a second, so forged requests naming a
// thousand addresses, each within its own budget, make this node send no
// more, while an honest lookup's answer (half a KiB) stays within its
// address's share among a thousand others. Past its share an answer
// shrinks to what the pool holds, then stops until it refills; askers time
// out and ask other nodes.
using ExploreAnswerTotal = SharedTotalOf<2048 * 1024, 1000 * 1024>;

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

// The firewall tests that all testers together may start, shared among the
// tester ips: as many at once as may be under way (BuddyList::kMaxTests)
// and 10 a second. Each is a TCP connect to whatever address the forgeable
// datagram shows, so testers at many addresses, each within its own
// budget, could otherwise aim this node's connects at a third party at the
// rate they send. At the cap the tester still hears its address, but no
// connect is tried: its probe times out and it asks another node.
using FirewallTestTotal = SharedTotalOf<256, 10>;

// The call-backs relayed for all askers together, shared among the asker
// ips: 400 at once and 20 a second. Each relay makes a connected buddy
// connect to the forgeable address of the asker; at the cap the asker hears
// nothing and tries elsewhere.
using RelayTotal = SharedTotalOf<400, 20>;

// The buddies accepted from all askers together, shared among the asker
// ips: 50 at once and 5 a second. Each acceptance may push out an entry
// still waiting for its node to connect, so forged requests from many
// addresses could otherwise keep honest nodes out at the rate they come.
// At the cap a request is not answered and the firewalled node asks
// another.
using BuddyAcceptTotal = SharedTotalOf<50, 5>;
