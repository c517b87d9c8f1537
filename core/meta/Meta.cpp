/*
 * Turns tag records and lists of them into bytes and back, and finds and edits tags by name. A
 * count followed by whatever each item writes is the one layout for both levels, so saveList() and
 * listSize() serve the tags of a record as well as the records of a list. Lookups by id are turned
 * into a one-byte name and go through the same search as names. Setters and removers work on the
 * first match. Tags are deleted with their record, while a list holds bare record pointers that
 * somebody must delete.
 */
#include "core/meta/Meta.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "core/meta/SafeFile.h"
#include "core/report/UIGateway.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"

namespace {

bool writeItem(Serializable* item, i4_file* s, bool network) {
  return network ? item->toNetwork(s) : item->toDisk(s);
}

// The name under which a well-known id is stored: its one byte. Ids that do
// not fit a byte, and 0 (whose name would be empty), name no tag.
bool wireNameOf(int32_t id, char name[2]) {
  // Ids from -128 to -1 and from 128 to 255 name the same bytes: -56 and 200 both give 0xC8.
  // Negative ids must be accepted because MetaTag::readName() sign-extends a one-byte name into
  // its id.
  if (id == 0 || id < -128 || id > 255) return false;
  name[0] = static_cast<char>(id);
  name[1] = 0;
  return true;
}

}  // namespace

// ---- Serializable ----

bool Serializable::saveList(i4_file* s, LLsafe* list, bool network) {
  if (!s || !list) return false;
  // The lock covers the count and the items together; a record added or removed between them would
  // make the written count false.
  std::lock_guard<LLsafe> hold(*list);
  bool ok = true;
  try {
    if (s->write_32(list->count()) != 4) return false;
    LLNode* cursor = nullptr;
    while (void* item = list->next(cursor)) {
      if (!writeItem(static_cast<Serializable*>(item), s, network)) {
        if (network) {
          mainUI->reportError("ERROR: Serializable::saveList()2\n");
        } else {
          mainUI->reportError("ERROR: Serializable::saveList()\n");
        }
        // The count already written includes this item, so the output no longer matches it and
        // must be discarded.
        ok = false;
      }
    }
  } catch (i4_err&) {
    ok = false;
  }
  return ok;
}

// A record's tags come here, since tags_ is a plain LL. An i4_err passes through to
// Meta::toNetwork() or Meta::toDisk(), which turn it into false.
bool Serializable::saveList(i4_file* s, LL* list, bool network) {
  if (!s || !list) return false;
  if (s->write_32(list->size()) != 4) return false;
  LLNode* cursor = nullptr;
  while (void* item = list->next(cursor)) {
    if (!writeItem(static_cast<Serializable*>(item), s, network)) {
      mainUI->reportError("ERROR: Serializable::saveList()3\n");
      return false;
    }
  }
  return true;
}

// The sizes nest: a record with two tags of 8 bytes each counts 4 + 8 + 8 = 20, and a list holding
// just that record 24.
uint32_t Serializable::listSize(LL* list) {
  uint32_t total = 4;
  LLNode* cursor = nullptr;
  while (void* item = list->next(cursor)) total += static_cast<Serializable*>(item)->byteSize();
  return total;
}

// ---- Meta ----

Meta::Meta() = default;

// The tags are cloned, because copied pointers would be deleted by both destructors. A virtual
// call could not reach a derived copyFrom() here, as the derived part does not exist yet.
Meta::Meta(const Meta& other) : Serializable() { Meta::copyFrom(&other); }

Meta::~Meta() { clear(); }

// The call is virtual, so assigning through a Meta reference runs the copyFrom() of the object's
// real class.
Meta& Meta::operator=(const Meta& other) {
  copyFrom(&other);
  return *this;
}

bool Meta::toNetwork(i4_file* s) {
  try {
    return saveList(s, &tags_, true);
  } catch (i4_err&) {
    return false;
  }
}

bool Meta::toDisk(i4_file* s) {
  try {
    return saveList(s, &tags_, false);
  } catch (i4_err&) {
    return false;
  }
}

