/*
 * Measures, in timed rounds, how near the own node is to the stored keys. doTask adds up the
 * elapsed time and starts check, whose directory visit comes back through apply for the entries;
 * apply updates the key's record and marks it in seen_, and dropUnseen then discards the unmarked
 * ones. records_ owns the records while byKey_ and seen_ hold plain pointers to them, so a record
 * has to leave byKey_ before it is destroyed.
 */
#include "overlay/CloserTester.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/report/UIGateway.h"
#include "overlay/ContactList.h"
#include "overlay/Service.h"
#include "overlay/ServiceDirectory.h"

CloserTester::CloserTester(TesterParts parts) : parts_(std::move(parts)) {}

bool CloserTester::doTask(int32_t elapsedMs) {
  // A negative value is skipped because the unsigned cast would turn it into a huge step.
  if (elapsedMs > 0) timer_ += static_cast<uint32_t>(elapsedMs);
  // The period must be exceeded: with slices of 1000 ms the 60th reaches 60000 and waits, the 61st
  // runs the check. The surplus is dropped by the reset.
  if (timer_ <= static_cast<uint32_t>(kPeriodMs)) return false;
  timer_ = 0;
  check();
  dump();
  return false;
}

void CloserTester::check() {
  ServiceDirectory* directory = parts_.directory ? parts_.directory() : nullptr;
  mainUI->debug("closer test update (%d publishes)\n", directory ? static_cast<int>(directory->count()) : 0);
  seen_.clear();
  // Without a directory nothing is marked, so dropUnseen discards all records.
  if (directory) directory->visit(this);
  dropUnseen();
}

bool CloserTester::apply(void* item, uintptr_t) {
  const Service* entry = static_cast<const Service*>(item);
  CloserRecord& record = recordOf(entry->serviceId);
  seen_.insert(&record);
  record.rank = rankOf(entry->serviceId);
  // Rank 0 counts as a miss. Counting is per entry: two entries under one key add two to its hits
  // or misses in a single check.
  bool topTwo = record.rank == 1 || record.rank == 2;
  record.topTwo = topTwo ? 1 : 0;
  (topTwo ? record.hits : record.misses)++;
  return true;
}

uint32_t CloserTester::rankOf(const UniqueID& key) {
  ContactList* contacts = parts_.contacts ? parts_.contacts() : nullptr;
  if (contacts == nullptr || !parts_.ownId) return 0;
  UniqueID own = parts_.ownId();
  std::vector<Node*> nearest = contacts->closestByDistance(key, kClosest);
  for (size_t i = 0; i < nearest.size(); i++) {
    if (nearest[i]->id == own) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

CloserTester::Key CloserTester::keyOf(const UniqueID& id) {
  Key key;
  std::memcpy(key.data(), id.data, key.size());
  return key;
}

CloserRecord& CloserTester::recordOf(const UniqueID& key) {
  auto at = byKey_.find(keyOf(key));
  if (at != byKey_.end()) return *at->second;
  // Allocated singly, so the pointers in byKey_ and seen_ stay valid when the vector grows.
  records_.push_back(std::make_unique<CloserRecord>());
  CloserRecord* record = records_.back().get();
  record->key = key;
  byKey_[keyOf(key)] = record;
  return *record;
}

void CloserTester::dropUnseen() {
  auto gone = [this](const std::unique_ptr<CloserRecord>& record) {
    if (seen_.count(record.get())) return false;
    // The key is read while the record still exists; erase below destroys it. remove_if keeps the
    // order of the survivors.
    byKey_.erase(keyOf(record->key));
    return true;
  };
  records_.erase(std::remove_if(records_.begin(), records_.end(), gone), records_.end());
  seen_.clear();
}

void CloserTester::dump() {
  mainUI->log("************ Dumping CloserTester ***********");
  for (const auto& record : records_) {
    char* hex = record->key.toHex();
    // A key ranked 1, 1 and then 5 in three checks, with one entry each time, prints "[5] 0, 2, 1"
    // here and "0, 2, 1" in the log.
    mainUI->debug("[%d] %d, %d, %d (%s)\n", static_cast<int>(record->rank), static_cast<int>(record->topTwo),
                  static_cast<int>(record->hits), static_cast<int>(record->misses), hex);
    mainUI->log("%d, %d, %d (%s)", static_cast<int>(record->topTwo), static_cast<int>(record->hits),
                static_cast<int>(record->misses), hex);
    free(hex);
  }
  mainUI->log("********* Done Dumping CloserTester *********");
}
