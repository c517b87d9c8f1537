// Peer connections for source tests: each fake Peer is an opaque address
// with a user record, a "pr" tag, a receive speed, a serial and a use count;
// every frame a source sends and every connect it asks for is recorded as a
// line ("parts 0-184320 184320-368640 0-0"), in order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/UserMeta.h"
#include "download/SourcePeers.h"

namespace dltest {

class FakeSourcePeers : public SourcePeers {
 public:
  struct FakePeer {
    UserMeta user;
    uint32_t pr = 0;
    double speed = 0.0;
    uint64_t serial = 0;
    int32_t uses = 0;
    bool listed = true;
    bool closing = false;  // its close is on its way: connect hands it out no more
    bool refusedFrame = false;  // dropped by us for a frame it broke the protocol with
    bool partner = false;
    int fileRequests = 0;  // file requests sent to it
    // Our outgoing connection was made to this address (port 0: incoming).
    uint32_t dialedIP = 0;
    uint16_t dialedPort = 0;
  };

  // A listed Peer of the user at ip:port (user ID ip).
  Peer* add(uint32_t ip, uint16_t port, uint32_t pr = 0, bool verified = false) {
    auto made = std::make_unique<FakePeer>();
    made->user.id = ip;
    made->user.port = port;
    made->user.verified = verified ? 1 : 0;
    made->pr = pr;
    made->serial = ++lastSerial;
    Peer* peer = reinterpret_cast<Peer*>(made.get());
    fakes[peer] = std::move(made);
    return peer;
  }
  FakePeer& of(Peer* peer) { return *fakes.at(peer); }
  // The lines recorded so far; the record is emptied.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

  int connect(UserMeta* user, Peer** out) override {
    lines.push_back("connect");
    if (Peer* there = answerListed ? findPeer(user) : nullptr) {
      *out = there;
      return kListed;
    }
    if (connectAnswer == kListed) *out = connectPeer;
    return connectAnswer;
  }
  Peer* findPeer(UserMeta* user) override {
    for (auto& [peer, fake] : fakes)
      if (fake->listed && !fake->closing && user->equals(&fake->user)) return peer;
    return nullptr;
  }
  int32_t ownConnectionCount() override { return connections; }
  Peer* findPeerBySerial(uint64_t serial) override {
    for (auto& [peer, fake] : fakes)
      if (fake->listed && fake->serial == serial) return peer;
    return nullptr;
  }
  uint64_t serialOf(Peer* peer) override { return of(peer).serial; }
  void addRef(Peer* peer, const char*) override { ++of(peer).uses; }
  void release(Peer* peer) override {
    if (--of(peer).uses < 0) lines.push_back("released without a use");
  }
  UserMeta* userOf(Peer* peer) override { return &of(peer).user; }
  uint32_t prOf(Peer* peer) override { return of(peer).pr; }
  double receiveSpeed(Peer* peer) override { return of(peer).speed; }
  bool refusedFrame(Peer* peer) override { return of(peer).refusedFrame; }
  bool dialedAddress(Peer* peer, uint32_t& ip, uint16_t& port) override {
    if (of(peer).dialedPort == 0) return false;
    ip = of(peer).dialedIP;
    port = of(peer).dialedPort;
    return true;
  }
  void sendFileNameRequest(Peer*, const UniqueID&) override { lines.push_back("name"); }
  bool sendFileRequest(Peer* peer, Download*) override {
    if (!fileRequestSent) return false;
    ++of(peer).fileRequests;
    lines.push_back("fileRequest");
    return true;
  }
  void sendRequestParts(Peer*, Download*, const uint32_t starts[3], const uint32_t ends[3]) override {
    std::string line = "parts";
    for (int i = 0; i < 3; ++i) line += " " + std::to_string(starts[i]) + "-" + std::to_string(ends[i]);
    lines.push_back(line);
  }
  void sendStartUploadRequest(Peer*, const UniqueID&) override { lines.push_back("startUpload"); }
  void sendHashSetRequest(Peer*, const UniqueID&) override { lines.push_back("hashSet"); }
  void sendPartnerRequest(Peer*, const UniqueID&) override { lines.push_back("partner"); }
  void sendCancelTransfer(Peer*) override { lines.push_back("cancel"); }
  // "crumbDone <user ID> <crumb>".
  void sendCrumbDone(Peer* peer, const UniqueID&, uint32_t crumb) override {
    lines.push_back("crumbDone " + std::to_string(of(peer).user.id) + " " + std::to_string(crumb));
  }
  void setPartner(Peer* peer, bool partner) override { of(peer).partner = partner; }

  int connectAnswer = kConnecting;
  // Connect answers kListed with the user's listed Peer when there is one,
  // as the peer pool does; else connectAnswer.
  bool answerListed = false;
  Peer* connectPeer = nullptr;
  int32_t connections = 0;
  // Whether the file is large enough for a file request to go out.
  bool fileRequestSent = true;
  std::vector<std::string> lines;
  std::map<Peer*, std::unique_ptr<FakePeer>> fakes;
  uint64_t lastSerial = 0;
};

}  // namespace dltest
