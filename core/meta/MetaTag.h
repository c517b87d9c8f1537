// Tags: one named, typed value each, the building block of every record the
// program stores or sends. A tag is named by a text, or by a one-byte id from
// the well-known tag table, which also gives that id its type and display name.
//
// Tag record, the same on disk and on the network (integers little-endian):
//   u8 type code (1 to 8), u16 name length L, L name bytes, the value bytes.
// A nameless tag is written with the name "n"; a well-known tag with the one
// byte of its id as its name.
#pragma once

#include <cstdint>

#include "core/meta/Meta.h"
#include "core/util/BoolArray.h"
#include "core/util/UniqueID.h"
#include "i4min/string/string.h"

class i4_file;

// Type codes, as stored in the first byte of a tag record.
enum : uint8_t {
  TAGTYPE_128 = 1,        // UniqueID: 16 raw bytes
  TAGTYPE_STRING = 2,     // text, at most 128 characters: u16 length + bytes
  TAGTYPE_INT = 3,        // u32
  TAGTYPE_FLOAT = 4,      // IEEE single, 4 bytes
  TAGTYPE_BOOL = 5,       // one byte, 0 or 1
  TAGTYPE_BOOLARRAY = 6,  // BoolArray stream form
  TAGTYPE_BLOB = 7,       // u32 length + bytes
  TAGTYPE_64 = 8,         // u64
};

// Well-known tag ids (names as the table gives them).
enum : int32_t {
  TAG_NAME = 1,
  TAG_SIZE = 2,
  TAG_TYPE = 3,
  TAG_FORMAT = 4,
  TAG_COLLECTION = 5,
  TAG_PARTPATH = 6,
  TAG_PARTHASH = 7,
  TAG_PARTTRANS = 8,
  TAG_GAPSTART = 9,
  TAG_GAPEND = 10,
  TAG_DESCRIPTION = 11,
  TAG_PING = 12,
  TAG_HISTORY = 13,
  TAG_PREF = 14,
  TAG_PORT = 15,
  TAG_IP = 16,
  TAG_VERSION = 17,
  TAG_TEMPFILENAME = 18,
  TAG_PRIORITY = 19,
  TAG_STATE = 20,
  TAG_AVAILABILITY = 21,
  TAG_QTIME = 22,
  TAG_PARTS = 23,
  TAG_DLPRIORITY = 24,
  TAG_FLAGS = 32,
  TAG_LAST_WELL_KNOWN = 32,
};

// One entry of the well-known tag table. Empty entries have type 0.
struct WellKnownTag {
  uint32_t type;
  uint8_t flagA;
  uint8_t flagB;
  const char* displayName;
  char wireName[2];  // the id, then 0: the name under which the tag is stored
};

// The table of ids 0 to 32. It holds the built-in entries from the start of
// the process; the application main runs fill() at start and the message
// texts then replace some display names. Written on the main thread before
// other threads run, read afterwards from every thread without a lock.
class WellKnownTagTable {
 public:
  // Fills the table (see fill()).
  WellKnownTagTable();
  // Restores every entry to its built-in type, flags and display name.
  static void fill();
  // The entry of an id, null outside 0 to 32.
  static const WellKnownTag* entry(int32_t id);
  // Replaces an id's display name by a copy of text (null: ""); ids outside
  // 1 to 32 are ignored.
  static void setDisplayName(int32_t id, const char* text);
};

// The value of a blob tag: length bytes at data (null when length is 0).
struct BlobValue {
  uint32_t length;
  uint8_t* data;
};

class MetaTag : public Serializable {
 public:
  // Both forms are the tag record.
  bool toNetwork(i4_file* s) override { return toBytes(s); }
  bool fromNetwork(i4_file* s) override { return fromBytes(s); }
  bool toDisk(i4_file* s) override { return toBytes(s); }
  bool fromDisk(i4_file* s) override { return fromBytes(s); }
  // The size of the tag record: 3 + name bytes (1 for a nameless tag) + value
  // bytes. An empty bit array counts 3 value bytes though it writes 2.
  uint32_t byteSize() override;
  ~MetaTag() override = default;

