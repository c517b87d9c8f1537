// A transfer gateway of the test's own: its own queue (with the transfer
// handler registered), peer pool, download pool, friend list and socket
// pool, a network that records what is published, shared directories kept
// as plain lists, and the settings and the door port in a scratch base
// directory. The process's settings record, transfer settings and base
// directory are put back at the end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/meta/Meta.h"
#include "core/net/MessageQ.h"
#include "core/net/NetworkGateway.h"
#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/settings/CoreOptions.h"
#include "download/DLPool.h"
#include "download/TransferSettings.h"
#include "tests/support/test_support.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/PeerDoor.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferHandler.h"

namespace gatewaytest {

class RecordingNetwork : public NetworkGateway {
 public:
  void start() override {}
  void stop() override {}
  DownloadSources* createDownloadSources() override { return nullptr; }
  uint8_t getFirewallStatus() override { return 0; }
  void publishLocation(FileMeta* file) override { published.emplace_back(*file); }
  void republishLocations() override { ++republished; }

  std::vector<FileMeta> published;
  int republished = 0;
};

// The shared directories as named lists of records (not owned).
struct PlainShares {
  std::map<std::string, std::vector<FileMeta*>> lists;
  std::vector<std::vector<std::string>> passes;  // every hashing pass asked
  std::vector<std::string> directories;
  int cleared = 0;

  // The names of the lists holding the record.
  std::vector<std::string> holding(FileMeta* record) const {
    std::vector<std::string> names;
    for (const auto& [name, records] : lists)
      if (std::find(records.begin(), records.end(), record) != records.end()) names.push_back(name);
    return names;
  }

  TransferGateway::Sharing hooks() {
    TransferGateway::Sharing s;
    s.addFile = [this](const char* dir, FileMeta* record) { lists[dir].push_back(record); };
    s.removeFile = [this](FileMeta* record) {
      for (auto& [name, records] : lists) records.erase(std::remove(records.begin(), records.end(), record), records.end());
    };
    s.clearFiles = [this] {
      ++cleared;
      for (auto& [name, records] : lists) records.clear();
    };
    s.forEachDirectory = [this](std::vector<i4_str>& out) {
      for (const std::string& d : directories) out.emplace_back(d.c_str());
    };
    s.hashDirectories = [this](std::vector<i4_str> paths) {
      std::vector<std::string> pass;
      for (const i4_str& p : paths) pass.push_back(p.c_str());
      passes.push_back(pass);
    };
    return s;
  }
};

class GatewayFixture : public ::testing::Test {
 protected:
  GatewayFixture() : keptSettings_(coreOptions.settings()), keptBase_(coreOptions.baseDir) {}

  void SetUp() override {
    if (!protocolHolder.get()) protocolHolder.install(nullptr);
    sockets = std::make_unique<STSocketPool>();
    kept_.baseDir = scratch.path().c_str();
    TransferSettings::save(kept_);
    keptOwnPort_ = coreOptions.ownPort();
    coreOptions.baseDir = scratch.path().c_str();
    coreOptions.setInt("doorPort", testsupport::freeTcpPort());
    TransferSettings::load();
    TransferGateway::Host host;
    host.messages = &queue;
    host.clients = &clients;
    host.downloads = &downloads;
    host.friends = &friends;
    host.handler = &handler;
    host.socketPool = [this] { return sockets.get(); };
    host.network = [this] { return &network; };
    gateway.setHost(std::move(host));
    gateway.setSharing(shares.hooks());
    gateway.setTransferUI({[this] { ++cantListen; }, [this](FileMeta* r) { changed.push_back(r); },
                           [this](FileMeta* r) { removed.push_back(r->fileHash); }});
    handler.registerMessages(queue);
  }

  void TearDown() override {
    drain();
    TransferSettings::setDoorHook(nullptr);
    TransferSettings::load(kept_);
    coreOptions.settings().copyFrom(&keptSettings_);
    coreOptions.baseDir = keptBase_;
    coreOptions.setOwnPort(keptOwnPort_);
  }

  // Runs every message queued on the gateway's queue.
  void drain() {
    while (queue.size() > 0) queue.doTask(0);
  }

  // A record of a file of size bytes with the hash seed in every byte.
  static FileMeta* record(const char* name, uint32_t size, uint8_t seed, const std::string& path = "") {
    auto* r = new FileMeta();
    r->setName(name);
    r->setFileSize(size);
    for (int i = 0; i < 16; ++i) r->fileHash.data[i] = seed;
    r->setPath(path.c_str());
    return r;
  }
  static UniqueID hashOf(uint8_t seed) {
    UniqueID id;
    for (int i = 0; i < 16; ++i) id.data[i] = seed;
    return id;
  }

  testsupport::ScratchDir scratch;
  MessageQ queue;
  ClientPool clients;
  DLPool downloads;
  FriendList friends;
  RecordingNetwork network;
  PlainShares shares;
  std::unique_ptr<STSocketPool> sockets;
  TransferGateway gateway;
  TransferHandler handler{&clients, &downloads, &gateway};
  int cantListen = 0;
  std::vector<FileMeta*> changed;
  std::vector<UniqueID> removed;

 private:
  Meta keptSettings_;
  i4_str keptBase_;
  CoreOptions kept_;
  uint16_t keptOwnPort_ = 0;
};

}  // namespace gatewaytest
