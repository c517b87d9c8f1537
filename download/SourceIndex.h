// The listed sources of a pool's downloads by what a peer's frame can name
// them by: the connection attached to them, their user's hash, their user's
// address (for a low-ID user with its buddy's). A frame from a peer then
// reaches that peer's sources without a walk over every source of every
// download; the sources themselves still decide whether the frame is theirs,
// so a look-up answers every source that might take it and possibly more.
//
// A download lists a source here when it adopts it (Download::listSource);
// the source keeps its entries in step whenever its user record or
// connection changes (FileSourceInterface::reindex) and leaves when it is
// deleted. Any thread: one mutex, taken last (after the pool lock and a
// download's lock) and never held while calling out.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

class Download;
class FileSourceInterface;
class Peer;
class UserMeta;

class SourceIndex {
 public:
  // What a source is found by.
  struct Key {
    uint8_t kind = 0;  // 1 connection, 2 user hash, 3 address
    uint64_t a = 0, b = 0;
    bool operator==(const Key& other) const { return kind == other.kind && a == other.a && b == other.b; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  // What a peer's frame may name its sources by: its connection, its user's
  // record and, for our own outgoing connection, the address we dialled
  // (port 0: none); any of them may be missing.
  struct PeerNames {
    Peer* peer = nullptr;
    const UserMeta* user = nullptr;
    uint32_t dialedIp = 0;
    uint16_t dialedPort = 0;
  };

  SourceIndex() = default;
  SourceIndex(const SourceIndex&) = delete;
  SourceIndex& operator=(const SourceIndex&) = delete;
  // Sources still listed forget this index.
  ~SourceIndex();

  // Lists the source of the download under its keys now (again: the old keys
  // go first). Not owned.
  void add(FileSourceInterface* source, Download* download);
  // A listed source's keys are read again; nothing for one not listed.
  void update(FileSourceInterface* source);
  // The source is forgotten; nothing for one not listed.
  void remove(FileSourceInterface* source);

  // The downloads holding a source that a frame of the peer so named may
  // concern, each once.
  std::vector<Download*> downloadsOf(const PeerNames& names);
  // That download's such sources, each once. Under the download's lock, so
  // that they stay alive while the caller tells them.
  std::vector<FileSourceInterface*> sourcesOf(Download* download, const PeerNames& names);
  // The number of listed sources.
  size_t size();

 private:
  using Sources = std::vector<FileSourceInterface*>;
  using ByDownload = std::unordered_map<Download*, Sources>;
  struct Listed {
    Download* download;
    std::vector<Key> keys;
  };
  static std::vector<Key> keysOf(const PeerNames& names);
  void enter(FileSourceInterface* source, Listed& listed);
  void leave(FileSourceInterface* source, const Listed& listed);

  std::mutex lock_;
  std::unordered_map<Key, ByDownload, KeyHash> byKey_;
  std::unordered_map<FileSourceInterface*, Listed> listed_;
};
