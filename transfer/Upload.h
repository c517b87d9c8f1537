// One downloader's stream of data packets from one file.
//
// Data packet (ICLT_SENDING_PART), all integers little-endian:
//
//   frame   = 0xE3 length(u32 = dataLength + 25) payload
//   payload = 0x46 fileHash(16) start(u32) end(u32) data[end - start]
//
// An Upload is made and ended by its UploadSlot; UploadPackets still queued
// on the connection hold references of their own, so the object goes with
// the last of them. PartUpload reads a file that is still downloading.
// Everything runs on the task thread; the lock guards only the peer
// pointer, which the user interface reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/meta/UserMeta.h"
#include "core/net/Packet.h"
#include "core/util/RefCounter.h"
#include "core/util/UniqueID.h"
#include "i4min/string/string.h"
#include "i4min/threads/linux/linux_threads.h"

class PartialFile;
class Download;
class Peer;
class UploadPeers;
class UploadSlot;
class i4_file;

class Upload : public RefCounter {
 public:
  // The score before Upload::score first computes it.
  static constexpr int32_t kScoreUnset = -30001;
  // A horde partner's score.
  static constexpr int32_t kPartnerScore = 30000;
  static constexpr uint32_t kPartSize = 9728000;
  static constexpr int32_t kFirstPacket = 512;
  // The most data one packet carries: the largest range a downloader here
  // asks at once (one crumb), so a fast reader never makes us allocate more.
  static constexpr int32_t kMaxPacket = 486400;
  static constexpr int32_t kSampleMs = 2000;

