// The console commands that show the upload side: the upload slots ("vu"),
// the queue of users waiting for one ("vq") and the horde partners
// ("vpart").
#include <cstdint>

#include "core/report/UIGateway.h"
#include "core/settings/CoreOptions.h"
#include "transfer/PartnerManager.h"
#include "transfer/UploadPool.h"
#include "ui/UIText.h"
#include "ui/console/FlockCLC.h"

// Each row shows the slot's file, user and rate, with the score added only in master mode. A slot
// that has no user to report still gets its row, with the name left blank.
void FlockCLC::cmdViewUploads(char*) {
  mainUI->report("%s", uiText("fileNameWhoSpeed", "File Name\t\tWho\t\tSpeed").c_str());
  int number = 1;
  for (UploadSlot* slot : uploadPool.slots()) {
    i4_str file;
    UserMeta user;
    slot->getFileName(file);
    const char* who = slot->getUserMeta(user) ? user.name() : "";
    if (masterMode())
      mainUI->report("(%d) %s\t%s\t%.1f (%d)", number, file.c_str(), who, slot->getRate(), slot->getScore());
    else
      mainUI->report("(%d) %s\t%s\t%.1f", number, file.c_str(), who, slot->getRate());
    number++;
  }
  // The total is the speed kept in coreOptions, not a sum of the rates printed above; the upload
  // limit follows in parentheses.
  mainUI->report("%s: %.2f (%.2f)", uiText("total", "Total").c_str(), coreOptions.currentUpSpeed,
                 coreOptions.maxUpSpeed);
}

// The header shows the request count while the numbered rows are groups, one per file hash, so the
// two numbers can differ.
void FlockCLC::cmdViewQueue(char*) {
  UploadQueue& queue = uploadPool.queue();
  mainUI->report("%s (%d): ", uiText("uploadQ", "Upload Queue").c_str(), static_cast<int>(queue.requestCount()));
  int number = 1;
  for (auto& group : queue.groups()) {
    SharedFileInfo info;
    if (uploadPool.peers().sharedFile(group->fileHash, info))
      mainUI->report("(%d) %s %d:", number, info.name.c_str(), group->score);
    else
      mainUI->report("(%d) ???? %d:", number, group->score);
    // Places restart at 1 in each group.
    int place = 1;
    for (auto& request : group->requests) mainUI->report("\t%d) %s", place++, request->name());
    number++;
  }
}

void FlockCLC::cmdViewPartners(char*) { partnerManager.print(); }
