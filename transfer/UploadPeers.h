// What the upload side uses of the rest of the program: the peer pool and
// the peers' connections, the shared and known files, the downloads, the
// clock. ProgramUploadPeers binds the program's own objects; tests give a
// fake pool so slots and queues run in virtual time. Task thread unless
// said otherwise.
#pragma once

#include <cstdint>
#include <functional>

#include "core/util/UniqueID.h"
#include "i4min/string/string.h"

class Download;
class Packet;
class Peer;
class UserMeta;
class SocketPool;
class i4_file;

// A shared file as the uploads see it.
struct SharedFileInfo {
  i4_str name;
  i4_str path;           // empty for the record of a download in progress
  int32_t priority = 0;  // the Priority tag, 0 when absent
};

class UploadPeers {
 public:
  virtual ~UploadPeers() = default;

  // ClientPool::connect's answer; out is set for an existing connection.
  virtual int connect(UserMeta* user, Peer** out) = 0;
  // The listed connection of the user, or null.
  virtual Peer* findPeer(UserMeta* user) = 0;
  virtual void addRef(Peer* peer, const char* reason) = 0;
  virtual void release(Peer* peer) = 0;
  virtual void sendSlotOpen(Peer* peer) = 0;
  virtual void sendSlotClosed(Peer* peer) = 0;
  virtual void sendQueueRank(Peer* peer, uint32_t rank) = 0;
  virtual void sendFileNotFound(Peer* peer, const UniqueID& hash) = 0;
  virtual void sendCrumbDone(Peer* peer, const UniqueID& hash, uint32_t crumb) = 0;
  // Queues an owned data packet on the peer and marks the peer busy.
  virtual void queueData(Peer* peer, Packet* packet) = 0;
  // Bytes of the peer's connection that the other side took
  // (Peer::bytesTaken); it grows only while the peer reads.
  virtual uint64_t bytesTaken(Peer* peer) = 0;
  virtual bool isPartnerPeer(Peer* peer) = 0;
  // The peer's connection went: a horde partner it served stops (nothing by
  // default).
  virtual void dropPartnerPeer(Peer* peer) { (void)peer; }
  // The socket pool's send rate, bytes per ms.
  virtual double sendRate() = 0;

  // The shared record of the hash copied into out; false when not shared.
  virtual bool sharedFile(const UniqueID& hash, SharedFileInfo& out) = 0;
  // Whether the hash is among the known (ever hashed) files.
  virtual bool knownFile(const UniqueID& hash) = 0;
  // Whether path lies in a directory that is shared now.
  virtual bool inSharedDirectory(const char* path) = 0;
  // The hashing thread finished its last pass over the shared directories.
  virtual bool hashingDone() = 0;
  // Opens path for reading as it stands (no name mapping); null on failure,
  // with noDescriptor set when the failure was the lack of a descriptor
  // (the process's or the system's), not the file.
  virtual i4_file* openForUpload(const char* path, bool& noDescriptor) = 0;
  // The download of the hash with a reference the caller gives back with
  // releaseDownload, or null.
  virtual Download* findDownload(const UniqueID& hash) = 0;
  virtual void releaseDownload(Download* download) = 0;
  // The requester becomes a source of our download of that file, if any.
  virtual void addSourceTo(const UniqueID& hash, Peer* peer) = 0;
  // Credits bytes to the file's "# Sent".
  virtual void addSent(const UniqueID& hash, uint32_t bytes) = 0;
  // Seconds since 1970 (sign-extended 32-bit clock) and ms since start.
  virtual int64_t nowSeconds() = 0;
  virtual uint64_t uptimeMs() = 0;
};

// The program's objects. Any thread may build it.
class ProgramUploadPeers : public UploadPeers {
 public:
  int connect(UserMeta* user, Peer** out) override;
  Peer* findPeer(UserMeta* user) override;
  void addRef(Peer* peer, const char* reason) override;
  void release(Peer* peer) override;
  void sendSlotOpen(Peer* peer) override;
  void sendSlotClosed(Peer* peer) override;
  void sendQueueRank(Peer* peer, uint32_t rank) override;
  void sendFileNotFound(Peer* peer, const UniqueID& hash) override;
  void sendCrumbDone(Peer* peer, const UniqueID& hash, uint32_t crumb) override;
  void queueData(Peer* peer, Packet* packet) override;
  uint64_t bytesTaken(Peer* peer) override;
  bool isPartnerPeer(Peer* peer) override;
  void dropPartnerPeer(Peer* peer) override;
  double sendRate() override;
  bool sharedFile(const UniqueID& hash, SharedFileInfo& out) override;
  bool knownFile(const UniqueID& hash) override;
  bool inSharedDirectory(const char* path) override;
  bool hashingDone() override;
  i4_file* openForUpload(const char* path, bool& noDescriptor) override;
  Download* findDownload(const UniqueID& hash) override;
  void releaseDownload(Download* download) override;
  void addSourceTo(const UniqueID& hash, Peer* peer) override;
  void addSent(const UniqueID& hash, uint32_t bytes) override;
  int64_t nowSeconds() override;
  uint64_t uptimeMs() override;

  // The socket pool whose send rate the tuner reads (unset: 0).
  std::function<SocketPool*()> socketPool;
};