  // Writes the tag record; false for a null stream or any write that failed.
  virtual bool toBytes(i4_file* s);
  // Reads the name and the value, the type byte having been read already;
  // false when the value is refused (the tag must then be discarded). A name
  // stored with the length 0xFFFF leaves the tag nameless and the value is
  // read from the bytes after that length. A record cut short raises i4_err.
  virtual bool fromBytes(i4_file* s);
  // A new tag of the same class, name, id and value; the caller owns it.
  virtual MetaTag* clone() const = 0;
  // Pointer to the value: the text for a string tag (null when it has none),
  // else the value field (u32, float, u8, u64, UniqueID, BoolArray, BlobValue).
  virtual void* getValue() = 0;
  // Copies the value from a pointer to a value of the tag's type; a string
  // is cut to 128 characters. Null empties a string, bit-array or blob tag
  // and leaves the other types unchanged.
  virtual void setValue(const void* value) = 0;
  // The text form into buffer (at most size - 1 characters, terminated);
  // answers buffer, or null when nothing was written (no buffer, size 0, a
  // string tag without text).
  virtual char* toString(char* buffer, uint32_t size) = 0;
  // Sets the value from its text form; false when the text is not accepted.
  virtual bool fromString(const char* text);
  // The text the console shows: the text form, except that the integer tags
  // of sizes, offsets and ports (the well-known Size, part trans, gap start,
  // gap end and Port) show unsigned, as they are meant: a size of 2 GiB or
  // more, a port above 32,767. Answers as toString.
  char* toDisplayString(char* buffer, uint32_t size);

  // A new tag of the type code with the name (null: nameless) and value
  // (null: empty), id 0. An unknown type code is reported and answers null.
  static MetaTag* makeTag(uint8_t type, const char* name, const void* value);
  // A new tag of a well-known id: the table's type, the id's wire name.
  // Null (and no tag) for ids without a table entry.
  static MetaTag* makeTagById(int32_t id, const void* value);
  // Reads one tag record; null when the record is refused (reported through
  // the reporter) or cut short by the end of the stream (dropped without a
  // message). The caller owns the tag.
  static MetaTag* readTag(i4_file* s);

  // The display name of a well-known id (1 to 32), else the tag's own name
  // (null for a nameless tag).
  const char* getName() const;
  // The table's flags of a well-known id (1 to 32); 1 for any other id.
  uint8_t flagA() const;
  uint8_t flagB() const;
  // The tag's own name as stored; null for a nameless tag.
  const char* name() const { return name_.c_str(); }
  int32_t id() const { return id_; }
  void setId(int32_t id) { id_ = id; }
  uint8_t type() const { return type_; }

 protected:
  MetaTag(const char* name, uint8_t type);
  MetaTag(const MetaTag& other) = default;
  MetaTag& operator=(const MetaTag&) = delete;

  // Longest stored name kept; the rest of a longer one is read and dropped.
  static constexpr uint16_t MAX_NAME = 100;

  virtual bool writeValue(i4_file* s) = 0;
  // Reads the value; false when it is refused, i4_err when the stream ends
  // inside it.
  virtual bool readValue(i4_file* s) = 0;
  virtual uint32_t valueSize() = 0;

 private:
  void readName(i4_file* s);

  int32_t id_ = 0;
  i4_str name_;
  uint8_t type_;
};

// Tags of a fixed-size little-endian value.
template <typename T, uint8_t Code>
class MetaTagScalar : public MetaTag {
 public:
  void* getValue() override { return &value_; }
  void setValue(const void* value) override;
  T value() const { return value_; }

 protected:
  MetaTagScalar(const char* name, const void* value) : MetaTag(name, Code) { setValue(value); }
  bool writeValue(i4_file* s) override;
  bool readValue(i4_file* s) override;
  uint32_t valueSize() override { return sizeof(T); }

  T value_{};
};

class MetaTagInt : public MetaTagScalar<uint32_t, TAGTYPE_INT> {
 public:
  MetaTagInt(const char* name, const void* value) : MetaTagScalar(name, value) {}
  MetaTag* clone() const override { return new MetaTagInt(*this); }
  // Signed decimal.
  char* toString(char* buffer, uint32_t size) override;
  // Decimal with an optional '-'; false for null.
  bool fromString(const char* text) override;
};

