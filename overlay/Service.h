// Index entries and index searches, and the two records that carry them
// inside overlay datagrams. All integers are little-endian.
//
// ServiceRecord       := service id (16 raw bytes), desc id (16 raw bytes), tags
//   tags              := u32 count, count tag records          -- the record's network form
// ServiceSearchRecord := hash (16 raw bytes), u8 has-expression,
//                        [expression, only when has-expression is not 0],
//                        u16 start, u16 max                    -- 21 bytes + expression
//
// The entry's time and the search's keyword text are not carried; start and
// max travel as their low 16 bits.
#pragma once

#include <cstdint>

#include "core/meta/Meta.h"
#include "core/search/Search.h"
#include "core/util/UniqueID.h"

class i4_file;

// One index entry: a tag record filed under its ServiceID and told apart
// from the other entries under that key by its DescID. Task thread.
class Service : public Meta {
 public:
  // Writes a ServiceRecord; false when the stream takes fewer bytes.
  bool toNetwork(i4_file* s) override;
  // Reads a ServiceRecord; false when the identifiers or a tag do not read
  // whole (the entry then holds a part and is to be discarded).
  bool fromNetwork(i4_file* s) override;
  // The record's size: the tags' network size plus 32.
  uint32_t byteSize() override;

  // Takes clones of other's tags, both identifiers and the time.
  void copyAll(const Service& other);
  // "ServiceID: %s" and "DescID: %s" through the reporter, then the tags.
  void dump();

  UniqueID serviceId;
  UniqueID descId;
  // Seconds since the epoch of the last store in a directory (the publisher
  // keeps its own 64-bit time, PublishService::publishedAt).
  uint32_t time = 0;
  // Kept by a directory while it stores the entry, never carried: the ip
  // that stored it last (0: this node), its network size and the memory it
  // is charged for.
  uint32_t source = 0;
  uint32_t size = 0;
  uint32_t charge = 0;
};

// A search of the index under one key, page by page, with an optional
// expression that every delivered entry must match. Shared by reference:
// release it, never delete it.
class ServiceSearch : public Search {
 public:
  static constexpr uint32_t kDefaultMax = 100;
  // The size of a record without an expression.
  static constexpr uint32_t kFixedSize = 21;
  // Terms an expression read from a request may hold: a typed search has a
  // handful, and every term is one more test of each entry examined. It also
  // bounds the nesting, which never exceeds the terms.
  static constexpr uint32_t kMaxTerms = 32;

  // An empty search of the zero key, as a receiver makes it to read into.
  ServiceSearch() = default;
  // A keyword search: the text lower-cased, keyed by the MD4 of that text.
  explicit ServiceSearch(const char* keyword);
  // A search of one key (a file's sources, a node's buddy), without text.
  explicit ServiceSearch(const UniqueID& key);

  // Writes a ServiceSearchRecord; false when the stream takes fewer bytes or
  // the expression does not write.
  bool write(i4_file* f) override;
  // Reads a ServiceSearchRecord, replacing the key, the expression, start
  // and max. False when the expression is announced but does not read or
  // holds more than kMaxTerms terms: a search that cannot be read is not
  // served as one without a filter. A stream that ends inside start or max
  // raises its read error.
  bool read(i4_file* f) override;
  // 21 plus the expression's size.
  uint32_t byteSize() override;

  UniqueID hash;
  uint32_t start = 0;
  uint32_t max = kDefaultMax;

 protected:
  ~ServiceSearch() override = default;
};
