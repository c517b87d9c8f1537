// A self-test of the transfer side: crumb bookkeeping, the data path of a
// download, a file source's states and the upload pool, run against the
// client's own download pool, shared files and upload pool. It makes partial
// files in the temporary directory and, in the source test, a real connect
// attempt; the addresses it reaches for are the caller's.
#pragma once

#include <cstdint>

#include "core/util/Test.h"

class DLPool;
class UploadPool;

class TransferTest : public Test {
 public:
  struct Target {
    uint32_t ip;
    uint16_t port;
  };

  // source: where the file-source test connects (it must never answer);
  // uploadPeer: the address of the upload test's peer. The pools are not
  // owned and outlive the test. Task thread, or a test's own thread while
  // nothing else ticks the pools.
  TransferTest(Target source, Target uploadPeer, DLPool& downloads, UploadPool& uploads);

  // Runs testFileSource alone.
  bool run() override;
  // Each answers false at the first check that fails.
  bool testDLProgress();
  // Feeds every shared file to a new download of its record, in random
  // blocks; the downloads complete into the incoming directory.
  bool testTransfer();
  bool testFileSource();
  bool testPartners();
  // Leaves the slot it took without a request and back at the idle score.
  bool uploadPoolTest();

 private:
  // Two passes of random crumb maps over a new download of size bytes.
  bool blockTest(uint32_t size);
  // Feeds the file at path to download; false when it cannot be opened.
  bool feed(class Download* download, const char* path, uint32_t size);

  // The own address's source and the unanswered one, under the lock.
  bool sourceStates(class Download* download);

  Target source_;
  Target uploadPeer_;
  DLPool& downloads_;
  UploadPool& uploads_;
};