class MetaTagFloat : public MetaTagScalar<float, TAGTYPE_FLOAT> {
 public:
  MetaTagFloat(const char* name, const void* value) : MetaTagScalar(name, value) {}
  MetaTag* clone() const override { return new MetaTagFloat(*this); }
  // Six decimals.
  char* toString(char* buffer, uint32_t size) override;
  bool fromString(const char* text) override;
};

class MetaTag64 : public MetaTagScalar<uint64_t, TAGTYPE_64> {
 public:
  MetaTag64(const char* name, const void* value) : MetaTagScalar(name, value) {}
  MetaTag* clone() const override { return new MetaTag64(*this); }
  // Signed decimal.
  char* toString(char* buffer, uint32_t size) override;
  bool fromString(const char* text) override;
};

class MetaTagBool : public MetaTagScalar<uint8_t, TAGTYPE_BOOL> {
 public:
  MetaTagBool(const char* name, const void* value) : MetaTagScalar(name, nullptr) { setValue(value); }
  MetaTag* clone() const override { return new MetaTagBool(*this); }
  // Any non-zero byte is stored as 1.
  void setValue(const void* value) override;
  // "true" or "false".
  char* toString(char* buffer, uint32_t size) override;
  // 0 for null, a text beginning with "0", or "false"; otherwise 1. Always true.
  bool fromString(const char* text) override;

 protected:
  bool readValue(i4_file* s) override;
};

class MetaTag128 : public MetaTag {
 public:
  MetaTag128(const char* name, const void* value);
  MetaTag* clone() const override { return new MetaTag128(*this); }
  void* getValue() override { return &value_; }
  void setValue(const void* value) override;
  // 32 lower-case hexadecimal digits.
  char* toString(char* buffer, uint32_t size) override;
  // Exactly 32 hexadecimal digits.
  bool fromString(const char* text) override;

 protected:
  bool writeValue(i4_file* s) override { return value_.write(s); }
  bool readValue(i4_file* s) override;
  uint32_t valueSize() override { return 16; }

 private:
  UniqueID value_;
};

class MetaTagString : public MetaTag {
 public:
  // At most 128 characters of the value are kept.
  static constexpr uint16_t MAX_VALUE = 128;
  MetaTagString(const char* name, const void* value);
  MetaTag* clone() const override;
  void* getValue() override { return const_cast<char*>(value_.c_str()); }
  void setValue(const void* value) override;
  char* toString(char* buffer, uint32_t size) override;
  // Takes the whole text (no length limit); false for null.
  bool fromString(const char* text) override;

 protected:
  bool writeValue(i4_file* s) override;
  bool readValue(i4_file* s) override;
  uint32_t valueSize() override { return 2 + static_cast<uint32_t>(value_.length()); }

 private:
  i4_str value_;
};

class MetaTagBoolArray : public MetaTag {
 public:
  MetaTagBoolArray(const char* name, const void* value);
  MetaTag* clone() const override { return new MetaTagBoolArray(*this); }
  void* getValue() override { return &value_; }
  void setValue(const void* value) override { value_.assign(static_cast<const BoolArray*>(value)); }
  // One '1' or '0' per bit, bit 0 first.
  char* toString(char* buffer, uint32_t size) override;
  // Bit i set when character i is '1'; false for a null or empty text and
  // for one longer than a stored array can be (65535 bits).
  bool fromString(const char* text) override;

 protected:
  bool writeValue(i4_file* s) override;
  bool readValue(i4_file* s) override;
  uint32_t valueSize() override { return value_.byteSize(); }

 private:
  BoolArray value_;
};

class MetaTagBlob : public MetaTag {
 public:
  MetaTagBlob(const char* name, const void* value);
  MetaTagBlob(const MetaTagBlob& other);
  ~MetaTagBlob() override;
  MetaTag* clone() const override { return new MetaTagBlob(*this); }
  void* getValue() override { return &value_; }
  // Copies the block; null empties the blob.
  void setValue(const void* value) override;
  // Two upper-case hexadecimal digits per byte.
  char* toString(char* buffer, uint32_t size) override;

 protected:
  bool writeValue(i4_file* s) override;
  // Refuses a length larger than what the stream still holds.
  bool readValue(i4_file* s) override;
  uint32_t valueSize() override { return 4 + value_.length; }

 private:
  void release();

  BlobValue value_{0, nullptr};
};