// Reads the tag count and that many tags into `tags`; false at the first
// tag that is refused. An i4_err from the count passes to the caller.
static bool readTags(LL& tags, i4_file* s) {
  // The count is signed: with its top bit set it is negative, the loop does not run and the record
  // reads as empty. Nothing is allocated from the count, so one that is too large ends at the
  // first missing tag.
  int32_t count = static_cast<int32_t>(s->read_32());
  for (int32_t i = 0; i < count; ++i) {
    // Null stands for an unknown type as well as for a stream that ends inside the tag, because
    // readTag() catches that i4_err itself. Tags added before it stay in the list.
    MetaTag* tag = MetaTag::readTag(s);
    if (!tag) return false;
    tags.add(tag);
  }
  return true;
}

bool Meta::fromDisk(i4_file* s) {
  // Clearing comes before the null test, so a null stream empties the record too.
  clear();
  if (!s) return false;
  try {
    if (readTags(tags_, s)) return true;
    mainUI->reportError("ERROR: Meta::fromDisk()\n");
  } catch (i4_err&) {
    clear();
  }
  return false;
}

bool Meta::fromNetwork(i4_file* s) {
  clear();
  if (!s) return false;
  try {
    if (readTags(tags_, s)) return true;
    mainUI->debug("ERROR: Meta::fromNetwork()\n");
  } catch (i4_err&) {
    // The tags read so far stay.
  }
  return false;
}

uint32_t Meta::byteSize() { return listSize(&tags_); }

void Meta::copyFrom(const Meta* other) {
  // Without the test for this, clear() would delete the very tags that are about to be cloned.
  if (!other || other == this) return;
  clear();
  LL* from = const_cast<LL*>(&other->tags_);
  LLNode* cursor = nullptr;
  while (void* item = from->next(cursor)) tags_.add(static_cast<MetaTag*>(item)->clone());
}

MetaTag* Meta::findTag(const char* name) {
  if (!name) return nullptr;
  LLNode* cursor = nullptr;
  while (void* item = tags_.next(cursor)) {
    auto* tag = static_cast<MetaTag*>(item);
    // The stored name is compared, not the display name: a size tag is found by its byte 2 and not
    // by "Size".
    if (tag->name() && strcmp(tag->name(), name) == 0) return tag;
  }
  return nullptr;
}

MetaTag* Meta::findTagById(int32_t id) {
  char name[2];
  return wireNameOf(id, name) ? findTag(name) : nullptr;
}

void Meta::addTag(MetaTag* tag) {
  if (tag) tags_.add(tag);
}

bool Meta::addTagIfAbsent(const char* name, uint8_t type) {
  if (findTag(name)) return false;
  // An unknown type gives null, which addTag() ignores; the list is then unchanged and the answer
  // false.
  MetaTag* tag = MetaTag::makeTag(type, name, nullptr);
  addTag(tag);
  return tag != nullptr;
}

void Meta::removeTag(const char* name) {
  MetaTag* tag = findTag(name);
  if (!tag) return;
  // Unlinking comes before deleting, so the list never holds a deleted tag. A further tag of the
  // same name becomes the one that lookups find.
  tags_.remove(tag);
  delete tag;
}

void Meta::removeTagById(int32_t id) {
  char name[2];
  if (wireNameOf(id, name)) removeTag(name);
}

void Meta::clear() {
  LLNode* cursor = nullptr;
  while (void* item = tags_.next(cursor)) delete static_cast<MetaTag*>(item);
  // The walk above leaves deleted pointers in the nodes, so the list must be emptied before
  // anything reads it.
  tags_.clear();
}

bool Meta::setValue(const char* name, const void* value) {
  MetaTag* tag = findTag(name);
  if (!tag) return false;
  tag->setValue(value);
  return true;
}

