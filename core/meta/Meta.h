// Records and record lists: everything the program writes to files and to
// the network in its own byte layout.
//
// Record (Meta), disk and network alike: u32 tag count, then the tag records
// in list order. Record list (MetaList), disk form: the marker byte 0x0E, u32
// record count, each record's disk form; network form: the same without the
// marker. All integers little-endian.
#pragma once

#include <cstdint>

#include "core/util/LL.h"

class i4_file;
class MetaTag;

// What can be written and read in the program's own byte layout. Every
// operation answers whether it succeeded; a false read leaves the object
// holding what was read before the failure, and callers discard it.
class Serializable {
 public:
  virtual bool toNetwork(i4_file* s) = 0;
  virtual bool fromNetwork(i4_file* s) = 0;
  virtual bool toDisk(i4_file* s) = 0;
  virtual bool fromDisk(i4_file* s) = 0;
  // The size of the network form.
  virtual uint32_t byteSize() = 0;
  virtual ~Serializable() = default;

  // Writes the item count and every Serializable of the list, in the
  // network or the disk form. The LLsafe form holds the list's lock
  // throughout, goes on past an item that answers false and stops at an
  // i4_err; the LL form stops at the first failing item and lets an i4_err
  // pass to the caller. Answers whether everything was written.
  static bool saveList(i4_file* s, LLsafe* list, bool network);
  static bool saveList(i4_file* s, LL* list, bool network);
  // 4 + the byteSize of every Serializable of the list (no lock taken).
  static uint32_t listSize(LL* list);
};

// A record: an owned list of tags in insertion order. Names compare exactly;
// an id stands for the well-known tag named by its one-byte wire name; a
// nameless tag matches no name. Not locked: one thread at a time, or the
// lock of the list that holds the record.
class Meta : public Serializable {
 public:
  Meta();
  // A copy of every tag of other.
  Meta(const Meta& other);
  // Deletes every tag.
  ~Meta() override;
  // The tag list record; false when a write failed.
  bool toNetwork(i4_file* s) override;
  bool toDisk(i4_file* s) override;
  // Replace the tags by those read; false (reported) when a tag is refused
  // or the stream ends. fromDisk then drops the tags read on a stream end;
  // fromNetwork keeps them.
  bool fromNetwork(i4_file* s) override;
  bool fromDisk(i4_file* s) override;
  uint32_t byteSize() override;
  // Replaces every tag by a copy of other's; null changes nothing.
  virtual void copyFrom(const Meta* other);
  Meta& operator=(const Meta& other);

  // The first tag of the name, or null.
  MetaTag* findTag(const char* name);
  // The first tag named by the id's wire name, or null.
  MetaTag* findTagById(int32_t id);
  // Appends the tag; the record owns it. Null is ignored.
  void addTag(MetaTag* tag);
  // Appends an empty tag of the type unless the name has a tag; answers
  // whether it appended.
  bool addTagIfAbsent(const char* name, uint8_t type);
  // Unlinks and deletes the first tag of the name, if any.
  void removeTag(const char* name);
  void removeTagById(int32_t id);
  // Deletes every tag.
  void clear();
  // Sets the value of the name's tag from a pointer to a value of that tag's
  // own type; false when the name has no tag.
  bool setValue(const char* name, const void* value);
  // Sets the name's tag to the value of the type; a missing tag is appended,
  // one of another type is replaced in its place.
  void set(const char* name, const void* value, uint8_t type);
  // The same for a well-known id, with the table's type.
  void setById(int32_t id, const void* value);
  // The tag's value pointer (MetaTag::getValue), or null.
  void* getValue(const char* name);
  // The same, but null unless the tag has the given type: use it for values
  // that came from a file or a peer.
  void* getValue(const char* name, uint8_t type);
  // The integer of the name's integer tag; false (out untouched) when the
  // name has no tag of type integer.
  bool tryGetInt(const char* name, uint32_t* out);
  // The integer of the name's integer tag, 0 when there is none.
  uint32_t getInt(const char* name);
  uint32_t getIntById(int32_t id);
  // The float of the name's float tag, 0.0 when there is none.
  float getFloat(const char* name);
  // The tag's text form into buffer (size bytes, terminated); an empty text
  // when the name has no tag. Answers buffer.
  char* tagToString(const char* name, char* buffer, uint32_t size);
  char* tagToStringById(int32_t id, char* buffer, uint32_t size);
  // The tags themselves, for walks.
  LL* tagList() { return &tags_; }
  // "%s: %s\n" with each tag's display name and shown text
  // (MetaTag::toDisplayString), through the reporter.
  void print();

 protected:
  LL tags_;
};

// A locked list of records. Destroying it, clear() and copyFrom() leave the
// records alive: whoever owns them deletes them (deleteAll()).
class MetaList : public Serializable {
 public:
  MetaList();
  ~MetaList() override;
  bool toNetwork(i4_file* s) override;
  // Appends the records read to those held; false after the first record
  // that fails (reported; the records read before it stay).
  bool fromNetwork(i4_file* s) override;
  bool toDisk(i4_file* s) override;
  // As fromNetwork, after the marker byte (anything but 0x0E: false with
  // nothing read further). An i4_err raised on the way passes to the caller.
  bool fromDisk(i4_file* s) override;
  // 4 + the records' sizes (the marker is not counted).
  uint32_t byteSize() override;
  // A new empty record of the list's kind.
  virtual Meta* newItem();
  // Appends the records of the file's disk form (the file under its name,
  // else the ".bak" file left by a save that did not finish); false when it
  // cannot be opened, reading fails (the records read before stay) or bytes
  // are left after the last record.
  virtual bool load(const char* path);
  // Writes the disk form. With safe set the file is replaced only by a
  // complete write (see i4_safe_file); otherwise it is written in place.
  // False when it cannot be opened or a write failed.
  virtual bool save(const char* path, bool safe);
  // Empties this list (records not deleted), then appends a copy (newItem +
  // Meta::copyFrom) of each record of other; null changes nothing.
  virtual void copyFrom(MetaList* other);
  // Removes every record pointer that other holds (nothing deleted).
  virtual void removeAll(MetaList* other);

  // Appends the record; the list holds it.
  void add(Meta* record);
  // The record at index, or null.
  Meta* get(uint32_t index);
  // The list itself, for walks between lock() and unlock().
  LLsafe* list() { return &records_; }
  void lock() { records_.lock(); }
  void unlock() { records_.unlock(); }
  // Empties the list; the records are not deleted.
  void clear();
  // Deletes every record and empties the list.
  void deleteAll();
  // Appends every record pointer of other (the records are then in both).
  void addAll(MetaList* other);
  // Each record, numbered from 0, through the reporter.
  void print();

 protected:
  // Reads the record count and the records, appending them; false (and
  // reported) at the first record that fails, which is not kept.
  bool readRecords(i4_file* s, bool network);

  LLsafe records_;
};

#include "core/meta/MetaTag.h"