  // file is owned from now on (null for a PartUpload until it switches);
  // one use of the peer is taken. peers and owner are not owned.
  Upload(i4_file* file, Peer* peer, const char* name, UploadSlot* owner, UploadPeers* peers,
         const char* reason = "Upload");
  // Logs the end, credits the bytes sent to the file, gives the peer back.
  ~Upload() override;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Reads the next length bytes at the position into buffer; false (after a
  // debug line) when they cannot all be read.
  virtual bool fillBuffer(uint8_t* buffer, uint32_t length);
  // Whether the source can be read now.
  virtual bool isReady() { return true; }

  // A new range request of the same peer for the same file.
  void setRanges(const uint32_t starts[3], const uint32_t ends[3]);
  // Queues one packet; false when nothing was sent (the upload may then
  // have been ended by its slot).
  bool sendNext();
  // Holds or releases; a release of an upload that is not ready keeps it held.
  void setHold(bool hold);
  // From the slot's tick: speed samples and the packet size.
  void updateSpeed(int32_t elapsedMs);
  // The queue score, computed the first time.
  int32_t score();
  // Computes the score afresh: the peer has just become a horde partner
  // (a peer whose hello stamp failed stays at -1). Task thread.
  int32_t rescore();
  // The peer's name, empty without a peer. Under the lock.
  i4_str getPeerName();
  // Copies the peer's user record; false without a peer. Under the lock.
  bool getUserMeta(UserMeta& out);
  bool isUser(const UserMeta* user);
  // When peer is this upload's: peer gone, pointer cleared, true. The peer
  // is not given back (it is going).
  bool onPeerClosed(Peer* peer);
  // Every live upload (ended ones still held by queued packets included)
  // whose peer this is forgets it, and so does the pace kept for it: the
  // peer is going, and the last packet's release must not reach it. Any
  // thread.
  static void forgetPeer(Peer* peer);
  // Live uploads (tests).
  static size_t liveCount();
  // The peer's upload of the file that no slot holds any more while packets
  // queued on the peer still do, its file opened again, now owned by owner
  // and scored afresh, as a new upload would be; null when there is none,
  // or it was ended for its peer, cannot be read now or its file cannot be
  // opened. The reference stays the packets': the caller takes its own.
  // Task thread.
  static Upload* takeBack(Peer* peer, const UniqueID& hash, UploadSlot* owner);
  // Data packets of this upload not yet written or dropped.
  uint32_t packetsQueued() const { return packetsQueued_.load(); }
  void packetQueued() { ++packetsQueued_; }
  void packetGone() { --packetsQueued_; }
  // Ends the upload at its next packet while its peer stays (the downloader
  // said it is done, or stopped reading): the peer's use is given back when
  // the upload goes.
  void end() { peerGone_ = true; }
  // Forgets the owner: the slot has let the upload go.
  void detach() { owner_ = nullptr; }
  // The slot lets the upload go: held, owner forgotten and its file closed,
  // so an upload whose packets wait on a peer that reads nothing keeps no
  // file open (takeBack opens it again).
  void leaveSlot();
  // Adds what a packet wrote.
  void addBytesSent(uint32_t bytes) { bytesSent_ += bytes; }

  const char* getFileName() const { return name_.c_str(); }
  Peer* peer() const { return peer_; }
  bool held() const { return held_; }
  bool peerGone() const { return peerGone_; }
  uint32_t bytesSent() const { return bytesSent_; }
  double averageSpeed() const { return averageSpeed_; }
  int32_t packetSize() const { return packetSize_; }
  uint32_t position() const { return position_; }
  uint32_t rangeStart(int i) const { return starts_[i]; }
  uint32_t rangeEnd(int i) const { return ends_[i]; }
  // Whether a release found the upload unready (it can then stay held for ever).
  bool releasedUnready() const { return releasedUnready_; }

  UniqueID fileHash;
  // Where the file is opened again after leaveSlot (empty for a PartUpload:
  // its partial file says where the data lies).
  i4_str path;

 protected:
  // Closes the file (the object stays until its packets go).
  virtual void closeFile();
  // Opens the file again after closeFile; false when it cannot be now.
  virtual bool reopen();
  // The score rule when the downloader moves to another part.
  void partBoundary();
  // An upload that ran out of ranges keeps its speed samples and the ranges
  // it sent last for its peer's next upload of the same file: the
  // downloader's next request was most likely still behind the data the
  // connection's buffers held, and a downloader that reads on must neither
  // be measured from 512 bytes again nor be sent those ranges twice.
  void keepPace();
  // At an upload's first ranges: takes what its peer's last upload of this
  // file kept (true); any other file's upload drops it (false).
  bool takePace();
  // Drops the asked ranges among the last three sent in full: a request
  // sent again before the downloader read them (a copy, or one crossing a
  // restart) must not have them sent twice.
  void dropRangesDone();
  bool readFile(uint8_t* buffer, uint32_t length);

  UploadSlot* owner_;
  UploadPeers* peers_;
  int32_t score_ = kScoreUnset;
  i4_mutex_class lock_;
  i4_str name_;
  i4_file* file_;
  uint32_t starts_[3] = {0, 0, 0};
  uint32_t ends_[3] = {0, 0, 0};
  uint32_t lastStart_ = 0, lastEnd_ = 0;
  // The last three ranges sent in full, oldest first.
  uint32_t doneStarts_[3] = {0, 0, 0}, doneEnds_[3] = {0, 0, 0};
  uint32_t position_ = 0;
  int32_t sampleTime_ = 0;
  double samples_[8] = {};
  uint32_t bytesAtSample_ = 0;
  int32_t sampleIndex_ = 0;
  int32_t packetSize_ = kFirstPacket;
  bool held_ = false;
  bool peerGone_ = false;
  bool releasedUnready_ = false;
  bool paceTaken_ = false;
  uint32_t bytesSent_ = 0;
  std::atomic<uint32_t> packetsQueued_{0};
  Peer* peer_;
  double averageSpeed_ = 0.0;
};

// An upload of a file still downloading: through the partial file, and once
// the download completed from the path its shared record then holds.
class PartUpload : public Upload {
 public:
  // Takes a reference on the download's partial file; starts held while the
  // download is being completed.
  PartUpload(Download* download, Peer* peer, UploadSlot* owner, UploadPeers* peers);
  ~PartUpload() override;

  bool fillBuffer(uint8_t* buffer, uint32_t length) override;
  // The download is active or complete.
  bool isReady() override;

 protected:
  // A finished file it read is closed; the partial file's state tells the
  // next read where the data lies.
  void closeFile() override;
  bool reopen() override { return true; }

 private:
  bool switched_ = false;
  PartialFile* partial_;
};

// One data packet; it holds a reference on its upload and asks it for the
// next packet once written whole.
class UploadPacket : public TCPPacket {
 public:
  UploadPacket(uint32_t dataLength, Upload* upload);
  ~UploadPacket() override;
  int writeTo(i4_socket* socket, uint32_t& bytes) override;
  void sent() override;
  // An upload keeps at most two data packets on the way.
  bool paced() const override { return true; }
  Upload* upload() const { return upload_; }

 private:
  Upload* upload_;
};
