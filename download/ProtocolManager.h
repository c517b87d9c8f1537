// The link protocols through which a download reaches sources other than
// peers (web servers given by a link): the manager that asks its handlers
// in turn and ticks them, the handler and link-source faces, and the wrapper
// that lets a download hold a link source beside its peer sources.
//
// Everything here runs on the task thread: the manager's pass, and
// createSource inside a download operation (the download's lock held).
#pragma once

#include <cstdint>

#include "core/net/TaskThread.h"
#include "core/util/BoolArray.h"
#include "core/util/LL.h"
#include "download/FileSource.h"

class DownloadInterface;
class HttpProtocol;

// A link source: fetches ranges of one download's file from one place.
class OtherSourceInterface {
 public:
  // download (not owned) is the one the source feeds.
  explicit OtherSourceInterface(DownloadInterface* download) : download(download) {}
  virtual DownloadInterface* getDownload() { return download; }
  virtual ~OtherSourceInterface() = default;
  OtherSourceInterface(const OtherSourceInterface&) = delete;
  OtherSourceInterface& operator=(const OtherSourceInterface&) = delete;

  // Bytes per millisecond.
  virtual double getSpeed() = 0;
  // The source's state number, shown with the peer source texts; 0 by default.
  virtual int32_t getState() { return 0; }
  // One byte per crumb, non-zero when available; null means every crumb.
  virtual const uint8_t* getCrumbMap() { return nullptr; }
  // The ranges the source holds, half-open; all zero by default.
  virtual void getRange(uint32_t starts[3], uint32_t ends[3]);
  // An idle source starts connecting; true when it did.
  virtual bool resume() = 0;
  // Back to idle: connection dropped, range given back.
  virtual void reset() = 0;
  // Drops the connection only.
  virtual void disconnect() = 0;
  // Null by default; owned by the source.
  virtual const char* getURL() { return nullptr; }
  virtual const char* getFileName() { return nullptr; }
  // One pass; false when the source is finished (the owner deletes it).
  virtual bool tick(int32_t elapsedMs) { return (void)elapsedMs, false; }

 protected:
  DownloadInterface* download;
};

// A link protocol handler.
class ProtocolInterface {
 public:
  virtual void start() {}
  // Called for every handler when the manager goes.
  virtual void stop() {}
  // Every pass of the manager.
  virtual void tick(int32_t elapsedMs) { (void)elapsedMs; }
  // A new source for the link (owned by the caller), or null when the
  // handler does not take it.
  virtual OtherSourceInterface* makeSource(DownloadInterface* download, const char* link) {
    return (void)download, (void)link, nullptr;
  }
  // Whether a source the handler made is in the middle of its work
  // (connecting, asking, receiving or waiting to ask again); false by default.
  virtual bool hasWork() { return false; }

 protected:
  ~ProtocolInterface() = default;
};

// The face of a link source in its download's source list. It counts as
// having every crumb the source's map names (every crumb without a map);
// its requests are never taken over and a link given twice makes a second
// source.
class OtherFileSource : public FileSourceInterface {
 public:
  // Owns source (deleted with the wrapper).
  explicit OtherFileSource(OtherSourceInterface* source) : source_(source) {}
  ~OtherFileSource() override { delete source_; }
  OtherFileSource(const OtherFileSource&) = delete;
  OtherFileSource& operator=(const OtherFileSource&) = delete;

  double getSpeed() override { return source_->getSpeed(); }
  int32_t getStateCode() override { return source_->getState(); }
  const char* getName() override { return source_->getURL(); }
  const char* getFileName() override { return source_->getFileName(); }
  // The crumbs of the source's download that it has, as bits; null without
  // a download. Owned by the wrapper, rebuilt on every call.
  BoolArray* getFileStatus() override;
  void pause() override { source_->reset(); }
  void cancel() override { source_->disconnect(); }
  void downloadComplete() override { source_->disconnect(); }
  void shutdown() override { source_->reset(); }
  bool ask() override { return source_->resume(); }
  void getRequests(uint32_t starts[3], uint32_t ends[3]) override { source_->getRange(starts, ends); }
  bool tick(int32_t elapsedMs) override { return source_->tick(elapsedMs); }

  OtherSourceInterface* source() { return source_; }

 private:
  OtherSourceInterface* source_;
  BoolArray crumbs_;
};

class ProtocolManager : public TimeSliceTask {
 public:
  ProtocolManager() = default;
  // Stops every handler in order, then deletes the HTTP handler; clears the
  // current manager when it is this one.
  ~ProtocolManager() override;
  ProtocolManager(const ProtocolManager&) = delete;
  ProtocolManager& operator=(const ProtocolManager&) = delete;

  // Makes the HTTP handler (owned) and adds it; this becomes the current
  // manager. Once, at start-up, before any download. Main thread.
  void init();
  // Appends a handler (not owned).
  void addProtocol(ProtocolInterface* handler);
  // The first handler's source for the link, wrapped, owned by the caller;
  // null when no handler takes it.
  FileSourceInterface* createSource(DownloadInterface* download, const char* link);
  // Ticks every handler; busy while a handler has work, so an idle client
  // lets the task thread sleep and a running link source keeps its pace.
  bool doTask(int32_t elapsedMs) override;

  // When link begins with scheme and ':' (letters in any case): the
  // scheme's length + 2, where the address after "://" begins; else 0.
  // Reads nothing past either text; 0 for null. Any thread.
  static int matchScheme(const char* scheme, const char* link);

 private:
  LL handlers_;
  HttpProtocol* http_ = nullptr;
};

// The manager that init made current, or null. Downloads offer it the links
// that are not peer addresses.
extern ProtocolManager* protocolManager;
