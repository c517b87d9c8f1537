// The overlay's facade and the owner of its long-lived objects: the request
// and reply servers, bootstrapping, the black list and the endpoint, the
// routing tree, the lookups, the index, the publisher of the own entries,
// the contact refresher, the firewall test, the buddy list, the call-back
// asker and the hourly statistics.
// The core, the download and transfer sides and the front end reach it as a
// NetworkGateway (networkGateway); the overlay's own objects through
// flockGateway.
//
// Threads: start runs on the main thread while the task thread already
// runs; stop after the task thread has ended. Everything else (tasks,
// datagram handlers, messages, console commands) runs on the task thread,
// except command-line arguments, which the main thread runs, and
// publishService/unpublishService, which the download completion thread
// reaches too (the publisher locks its own lists). No other lock guards the
// members.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/net/NetworkGateway.h"
#include "core/net/TaskThread.h"
#include "i4min/string/string.h"
#include "overlay/BlackUDPAnnex.h"
#include "overlay/Booter.h"
#include "overlay/BuddyList.h"
#include "overlay/CallAsker.h"
#include "overlay/ContactRefresher.h"
#include "overlay/Explorer.h"
#include "overlay/FirewallTask.h"
#include "overlay/FlockServer.h"
#include "overlay/NodeList.h"
#include "overlay/Requester.h"
#include "overlay/ServiceDirectory.h"
#include "overlay/ServicePublisher.h"
#include "overlay/StatLogger.h"

class ContactList;
class FileList;
class FileMeta;
class FilterMaster;
class FlockReplyServer;
class UserMeta;
class MessageQ;
class SocketPool;

class FlockGateway : public NetworkGateway, public PublishCallback {
 public:
  // Firewall status as NetworkGateway answers it.
  static constexpr uint8_t kOpen = 0;
  static constexpr uint8_t kFirewalled = 1;
  static constexpr uint8_t kUndecided = 2;
  // What the start passes to openSocket: the wait limit for a proxy and the
  // datagram marker.
  static constexpr int kSocketWaitMs = 2000;
  static constexpr uint8_t kMarker = 0xE3;
  static constexpr uint32_t kBucketSize = 20;
  // The nodes an index search asks when the caller names no number.
  static constexpr int32_t kSearchNodes = 2;
  // The peer door's port when the settings hold none.
  static constexpr int32_t kDefaultDoorPort = 4662;

  // What the gateway uses of the core. Each may be missing: without a task
  // thread nothing is scheduled (a test runs the tasks itself), without a
  // queue no message is registered, and without a socket pool no socket is
  // opened (reported as a socket that could not be made).
  struct Host {
    TaskThread* taskThread = nullptr;
    MessageQ* messages = nullptr;
    std::function<SocketPool*()> socketPool;
    // The shared files, whose names give a published location its
    // keywords (empty or null: no file is shared).
    std::function<FileList*()> sharedFiles;
    // Hands a source found for a file hash to the download of that file
    // (the record is borrowed for the call; empty: sources are dropped).
    std::function<void(const UniqueID& fileHash, UserMeta* source)> addSource;
    // The word filter that search results pass (null: none is dropped).
    FilterMaster* filter = nullptr;
    // The pool of peer connections (null: no peer is reached, none is
    // heard of).
    PeerSide* peers = nullptr;
    // The transfer side's horde partner manager, added to the task thread
    // after the overlay's tasks (null: none).
    TimeSliceTask* hordeTask = nullptr;
  };

  explicit FlockGateway(Host host);
  // Deletes the routing tree and the reply server when stop did not.
  ~FlockGateway() override;
  FlockGateway(const FlockGateway&) = delete;
  FlockGateway& operator=(const FlockGateway&) = delete;

  // The own node from the settings, a new routing tree and reply server,
  // the socket, the tasks, the message handler, then bootstrapping from the
  // contact file. Main thread, once the settings are loaded and the task
  // thread runs.
  void start() override;
  // Saves the contact file, deletes the routing tree and the reply server,
  // and stores the UDP port in the settings. The tasks stay scheduled and
  // the socket stays in the pool. Main thread, after the task thread ended.
  void stop() override;
  // The firewall test's status: 0 open, 1 firewalled, 2 undecided. Any
  // thread.
  uint8_t getFirewallStatus() override { return firewall_.status(); }
  // Decides the firewall test (0 reachable: a tester's connection came in;
  // 1 firewalled). Task thread.
  void setFirewallStatus(uint8_t status) override { firewall_.setResult(status); }
  // Tests the firewall again for a peer's address notice, at most once per
  // FirewallTask::kPeerRetestGapMs. Task thread.
  void retestFirewall() override { firewall_.retestForPeer(); }
  // Asks the firewalled user's buddy for a call-back, or searches for one;
  // false only for a null record. Task thread.
  bool requestCallback(UserMeta* user) override { return callAsker_.askSource(user); }
  // Publishes the shared file's location once the firewall status allows;
  // a null file is ignored. Any thread.
  void publishLocation(FileMeta* file) override;
  // Tests the firewall again and hands every shared file's location to the
  // test. Task thread.
  void republishLocations() override;
  // The buddy connection's address and the buddy's UDP port; 0 without one.
  uint32_t getBuddyIP() override { return firewall_.buddyIp(); }
  uint16_t getBuddyPort() override { return firewall_.buddyPort(); }
  // The own TCP door port: "doorPort", kDefaultDoorPort without it.
  static uint16_t doorPort();
  // The own node's ip (0 until an address is known).
  uint32_t getOwnIP() override;
  // A new FlockDownloadSources searching through this gateway, owned by
  // the caller; the gateway must outlive its use.
  DownloadSources* createDownloadSources() override;

