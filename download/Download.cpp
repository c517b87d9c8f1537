#include "download/Download.h"

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "download/PartialFile.h"

Download::~Download() {
  if (partialFile_) partialFile_->release();
}

bool Download::newFile(FileMeta* record) {
  fileHash = record->fileHash;
  partialFile_ = new PartialFile(this);
  partialFile_->addRef();
  if (!partialFile_->createNew(record)) return false;
  partialFile_->save(this);
  return true;
}

void Download::load(FileMeta* record, int32_t number, bool recordWhole) {
  fileHash = record->fileHash;
  priority = int32_t(record->getIntById(TAG_DLPRIORITY));
  paused = record->getIntById(TAG_STATE) != 0;
  record->removeTagById(TAG_DLPRIORITY);
  record->removeTagById(TAG_STATE);
  partialFile_ = new PartialFile(this);
  partialFile_->addRef();
  bool loaded = recordWhole && partialFile_->load(record, number);
  if (!loaded) {
    state = State::ErrorLoading;
    return;
  }
  state = paused ? State::PausedHashing : State::Hashing;
}

Download::Completion Download::runCompletion() {
  if (!partialFile_) return completion;
  partialFile_->setState(PF_COMPLETING);
  if (partialFile_->complete()) {
    completion = Completion::Complete;
  } else if (partialFile_->state() != PF_ACTIVE) {
    completion = Completion::Corrupted;
  } else {
    completion = Completion::TryAgain;
    ++completionRetries;
  }
  return completion;
}
