// Bootstrapping and the contact file.
//
// A node with an empty routing tree enters the overlay by asking the nodes
// of its boot list (INODE_BOOT), three at once and three more every 6,000 ms,
// and offering the nodes each answer carries (INODE_BOOT_NODES) to the tree,
// until the estimated network size exceeds 4 (success) or a step finds no
// node left (failure). Only answers from boot-list addresses count.
//
// The boot list is the contact file "contact.dat" as loaded at start: the
// nodes that survive a restart, at most 500, the most reliable (fewest
// failures) first, its layout the node list's file form (overlay/NodeList.h).
// While not booting the same task saves it every hour, merged with the
// routing tree; the overlay saves it once more when it stops.
//
// Task thread, except start (the thread that starts the overlay, before the
// task runs) and the last save (the stopping thread, after the task thread
// has ended). No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/net/TaskThread.h"
#include "core/net/UDPAnnex.h"
#include "overlay/NodeList.h"

class ContactList;
class ContactRefresher;
struct BootNodesPayload;

class Booter : public UDPMessageHandler, public TimeSliceTask {
 public:
  // The contact file holds at most this many nodes.
  static constexpr uint32_t kMaxContacts = 500;
  // Boot-list nodes asked at each step.
  static constexpr uint32_t kPerStep = 3;
  static constexpr int32_t kStepMs = 6000;
  static constexpr int32_t kSaveMs = 3600000;
  // A boot succeeds once the estimated network size exceeds this.
  static constexpr uint32_t kEnoughNodes = 4;

  // The order of the contact file: a (a Node*) before b when a is not null
  // and b is null or has more failures.
  static bool lessFailures(void* a, void* b);
  // Sorts list fewest failures first, cuts it to kMaxContacts and saves it
  // to path as a whole. Answers false (reported by the list) when the file
  // could not be written; the previous file then stays. Task thread, or the
  // stopping thread once the task thread has ended.
  static bool writeContactFile(NodeList& list, const char* path);

  // No endpoint, an empty boot list, idle.
  Booter() = default;
  ~Booter() override = default;
  Booter(const Booter&) = delete;
  Booter& operator=(const Booter&) = delete;

  // Keeps the endpoint (not owned; null: none, every boot request then
  // reports "ERROR: UDP port not open.\n") and registers for INODE_BOOT_NODES.
  void attach(UDPDynamicAnnex* endpoint);
  // The parts it works with, none owned; each may be null and may be
  // replaced on the task thread.
  void setContactList(ContactList* contacts) { contacts_ = contacts; }
  void setRefresher(ContactRefresher* refresher) { refresher_ = refresher; }
  // The own node, read at every boot request.
  void setOwnNode(const Node* own) { own_ = own; }
  // The contact file's full path.
  void setContactPath(const char* path) { contactPath_ = path ? path : ""; }
  // Told the result of every boot (the front end's boot report).
  void setFinishedListener(std::function<void(bool success)> listener) { finished_ = std::move(listener); }

  // Loads the boot list from the contact file ("Error loading contact
  // list\n" when it is damaged; a missing file loads nothing) and orders
  // it. Before the endpoint is attached: its answers read the list.
  void load();
  // Adds this task to thread, whose first pass begins the boot; without a
  // thread (the caller schedules the task) the boot begins at once.
  void start(TaskThread* thread);
  // Boots from the start of the boot list.
  void begin();
  // Asks the next three boot-list nodes, or ends the boot as failed when
  // there are none.
  void pingNext();
  // INODE_BOOT with the own node to ip and port (no reply is awaited).
  void sendBoot(uint32_t ip, uint16_t port);
  // An answer from a boot-list address: its node's count goes to 0 and the
  // nodes it carries are offered to the tree. Answers from other addresses,
  // and answers that do not read whole, are ignored.
  void handleMessage(UDPMessageInfo& message) override;
  // Offers the answer's nodes and ends the boot as succeeded once the
  // estimated size exceeds kEnoughNodes (also after the boot has ended).
  void readNodes(const BootNodesPayload& answer);
  void finish(bool success);
  // Puts ip and port at the head of the boot list (adding them unless there
  // already) and boots again from there: the named node is asked at once,
  // the rest of the list follows step by step.
  void bootFrom(uint32_t ip, uint16_t port);
  // Boot steps while booting, the hourly save while not; answers false.
  bool doTask(int32_t elapsedMs) override;

  // Merges the tree's contacts into the boot list (by ID, taking their
  // fields; new ones in front), then sorts, cuts and writes the contact
  // file. Reports "Error saving contact list\n" and answers false when it
  // could not be written. contacts may be null (the boot list alone).
  bool saveContacts(ContactList* contacts);

  NodeList& bootList() { return bootList_; }
  bool booting() const { return booting_; }
  bool succeeded() const { return succeeded_; }

 private:
  UDPDynamicAnnex* endpoint_ = nullptr;
  ContactList* contacts_ = nullptr;
  ContactRefresher* refresher_ = nullptr;
  const Node* own_ = nullptr;
  std::string contactPath_;
  std::function<void(bool)> finished_;
  NodeList bootList_;
  uint32_t next_ = 0;
  int32_t timer_ = 0;
  bool booting_ = false;
  // Set before the task is added, read by its first pass.
  bool beginPending_ = false;
  bool succeeded_ = false;
};