  // (Re)creates the endpoint on the own port: the old one leaves the socket
  // pool, the new one joins it, and every receiver attaches to it. When no
  // endpoint can be made, reports "ERROR: Couldn't create UDP socket.\n" and
  // "Please check your proxy settings.\n" and the overlay runs without one.
  void openSocket(int waitMs, uint8_t marker);
  // Recomputes the own location text ("bcp://<ip>:<door port>", or for a
  // firewalled node "bcp://<id>:<buddy ip>:<buddy port>"); a changed text
  // goes into every own entry that carries a location.
  void updateLink();
  // The same, for the start-up message.
  void refreshLink() { updateLink(); }
  // For the shut-down message: nothing to do.
  void stopLink() {}
  // Greets the 20 nodes closest to the own ID (a hello requester, started
  // at once). Answers true.
  bool helloRound();
  // Publishes a copy of service as an own index entry, again each period
  // (weight x 5 hours); prepend puts it ahead of the waiting entries.
  // callback (may be null, must outlive the publication) is told of the
  // first publication's acknowledgements. Answers true. Any thread.
  bool publishService(const Service& service, bool prepend, float weight, PublishCallback* callback);
  // Stops publishing the own entry with service's ServiceID and DescID.
  // Any thread.
  void unpublishService(const Service& service);
  // PublishCallback of the own location entries: at the first
  // acknowledgement of a shared file's location, records the acknowledging
  // node's count as the file's Availability and publishes up to 6 keywords
  // of its name, unless the file is widely shared already: then, at random
  // (more often the larger others), it reports "Not publishing desc: %s (%d
  // others)\n" instead. Later acknowledgements (index above 0) and files no
  // longer shared change nothing. Task thread.
  void published(Service* service, int32_t others, int32_t index) override;
  // An index search at the wanted nodes (2 when 0) closest to the search's
  // hash, started at once. The search takes a reference to search and drops
  // it when it ends, so a search nobody else holds goes with it (possibly
  // before this returns): the caller touches it afterwards only under a
  // reference of its own. callback must outlive the search. Answers true.
  bool search(ServiceSearch* search, ResultCallback* callback, int32_t wanted);
  // The same search at node alone (copied), without a lookup.
  bool searchAt(const Node& node, ServiceSearch* search, ResultCallback* callback);
  // Boots again, with the node at the dotted address text and port added to
  // the boot list.
  void bootFrom(const char* ipText, uint16_t port);
  // Sends a stamped ping (INODE_STAMPED_PING) or pong (INODE_STAMPED_PONG)
  // with the own node to the dotted address text and port. Without an
  // endpoint nothing is sent.
  void sendStamped(const char* ipText, uint16_t port, uint8_t type);

  // The network's users: the tree's size estimate x 3.5 (0 without a tree).
  uint64_t estimateUsers();
  // The index entries in the network: the size estimate x the entries held
  // here / 10, at most 4,294,967,295.
  uint32_t estimateIndexSize();
  // The two formulas on their own.
  static uint64_t usersFor(uint32_t networkSize);
  static uint32_t indexSizeFor(uint32_t networkSize, uint32_t entriesHere);
  // An estimate as a 32-bit figure: 4,294,967,295 for anything larger.
  static uint32_t saturate(uint64_t value) { return ContactRefresher::saturate(value); }

  // The parts, for the console and the other overlay objects. contacts()
  // and replyServer() are null outside start ... stop; socket() is null
  // when no endpoint could be made.
  ContactList* contacts() { return contacts_; }
  FlockReplyServer* replyServer() { return replies_; }
  BlackUDPAnnex* socket() { return socket_; }
  ServiceDirectory& directory() { return directory_; }
  ServicePublisher& publisher() { return publisher_; }
  ContactRefresher& refresher() { return refresher_; }
  Booter& booter() { return booter_; }
  FlockServer& server() { return server_; }
  NodeList& blackList() { return blackList_; }
  ExplorerList& lookups() { return lookups_; }
  FirewallTask& firewall() { return firewall_; }
  BuddyList& buddies() { return buddies_; }
  CallAsker& callAsker() { return callAsker_; }
  const Host& host() const { return host_; }
  // What a requester made now uses of this node.
  RequesterParts requesterParts();
  StatLogger& statLogger() { return statLogger_; }
  const i4_str& ownLink() const { return ownLink_; }
  // The value the master-mode "delay" stores; nothing reads it.
  int32_t delay() const { return delay_; }
  void setDelay(int32_t ms) { delay_ = ms; }

 private:
  void wireParts();
  void wireFirewall();
  void setPartsOfStart();
  void setLookupParts();
  void schedule();
  // Calls use with the shared file of the hash, under the shared list's
  // lock; false when no file with it is shared.
  bool withSharedFile(const UniqueID& hash, const std::function<void(FileMeta&)>& use);
  void publishKeywords(const FileMeta& description, const std::string& name);

  Host host_;
  // Members in the order the overlay builds them; they go in reverse.
  StatLogger statLogger_;
  CallAsker callAsker_;
  FlockServer server_;
  ServiceCleaner cleaner_;
  Booter booter_;
  BuddyList buddies_;
  NodeList blackList_;
  i4_str ownLink_;
  // Owned by the socket pool once added.
  BlackUDPAnnex* socket_ = nullptr;
  ContactList* contacts_ = nullptr;
  ExplorerList lookups_;
  ServiceDirectory directory_;
  FirewallTask firewall_;
  ServicePublisher publisher_;
  ContactRefresher refresher_;
  FlockReplyServer* replies_ = nullptr;
  int32_t delay_ = 0;
};

// The one gateway; null outside the application main's run.
extern FlockGateway* flockGateway;
