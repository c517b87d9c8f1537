#include "download/Download.h"

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "core/settings/XMLStringTable.h"
#include "download/CompPartialFile.h"
#include "download/PartialFile.h"

Download::~Download() {
  if (partialFile_) partialFile_->release();
}

namespace {

constexpr int kStringCouldntCreateTempFile = 18;

PartialFile* makePartialFile(Download* owner, bool split) {
  PartialFile* file = split ? new CompPartialFile(owner) : new PartialFile(owner);
  file->addRef();
  return file;
}

}  // namespace

bool Download::newFile(FileMeta* record, bool split) {
  fileHash = record->fileHash;
  partialFile_ = makePartialFile(this, split);
  if (!partialFile_->createNew(record)) {
    mainUI->report("%s", xmlStringTable.get(kStringCouldntCreateTempFile));
    return false;
  }
  partialFile_->save(this);
  return true;
}

void Download::load(FileMeta* record, int32_t number, bool recordWhole) {
  fileHash = record->fileHash;
  priority = int32_t(record->getIntById(TAG_DLPRIORITY));
  paused = record->getIntById(TAG_STATE) != 0;
  record->removeTagById(TAG_DLPRIORITY);
  record->removeTagById(TAG_STATE);
  partialFile_ = makePartialFile(this, number != 0);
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
  } else if (!partialFile_->isEmpty()) {
    completion = Completion::Requeued;
  } else {
    completion = Completion::TryAgain;
    ++completionRetries;
  }
  return completion;
}