// Puts `fresh` in the place of `old` (or at the end when there is no old
// tag) and deletes the old one.
static void replaceTag(LL& tags, MetaTag* old, MetaTag* fresh) {
  // An unknown type produced no tag; the old one is then kept.
  if (!fresh) return;
  uint32_t index = 0;
  LLNode* cursor = nullptr;
  while (void* item = tags.next(cursor)) {
    if (item == old) {
      tags.set(index, fresh);
      delete old;
      return;
    }
    ++index;
  }
  tags.add(fresh);
}

void Meta::set(const char* name, const void* value, uint8_t type) {
  if (!name) return;
  MetaTag* tag = findTag(name);
  // With the same type the tag object stays, and so do pointers to it. Another type is another
  // class and needs a new object. What a null value does is up to the tag: a number keeps its old
  // value, a text or blob loses it.
  if (tag && tag->type() == type) {
    tag->setValue(value);
    return;
  }
  replaceTag(tags_, tag, MetaTag::makeTag(type, name, value));
}

void Meta::setById(int32_t id, const void* value) {
  const WellKnownTag* known = WellKnownTagTable::entry(id);
  // Id 0, ids 25 to 31 and ids outside the table have no type to build a tag from, so nothing is
  // stored.
  if (!known || known->type == 0) return;
  MetaTag* tag = findTagById(id);
  if (tag && tag->type() == known->type) {
    tag->setValue(value);
    return;
  }
  replaceTag(tags_, tag, MetaTag::makeTagById(id, value));
}

void* Meta::getValue(const char* name) {
  MetaTag* tag = findTag(name);
  return tag ? tag->getValue() : nullptr;
}

void* Meta::getValue(const char* name, uint8_t type) {
  MetaTag* tag = findTag(name);
  return tag && tag->type() == type ? tag->getValue() : nullptr;
}

bool Meta::tryGetInt(const char* name, uint32_t* out) {
  auto* value = static_cast<const uint32_t*>(getValue(name, TAGTYPE_INT));
  if (!value) return false;
  // With a null out the call is a plain test for an integer tag.
  if (out) *out = *value;
  return true;
}

uint32_t Meta::getInt(const char* name) {
  uint32_t value = 0;
  tryGetInt(name, &value);
  return value;
}

uint32_t Meta::getIntById(int32_t id) {
  char name[2];
  return wireNameOf(id, name) ? getInt(name) : 0;
}

float Meta::getFloat(const char* name) {
  auto* value = static_cast<const float*>(getValue(name, TAGTYPE_FLOAT));
  return value ? *value : 0.0f;
}

char* Meta::tagToString(const char* name, char* buffer, uint32_t size) {
  if (!buffer || size < 1) return buffer;
  MetaTag* tag = findTag(name);
  // The buffer is also emptied when the tag has no text form, such as a text tag without a value.
  if (!tag || !tag->toString(buffer, size)) buffer[0] = 0;
  return buffer;
}

char* Meta::tagToStringById(int32_t id, char* buffer, uint32_t size) {
  char name[2];
  if (wireNameOf(id, name)) return tagToString(name, buffer, size);
  if (buffer && size >= 1) buffer[0] = 0;
  return buffer;
}

void Meta::print() {
  LLNode* cursor = nullptr;
  while (void* item = tags_.next(cursor)) {
    auto* tag = static_cast<MetaTag*>(item);
    char text[256];
    if (!tag->toDisplayString(text, 255)) text[0] = 0;
    const char* name = tag->getName();
    mainUI->print("%s: %s\n", name ? name : "", text);
  }
}

// ---- MetaList ----

MetaList::MetaList() = default;

MetaList::~MetaList() = default;

bool MetaList::toNetwork(i4_file* s) { return saveList(s, &records_, true); }

bool MetaList::toDisk(i4_file* s) {
  if (!s || s->write_8(0x0E) != 1) return false;
  return saveList(s, &records_, false);
}

