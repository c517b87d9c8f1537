// The source states once a peer has opened an upload slot for us, and the
// horde partner states. FSS_Transfering keeps up to three block requests
// outstanding at the peer, retires each when its bytes have arrived and asks
// for the next, and takes blocks over from clearly slower sources when
// nothing else is left. FSS_AskingPartner asks a peer to become a partner,
// FSS_TransferingAskingPartner does so during a transfer, FSS_Partner is a
// partner we download from: it counts tenfold in the crumb weights and never
// idles out. The partner manager decides whom to ask and keep.
//
// Requests survive the changes among the three transferring states (their
// enter asks for more instead of giving them back). While a transferring
// state exists, the pool's count of transferring sources is one higher.
//
// Task thread, inside the download's operations (its lock held).
#pragma once

#include <cstdint>

#include "download/FileSourceState.h"

class FSS_Transfering : public PeerInterestedFSS {
 public:
  // The largest block asked of a peer whose hello stamp did not verify.
  static constexpr uint32_t kBlockSize = 184320;
  // Without a block for longer than this the source starts over.
  static constexpr int32_t kIdleMs = 360000;

  explicit FSS_Transfering(FileSource* source, int32_t idle = 0, int32_t code = FSS_TRANSFERING);
  ~FSS_Transfering() override;

  // The connection's receive average; 0.0 without one.
  double getSpeed() override;
  // While a request waits for its bytes on the connection.
  bool busy() override;
  // Keeps the requests and asks for more.
  void enter() override;
  // Fills each free slot with a block of the bookkeeping, else one taken
  // from a slower source; sends the three slots when one was filled; with
  // nothing left and nothing outstanding: noNeededParts.
  void requestBlocks() override;
  // Slot i takes a block over from a source transferring at less than
  // 1/1.5 of this one's speed, in crumbs this peer has; true when filled.
  bool stealBlock(int32_t slot);
  // From the own connection: the first request is retired once all of its
  // bytes arrived (whether its crumb then passed its check or not), and more
  // are asked for.
  void gotBlock(Peer* peer) override;
  void gotStatus() override { requestBlocks(); }
  bool openSlot() override;
  void noNeededParts() override;
  bool slotClosed(Peer* peer) override;
  bool noFile(Peer* peer) override;
  void pause() override;
  void cancel() override;
  void shutdown() override { cancel(); }
  bool connectFailed(uint32_t, uint16_t) override { return false; }
  // The connection closed under a transfer (the uploader may have dropped
  // it to make room): the source asks again at its next turn instead of
  // waiting out the gone time; a peer that is really away then fails to
  // connect and is gone as usual. One we dropped for a frame that broke
  // the protocol is gone at once.
  void peerGone() override;
  bool tick(int32_t elapsedMs) override;
  int32_t askPartner() override;

  int32_t idle() const { return idle_; }

 protected:
  // The block size for this peer (0: whole crumb ranges for a verified one).
  uint32_t blockSize() const;
  // Slot i from the bookkeeping; true when it was filled.
  bool nextBlock(int32_t slot);
  // Without a status: the file request goes out (the state waits for the
  // status when it did), else the peer is taken to have every crumb and
  // blocks are asked for.
  void askStatusOrRequest();
  int32_t idle_;
};

class FSS_TransferingAskingPartner : public FSS_Transfering {
 public:
  // How long a partner question waits for its answer.
  static constexpr int32_t kAskMs = 60000;
  FSS_TransferingAskingPartner(FileSource* source, int32_t idle);
  ~FSS_TransferingAskingPartner() override;
  int32_t getWeight() override { return 1; }
  bool tick(int32_t elapsedMs) override;
  bool becomePartner(Peer* peer, bool force) override;
  void dropPartner() override;
  bool slotClosed(Peer* peer) override;
  void noNeededParts() override;
  void pause() override;
  void peerGone() override;
  int32_t askPartner() override { return 0; }
  double partnerScore(bool) override { return -1.0; }

 private:
  bool registered_ = true;
  int32_t askTimer_ = 0;
};

class FSS_Partner : public FSS_Transfering {
 public:
  // The crumb weight of a partner.
  static constexpr int32_t kWeight = 10;
  // Back-off after the manager drops a partner.
  static constexpr int32_t kDropBackoffMs = 600000;
  explicit FSS_Partner(FileSource* source);
  ~FSS_Partner() override;
  int32_t getWeight() override { return kWeight; }
  void enter() override;
  // No idle time-out; a stale status is asked again while nothing is
  // outstanding.
  bool tick(int32_t elapsedMs) override;
  void gotStatus() override;
  void noNeededParts() override;
  bool noFile(Peer*) override { return false; }
  bool connectFailed(uint32_t, uint16_t) override { return false; }
  void dropPartner() override;
  bool becomePartner(Peer* peer, bool force) override;
  void pause() override;
  void peerGone() override;
  int32_t askPartner() override { return 0; }
  double partnerScore(bool) override { return -1.0; }

 private:
  bool registered_ = true;
  // Ms since the status was last asked for; -1 while none is awaited.
  int32_t statusAsked_ = -1;
};

class FSS_AskingPartner : public PeerInterestedFSS {
 public:
  static constexpr int32_t kAskMs = 60000;
  // Without a connection the question waits this long for one.
  static constexpr int32_t kConnectMs = 240000;
  explicit FSS_AskingPartner(FileSource* source);
  ~FSS_AskingPartner() override;
  bool tick(int32_t elapsedMs) override;
  // While the connection it asks on is being made.
  bool busy() override { return !peer(); }
  void newPeer(Peer* peer) override;
  bool openSlot() override;
  bool becomePartner(Peer* peer, bool force) override;
  void dropPartner() override;
  void peerGone() override;
  void pause() override;
  bool connectRejected(uint32_t ip, uint16_t port) override;
  void noNeededParts() override {}
  int32_t askPartner() override { return 0; }
  double partnerScore(bool) override { return -1.0; }

 private:
  bool registered_ = true;
  int32_t askTimer_ = 0;
};
