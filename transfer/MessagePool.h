// Private messages: one conversation (MessageSession) per remote user the
// client talks with, and the pool that keeps them, follows their peers
// through the peer pool's events and decides by "pmAllow" whose texts are
// taken. Texts travel as ICLT_MESSAGE (78); a refused one is answered with
// ICLT_MESSAGE_REFUSED (83) by the Peer that read it.
//
// States of a conversation: 0 connected (it holds its Peer with one use),
// 1 connecting, 3 failed (unreachable, connect failed, or the other side
// refuses our texts), 4 closed (its Peer went away). A conversation holds at
// most one use of one Peer, and only in state 0; leaving state 0 gives it
// back, except when the Peer is being destroyed.
//
// Lock order: the pool's list lock, then a conversation's Peer lock; no
// event is told while a Peer lock is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/meta/UserMeta.h"
#include "overlay/PeerEventHandler.h"

class ClientPool;
class FriendList;
class MessagePool;
class Peer;

class MessageSession {
 public:
  enum State : uint32_t { kConnected = 0, kConnecting = 1, kFailed = 3, kClosed = 4 };

  // A conversation with a copy of user, in state 1; pool tells the events
  // and connects (not owned).
  MessageSession(const UserMeta& user, MessagePool* pool);
  // Leaves its Peer untouched (the pool gives the use back first when the
  // Peer may still be there).
  ~MessageSession() = default;
  MessageSession(const MessageSession&) = delete;
  MessageSession& operator=(const MessageSession&) = delete;

  // Connects the user (keep 0): a listed Peer is held (one use, never a
  // second) and the state becomes 0; a connect under way gives 1, anything
  // else 3. Tells no event. Task thread.
  void startSession();
  // In state 1 only: when the Peer is this user's, holds it, takes its tags
  // (the user hash stays as it was), state 0 and chatSessionChanged; answers
  // whether it was taken. Task thread.
  bool gotCall(Peer* peer);
  // When it is this conversation's Peer: forgets it without touching it (it
  // is being destroyed), state 4 and chatSessionChanged. Any thread.
  void peerGone(Peer* peer);
  // When the record is this conversation's user: state 3, chatMessage "Is
  // not accepting calls." and chatSessionChanged; answers whether it was.
  // Task thread.
  bool refused(UserMeta* user);
  // ICLT_MESSAGE with the text on its Peer: true when sent, false when not
  // connected (state other than 0, or no Peer). Any thread.
  bool sendMessage(const char* text);
  // The connect to ip and port failed: state 3 and chatSessionChanged when
  // it is this user's address (the port as a signed 16-bit value). Task
  // thread.
  bool connectFailed(uint32_t ip, uint16_t port);

  uint32_t state() const { return state_; }
  // The Peer it holds, or null; compare only.
  Peer* peer();
  // The remote user; its tags come from the Peer once connected.
  UserMeta user;

 private:
  // Sets the state; leaving 0 gives back the held Peer's use.
  void setState(uint32_t state);
  // Holds peer (one use) unless it is held already; a different Peer held
  // before is given back.
  void hold(Peer* peer);
  void releasePeer();
  bool belongsTo(const Peer* peer) const;

  friend class MessagePool;

  MessagePool* pool_;
  std::mutex peerLock_;  // guards peer_ while a text goes out or the Peer goes
  Peer* peer_ = nullptr;
  std::atomic<uint32_t> state_{kConnecting};
};

class MessagePool : public PeerEventHandler {
 public:
  // What the front end is told; both may be empty (nothing is told). The
  // conversation is borrowed for the call: a front end keeps no pointer to
  // it, since conversations without a Peer may be deleted to make room.
  struct Events {
    std::function<void(MessageSession* session, const char* text)> chatMessage;
    std::function<void(MessageSession* session)> chatSessionChanged;
  };

  // At most this many conversations are kept. Past it a new one replaces the
  // oldest without a Peer; when every one has its Peer, none is made (the
  // text is refused, the start ignored).
  static constexpr size_t kMaxSessions = 64;

  MessagePool() = default;
  // Deletes the conversations without touching their Peers (at exit they
  // may be gone with the socket pool).
  ~MessagePool();
  MessagePool(const MessagePool&) = delete;
  MessagePool& operator=(const MessagePool&) = delete;

  // The peer pool conversations connect through and the friend list
  // "pmAllow" 1 asks (the program's unless set; not owned). Before use.
  void setPeers(ClientPool* peers) { peers_ = peers; }
  void setFriends(FriendList* friends) { friends_ = friends; }
  void setEvents(Events events) { events_ = std::move(events); }
  // The bound on conversations (kMaxSessions unless a test lowers it).
  void setMaxSessions(size_t bound) { maxSessions_ = bound; }
  ClientPool& peers();

  // The user's conversation (findSession), else a new one for a copy of the
  // record; either way startSession runs on it. Null for a null record, or
  // when the list is full of conversations that hold their Peers. Task
  // thread.
  MessageSession* getSession(UserMeta* user);
  // The first conversation with the record's user hash; else the first with
  // the record's ID and port (16-bit compare) that knows no hash, or any
  // such one for a record without a hash. Null when none. Any thread.
  MessageSession* findSession(UserMeta* user);
  // A received text, by "pmAllow": 2 only from a user with a conversation,
  // 1 also from a friend, any other value from everyone. Taken: the
  // conversation is (re)started and told chatMessage; true. False: refused,
  // nothing changes here (the caller answers ICLT_MESSAGE_REFUSED). Task
  // thread.
  bool gotMessage(UserMeta* user, const char* text);
  // The user refuses our texts: every conversation of that user fails. Task
  // thread.
  void notAccepting(UserMeta* user);
  // The one operation nothing in the program calls: as connectFailed, for a
  // user reached through the buddy IP under the ID.
  void connectFailedByBuddy(uint32_t buddyIP, uint32_t id);

  // PeerEventHandler.
  void peerDeleted(Peer* peer) override;
  void connectFailed(uint32_t ip, uint16_t port) override;
  void newPeer(Peer* peer) override;

  // Deletes every conversation, giving back the uses they hold. Task thread
  // (tests start clean with it).
  void clear();
  size_t sessionCount();

  // Tell the front end; for the conversations.
  void tellMessage(MessageSession* session, const char* text);
  void tellChanged(MessageSession* session);

 private:
  MessageSession* findLocked(const UserMeta& user);
  // Room for one more conversation: true when below the bound or when the
  // oldest conversation without a Peer was deleted.
  bool makeRoomLocked();
  template <typename Call>
  void forEach(Call call);

  std::recursive_mutex listLock_;
  std::vector<std::unique_ptr<MessageSession>> sessions_;  // in creation order
  ClientPool* peers_ = nullptr;
  FriendList* friends_ = nullptr;
  Events events_;
  size_t maxSessions_ = kMaxSessions;
};

// The one chat pool of the program.
extern MessagePool messagePool;
