// STAND-IN until downloads are built: the owner of a partial file, with what
// the partial file uses of it (priority, paused, crumb bookkeeping), the
// load of a saved download into its hashing or loading-error state, and a
// record of how completion ended.
#pragma once

#include <cstdint>

#include "core/util/RefCounter.h"
#include "core/util/UniqueID.h"
#include "download/DLProgress.h"

class FileMeta;
class PartialFile;

class Download : public RefCounter {
 public:
  enum class State { Queued, Hashing, PausedHashing, ErrorLoading };

  Download() = default;
  // Releases the partial file.
  ~Download() override;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // A new download of the record, in one data file or (split) one file per
  // part in a directory of its own; its state file is saved at once. False
  // when the partial file cannot be made: "Couldn't create temp file. Check
  // temp directory in options." is reported.
  bool newFile(FileMeta* record, bool split = false);
  // A saved download: priority and paused come from the record's "Priority"
  // and "state" tags (both removed), then the partial file loads the record.
  // With recordWhole false (the state file did not read whole) nothing is
  // loaded and no file is touched. A non-zero number selects the split form
  // (one file per part). Ends in Hashing, PausedHashing or ErrorLoading.
  void load(FileMeta* record, int32_t number, bool recordWhole);
  // How a completion of the partial file ended.
  // Requeued: the file failed its whole-file check and the parts that
  // differ are missing again, to be downloaded again.
  enum class Completion { NotRun, Complete, Corrupted, TryAgain, Requeued };
  // What the completion thread will do once no gap is left: the partial
  // file's state becomes completing and PartialFile::complete runs. The
  // outcome is recorded; after TryAgain the file is active again with
  // nothing lost, and completion is to run again later. Calling thread.
  Completion runCompletion();
  // A peer is to be asked for a new hash set: the file's set did not give
  // its file hash. Stand-in: counted in hashSetRequests.
  void askForHashSet() { ++hashSetRequests; }
  bool isPaused() const { return paused; }
  PartialFile* partialFile() const { return partialFile_; }

  DLProgress progress;
  int32_t priority = 1;
  bool paused = false;
  State state = State::Queued;
  UniqueID fileHash;
  Completion completion = Completion::NotRun;  // the last outcome
  int32_t completionRetries = 0;               // TryAgain outcomes so far
  int32_t hashSetRequests = 0;

 private:
  PartialFile* partialFile_ = nullptr;  // one reference held
};