bool MetaList::readRecords(i4_file* s, bool network) {
  // Unsigned: a count with its top bit set lies about records that follow,
  // and the read stops at the first that is not there.
  uint32_t count = s->read_32();
  for (uint32_t i = 0; i < count; ++i) {
    // The pointer deletes a record that is refused or interrupted by an i4_err; only a completely
    // read one is released into the list.
    std::unique_ptr<Meta> record(newItem());
    if (!(network ? record->fromNetwork(s) : record->fromDisk(s))) {
      mainUI->debug("meta #:%u, n=%u\n", count, i);
      if (network) {
        mainUI->debug("ERROR: MetaList::fromNetwork()\n");
      } else {
        mainUI->reportError("ERROR: MetaList::fromDisk()\n");
      }
      return false;
    }
    add(record.release());
  }
  return true;
}

bool MetaList::fromDisk(i4_file* s) {
  if (!s || s->read_8() != 0x0E) return false;
  return readRecords(s, false);
}

bool MetaList::fromNetwork(i4_file* s) {
  if (!s) return false;
  try {
    return readRecords(s, true);
  } catch (i4_err&) {
    return false;
  }
}

uint32_t MetaList::byteSize() {
  // listSize() takes no lock itself, and no record may be deleted during its walk.
  std::lock_guard<LLsafe> hold(records_);
  return listSize(&records_);
}

Meta* MetaList::newItem() { return new Meta(); }

bool MetaList::load(const char* path) {
  i4_safe_file file(path, I4_FILE_READ);
  if (!file.file()) return false;
  try {
    // Bytes after the last record: the count said fewer than were saved.
    return fromDisk(file.file()) && file.file()->tell() == file.file()->size();
  } catch (i4_err&) {
    return false;
  }
}

// Writes the disk form; false for a failed write or an i4_err.
static bool writeDisk(MetaList* list, i4_file* f) {
  try {
    return list->toDisk(f);
  } catch (i4_err&) {
    return false;
  }
}

bool MetaList::save(const char* path, bool safe) {
  if (!path) return false;
  if (!safe) {
    std::unique_ptr<i4_file> f(i4_open_file(path, I4_FILE_WRITE | I4_FILE_TRUNCATE));
    return f && writeDisk(this, f.get());
  }
  i4_safe_file file(path, I4_FILE_WRITE | I4_FILE_TRUNCATE);
  if (!file.file()) return false;
  // Abandoning before close() keeps partial output from replacing the existing file.
  if (!writeDisk(this, file.file())) file.abandon();
  return file.close();
}

void MetaList::copyFrom(MetaList* other) {
  if (!other || other == this) return;
  // Both lists stay locked until the copy is complete, so deleteAll() on other cannot delete a
  // record while it is being copied.
  LLsafePairLock hold(&records_, &other->records_);
  // Only the pointers go, so the records dropped here need another owner to delete them.
  records_.LL::clear();
  LLNode* cursor = nullptr;
  while (void* item = other->records_.next(cursor)) {
    Meta* copy = newItem();
    copy->copyFrom(static_cast<Meta*>(item));
    records_.append(copy);
  }
}

void MetaList::removeAll(MetaList* other) {
  if (other) records_.removeAll(&other->records_);
}

void MetaList::add(Meta* record) { records_.add(record); }

Meta* MetaList::get(uint32_t index) { return static_cast<Meta*>(records_.get(index)); }

void MetaList::clear() { records_.clear(); }

void MetaList::deleteAll() {
  std::lock_guard<LLsafe> hold(records_);
  LLNode* cursor = nullptr;
  while (void* item = records_.next(cursor)) delete static_cast<Meta*>(item);
  // The list is emptied under the same lock as the deletions, so no other thread taking the lock
  // meets a deleted record.
  records_.LL::clear();
}

// After this, deleteAll() on one list leaves deleted records in the other; that one has to be
// emptied with clear().
void MetaList::addAll(MetaList* other) {
  if (other) records_.addAll(&other->records_);
}

void MetaList::print() {
  std::lock_guard<LLsafe> hold(records_);
  int32_t number = 0;
  LLNode* cursor = nullptr;
  while (void* item = records_.next(cursor)) {
    mainUI->report("\nMeta (%d)", number++);
    static_cast<Meta*>(item)->print();
  }
}
