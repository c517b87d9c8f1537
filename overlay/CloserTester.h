// The closer test: is this node really among the nodes closest to the keys
// it stores? Every kPeriodMs it ranks the own node among the kClosest
// contacts nearest each stored entry's key (the own node is in the routing
// tree once the firewall test put it there), counts per key whether it was
// first or second, and dumps its records.
//
// Records are kept for the keys stored now: a key whose entries expired
// loses its record at the next check, so a long run holds no more records
// than the directory holds keys.
//
// Task thread only; the client never deletes the tester.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/net/TaskThread.h"
#include "core/util/HashTable.h"
#include "core/util/UniqueID.h"
#include "overlay/TesterParts.h"

struct CloserRecord {
  UniqueID key;
  uint32_t topTwo = 1;  // 1 when the last check found the own node first or second
  uint32_t hits = 0;
  uint32_t misses = 0;
  uint32_t rank = 0;  // 1 .. kClosest at the last check, 0 when absent
};

class CloserTester : public TimeSliceTask, public ElementFunctor {
 public:
  static constexpr int32_t kPeriodMs = 60000;
  static constexpr int32_t kClosest = 9;

  explicit CloserTester(TesterParts parts);
  ~CloserTester() override = default;

  // Every kPeriodMs: checks every stored entry, then dumps. Always answers
  // false.
  bool doTask(int32_t elapsedMs) override;
  // Checks every stored entry now and drops the records of keys no longer
  // stored.
  void check();
  // The check of one stored entry (a Service); keeps it (true).
  bool apply(void* item, uintptr_t context) override;
  // The own node's place by distance among the kClosest contacts nearest
  // key, 1 for the nearest; 0 when it is not among them or there is no tree.
  uint32_t rankOf(const UniqueID& key);
  // The records, through debug with the rank and to the log without.
  void dump();

  // The records in the order their keys were first seen.
  const std::vector<std::unique_ptr<CloserRecord>>& records() const { return records_; }

 private:
  using Key = std::array<uint8_t, 16>;
  static Key keyOf(const UniqueID& id);
  CloserRecord& recordOf(const UniqueID& key);
  void dropUnseen();

  TesterParts parts_;
  std::vector<std::unique_ptr<CloserRecord>> records_;
  std::map<Key, CloserRecord*> byKey_;
  std::set<CloserRecord*> seen_;  // records met by the running check
  uint32_t timer_ = 0;
};
