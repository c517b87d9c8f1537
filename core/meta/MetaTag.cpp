/*
 * Builds, reads, writes and shows single tags, with one class for each kind of value. A stored tag
 * is a type byte, a name and a value: readTag() takes the type byte, makeTag() picks the class by
 * it, and fromBytes() fills in name and value. A one-byte name doubles as an id into a shared
 * table, which supplies display name and flags. That table can be changed while running and has no
 * lock. A stream that ends inside a tag raises an i4_err deep in the value readers, and readTag()
 * catches it and drops the tag.
 */
#include "core/meta/MetaTag.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/report/UIGateway.h"
#include "core/util/StreamRead.h"
#include "core/util/TextUtil.h"
#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/string/format.h"

// ---- the well-known tag table ----

namespace {

// Slot 0 belongs to no tag but is kept, so that an id is its own index.
constexpr int32_t TABLE_SIZE = TAG_LAST_WELL_KNOWN + 1;

// The wire name is the id as one character plus the terminator, so id 0 gets an empty name. flagB
// is 0 for each entry.
constexpr WellKnownTag builtIn(int32_t id, uint32_t type, uint8_t flagA, const char* name) {
  return WellKnownTag{type, flagA, 0, name, {static_cast<char>(id), 0}};
}

// Entries must stand in id order, because lookups index by id. Type 0 marks a slot without a tag.
// Display names need not be unique: ids 19 and 24 are both "Priority", so only the id tells them
// apart.
constexpr WellKnownTag BUILT_IN[TABLE_SIZE] = {
    builtIn(0, 0, 0, ""),
    builtIn(1, TAGTYPE_STRING, 1, "Name"),
    builtIn(2, TAGTYPE_INT, 0, "Size"),
    builtIn(3, TAGTYPE_STRING, 0, "Type"),
    builtIn(4, TAGTYPE_STRING, 0, "Format"),
    builtIn(5, TAGTYPE_STRING, 1, "Collection Type"),
    builtIn(6, TAGTYPE_STRING, 0, "Part path"),
    builtIn(7, TAGTYPE_128, 0, "Part Hash"),
    builtIn(8, TAGTYPE_INT, 0, "part trans"),
    builtIn(9, TAGTYPE_INT, 0, "gap start"),
    builtIn(10, TAGTYPE_INT, 0, "gap end"),
    builtIn(11, TAGTYPE_STRING, 1, "Description"),
    builtIn(12, TAGTYPE_INT, 0, "ping"),
    builtIn(13, TAGTYPE_INT, 0, "history"),
    builtIn(14, TAGTYPE_INT, 0, "pref"),
    builtIn(15, TAGTYPE_INT, 0, "Port"),
    builtIn(16, TAGTYPE_INT, 0, "IP"),
    builtIn(17, TAGTYPE_INT, 0, "Version"),
    builtIn(18, TAGTYPE_STRING, 0, "tempFileName"),
    builtIn(19, TAGTYPE_INT, 0, "Priority"),
    builtIn(20, TAGTYPE_INT, 0, "state"),
    builtIn(21, TAGTYPE_INT, 0, "Availability"),
    builtIn(22, TAGTYPE_INT, 0, "QTime"),
    builtIn(23, TAGTYPE_INT, 0, "parts"),
    builtIn(24, TAGTYPE_INT, 0, "Priority"),
    builtIn(25, 0, 0, ""),
    builtIn(26, 0, 0, ""),
    builtIn(27, 0, 0, ""),
    builtIn(28, 0, 0, ""),
    builtIn(29, 0, 0, ""),
    builtIn(30, 0, 0, ""),
    builtIn(31, 0, 0, ""),
    builtIn(32, TAGTYPE_INT, 0, "flags"),
};

// Constant-initialised, so it is valid before any initialiser runs.
WellKnownTag table[TABLE_SIZE] = {
    BUILT_IN[0],  BUILT_IN[1],  BUILT_IN[2],  BUILT_IN[3],  BUILT_IN[4],  BUILT_IN[5],  BUILT_IN[6],
    BUILT_IN[7],  BUILT_IN[8],  BUILT_IN[9],  BUILT_IN[10], BUILT_IN[11], BUILT_IN[12], BUILT_IN[13],
    BUILT_IN[14], BUILT_IN[15], BUILT_IN[16], BUILT_IN[17], BUILT_IN[18], BUILT_IN[19], BUILT_IN[20],
    BUILT_IN[21], BUILT_IN[22], BUILT_IN[23], BUILT_IN[24], BUILT_IN[25], BUILT_IN[26], BUILT_IN[27],
    BUILT_IN[28], BUILT_IN[29], BUILT_IN[30], BUILT_IN[31], BUILT_IN[32],
};
// Display names set from the message texts; owned here for the whole run.
char* replacedNames[TABLE_SIZE];

// Id 0 marks a tag without a well-known id, so it is refused here although the table has a slot
// for it.
bool isWellKnown(int32_t id) { return id >= 1 && id <= TAG_LAST_WELL_KNOWN; }

}  // namespace

// Constructing an object resets the shared table and so undoes every earlier setDisplayName().
WellKnownTagTable::WellKnownTagTable() { fill(); }

void WellKnownTagTable::fill() {
  for (int32_t id = 0; id < TABLE_SIZE; ++id) {
    table[id] = BUILT_IN[id];
    // The entry points at its built-in name again before the replaced text is freed. A pointer
    // obtained from getName() before this may be dangling afterwards.
    i4_free(replacedNames[id]);
    replacedNames[id] = nullptr;
  }
}

// The pointer leads into the live table, so a later setDisplayName() shows through it.
const WellKnownTag* WellKnownTagTable::entry(int32_t id) {
  return id >= 0 && id < TABLE_SIZE ? &table[id] : nullptr;
}

void WellKnownTagTable::setDisplayName(int32_t id, const char* text) {
  if (!isWellKnown(id)) return;
  // The copy is made before the old text is freed, so text may be the current display name itself.
  // Null becomes an empty name.
  char* copy = i4strdup(text ? text : "");
  i4_free(replacedNames[id]);
  replacedNames[id] = copy;
  table[id].displayName = copy;
}

// ---- reading helpers ----

namespace {

// Raised when the stream ends inside a tag record; readTag drops such a tag
// without a message.
void cutShort() { i4_error("tag record cut short"); }

// A short read does not return, so callers use the buffer without a test of their own.
void readExactly(i4_file* s, void* buffer, uint32_t n) {
  if (readUpTo(s, buffer, n) != n) cutShort();
}

// Reads a stored text (u16 length, then the bytes) and keeps at most its
// first max bytes, the rest read and dropped. Answers false, the stream left
// after the length field, for the length 0xFFFF, which no stored text has.
bool readStoredText(i4_file* s, uint16_t max, i4_str& out) {
  uint8_t field[2];
  readExactly(s, field, 2);
  // The low byte comes first: the bytes 5 and 1 give 5 + 256 = 261.
  uint16_t length = static_cast<uint16_t>(field[0] | field[1] << 8);
  if (length == 0xFFFF) return false;
  uint16_t keep = length < max ? length : max;
  std::string kept(keep, '\0');
  readExactly(s, kept.data(), keep);
  char dropped[512];
  // The surplus must be read to bring the stream to the next field. With length 1000 and max 128,
  // 872 bytes are left and go in chunks of 512 and 360.
  for (uint32_t left = length - keep; left > 0;) {
    uint32_t chunk = left < sizeof dropped ? left : sizeof dropped;
    readExactly(s, dropped, chunk);
    left -= chunk;
  }
  out = i4_str(kept.data(), keep);
  return true;
}

}  // namespace

// ---- MetaTag ----

MetaTag::MetaTag(const char* name, uint8_t type) : name_(name), type_(type) {}

uint32_t MetaTag::byteSize() {
  // A nameless tag is written with the name "n", hence the 1. The 3 is the type byte and the two
  // length bytes: a one-byte name with a 4-byte value makes 3 + 1 + 4 = 8.
  uint32_t nameBytes = name_.c_str() ? static_cast<uint32_t>(name_.length()) : 1;
  return 3 + nameBytes + valueSize();
}

bool MetaTag::toBytes(i4_file* s) {
  if (!s) return false;
  try {
    if (s->write_8(type_) != 1) return false;
    // readName() turns "n" back into no name, so a tag really named "n" does not keep its name
    // through a write and a read.
    i4strwrite(name_.c_str() ? name_.c_str() : "n", s);
    return writeValue(s);
  } catch (i4_err&) {
    if (type_ == TAGTYPE_STRING) {
      mainUI->debug("**I4 error in MetaTagString::toBytes()\n");
    } else {
      mainUI->debug("**I4 error in MetaTag::toBytes()\n");
    }
    return false;
  }
}

void MetaTag::readName(i4_file* s) {
  // Id and name are reset first, so that both early returns leave a nameless tag without an id.
  id_ = 0;
  name_ = static_cast<const char*>(nullptr);
  i4_str stored;
  // A refused length leaves the tag nameless; its value follows the length field.
  if (!readStoredText(s, MAX_NAME, stored)) return;
  if (stored == "n") return;
  size_t length = stored.length();
  // A single byte is its own id, sign-extended: 2 stays 2, while 0xC8 becomes -56 and lies outside
  // the table. Longer names keep id 0.
  if (length < 2) id_ = length == 0 ? 0 : static_cast<int8_t>(*stored.c_str());
  name_ = static_cast<i4_str&&>(stored);
}

// The type byte is not read here, although toBytes() writes it: readTag() has already used it to
// choose the class.
bool MetaTag::fromBytes(i4_file* s) {
  if (!s) return false;
  readName(s);
  return readValue(s);
}

bool MetaTag::fromString(const char*) { return false; }

MetaTag* MetaTag::makeTag(uint8_t type, const char* name, const void* value) {
  switch (type) {
    case TAGTYPE_128: return new MetaTag128(name, value);
    case TAGTYPE_STRING: return new MetaTagString(name, value);
    case TAGTYPE_INT: return new MetaTagInt(name, value);
    case TAGTYPE_FLOAT: return new MetaTagFloat(name, value);
    case TAGTYPE_BOOL: return new MetaTagBool(name, value);
    case TAGTYPE_BOOLARRAY: return new MetaTagBoolArray(name, value);
    case TAGTYPE_BLOB: return new MetaTagBlob(name, value);
    case TAGTYPE_64: return new MetaTag64(name, value);
    // A value of unknown type has no known length, so a reader cannot skip it. Null makes the
    // reader give up the record.
    default:
      mainUI->reportError("ERROR: unknown type MetaTag::makeTag() %d\n", type);
      return nullptr;
  }
}

MetaTag* MetaTag::makeTagById(int32_t id, const void* value) {
  const WellKnownTag* known = WellKnownTagTable::entry(id);
  if (!known) return nullptr;
  MetaTag* tag = makeTag(static_cast<uint8_t>(known->type), known->wireName, value);
  // The constructors take only a name; the id is what getName(), the flags and toDisplayString()
  // go by.
  if (tag) tag->id_ = id;
  return tag;
}

MetaTag* MetaTag::readTag(i4_file* s) {
  if (!s) return nullptr;
  // Declared outside the try block so that a tag half read when the i4_err is raised can still be
  // deleted below.
  MetaTag* tag = nullptr;
  try {
    tag = makeTag(s->read_8(), nullptr, nullptr);
    if (tag && tag->fromBytes(s)) return tag;
    mainUI->reportError("error in tag from bytes\n");
  } catch (i4_err&) {
    // The record was cut short: dropped without a message.
  }
  delete tag;
  return nullptr;
}

// A one-byte name such as "A" has id 65, beyond the table, and is answered as stored. Ids 25 to 31
// pass the test and answer an empty name until one is set.
const char* MetaTag::getName() const {
  if (isWellKnown(id_)) return table[id_].displayName;
  return name_.c_str();
}

// Tags outside the table answer 1; within it just ids 1, 5 and 11 do.
uint8_t MetaTag::flagA() const { return isWellKnown(id_) ? table[id_].flagA : 1; }

uint8_t MetaTag::flagB() const { return isWellKnown(id_) ? table[id_].flagB : 1; }

// ---- fixed-size values ----

namespace {

bool usable(const char* buffer, uint32_t size) { return buffer && size >= 1; }

// i4_snprintf() takes its size as an int, and a larger value would turn negative.
int clampSize(uint32_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size); }

}  // namespace

template <typename T, uint8_t Code>
void MetaTagScalar<T, Code>::setValue(const void* value) {
  // Null keeps the present value, which is how readTag() can build a tag before its value is
  // known.
  if (value) memcpy(&value_, value, sizeof(T));
}

template <typename T, uint8_t Code>
bool MetaTagScalar<T, Code>::writeValue(i4_file* s) {
  uint64_t bits = 0;
  memcpy(&bits, &value_, sizeof(T));
  uint8_t bytes[sizeof(T)];
  // The lowest byte goes first: the integer 258 is written as 2, 1, 0, 0. Going through bits lets
  // a float be shifted too, since its pattern is copied and not converted.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return writeWhole(s, bytes, sizeof(T));
}

template <typename T, uint8_t Code>
bool MetaTagScalar<T, Code>::readValue(i4_file* s) {
  uint8_t bytes[sizeof(T)];
  // A record cut short raises here, before value_ is touched.
  readExactly(s, bytes, sizeof(T));
  uint64_t bits = 0;
  // The byte is widened before the shift, because an 8-byte value needs shifts up to 56, more than
  // an int can take.
  for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  memcpy(&value_, &bits, sizeof(T));
  return true;
}

// The member bodies are defined only here, so each value type used elsewhere needs its
// instantiation in this list.
template class MetaTagScalar<uint32_t, TAGTYPE_INT>;
template class MetaTagScalar<float, TAGTYPE_FLOAT>;
template class MetaTagScalar<uint64_t, TAGTYPE_64>;
template class MetaTagScalar<uint8_t, TAGTYPE_BOOL>;

char* MetaTagInt::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size)) return nullptr;
  return i4_snprintf(buffer, clampSize(size), "%d", static_cast<int32_t>(value_));
}

char* MetaTag::toDisplayString(char* buffer, uint32_t size) {
  const bool unsignedQuantity = id_ == TAG_SIZE || id_ == TAG_PARTTRANS || id_ == TAG_GAPSTART ||
                                id_ == TAG_GAPEND || id_ == TAG_PORT;
  // The choice goes by id, not by the name shown. A size of 3000000000 prints as such here,
  // whereas toString() would give -1294967296.
  if (type_ != TAGTYPE_INT || !unsignedQuantity) return toString(buffer, size);
  if (!usable(buffer, size)) return nullptr;
  return i4_snprintf(buffer, clampSize(size), "%u", *static_cast<const uint32_t*>(getValue()));
}

bool MetaTagInt::fromString(const char* text) {
  if (!text) return false;
  value_ = static_cast<uint32_t>(i4atoi(text));
  return true;
}

char* MetaTagFloat::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size)) return nullptr;
  return i4_snprintf(buffer, clampSize(size), "%f", static_cast<double>(value_));
}

bool MetaTagFloat::fromString(const char* text) {
  if (!text) return false;
  value_ = static_cast<float>(atof(text));
  return true;
}

char* MetaTag64::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size)) return nullptr;
  // The standard snprintf() takes an unsigned size, so no clamping is needed.
  snprintf(buffer, size, "%" PRId64, static_cast<int64_t>(value_));
  return buffer;
}

bool MetaTag64::fromString(const char* text) {
  if (!text) return false;
  value_ = static_cast<uint64_t>(i4atoi64(text));
  return true;
}

void MetaTagBool::setValue(const void* value) {
  // Any non-zero byte becomes 1, so the value is held and written as 0 or 1 only.
  if (value) value_ = *static_cast<const uint8_t*>(value) ? 1 : 0;
}

bool MetaTagBool::readValue(i4_file* s) {
  value_ = s->read_8() ? 1 : 0;
  return true;
}

char* MetaTagBool::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size)) return nullptr;
  return i4strncpy(buffer, value_ ? "true" : "false", size);
}

bool MetaTagBool::fromString(const char* text) {
  // Null, a text beginning with '0' and exactly "false" give 0. Everything else gives 1, including
  // "False", "no" and an empty text.
  value_ = !text || text[0] == '0' || strcmp(text, "false") == 0 ? 0 : 1;
  return true;
}

// ---- identifier ----

MetaTag128::MetaTag128(const char* name, const void* value) : MetaTag(name, TAGTYPE_128) {
  setValue(value);
}

void MetaTag128::setValue(const void* value) {
  if (value) value_ = *static_cast<const UniqueID*>(value);
}

char* MetaTag128::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size)) return nullptr;
  char* hex = value_.toHex();
  i4_snprintf(buffer, clampSize(size), "%s", hex);
  // The text from toHex() belongs to the caller and goes back through free(), not i4_free().
  free(hex);
  return buffer;
}

bool MetaTag128::fromString(const char* text) { return value_.fromHex(text); }

bool MetaTag128::readValue(i4_file* s) {
  // Raising instead of answering false makes readTag() drop the tag without a message.
  if (!value_.read(s)) cutShort();
  return true;
}

// ---- text ----

MetaTagString::MetaTagString(const char* name, const void* value)
    : MetaTag(name, TAGTYPE_STRING), value_(static_cast<const char*>(nullptr)) {
  setValue(value);
}

MetaTag* MetaTagString::clone() const {
  auto* copy = new MetaTagString(*this);
  // Setting the value anew puts the copy under the MAX_VALUE limit too; a missing value stays
  // missing.
  copy->setValue(value_.c_str());
  return copy;
}

void MetaTagString::setValue(const void* value) {
  const char* text = static_cast<const char*>(value);
  // Null means no value, which differs from an empty text: toString() answers null for it.
  value_ = text ? i4_str(text, MAX_VALUE) : i4_str(static_cast<const char*>(nullptr));
}

char* MetaTagString::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size) || !value_.c_str()) return nullptr;
  return i4strncpy(buffer, value_.c_str(), size);
}

bool MetaTagString::fromString(const char* text) {
  if (!text) return false;
  value_ = text;
  return true;
}

bool MetaTagString::writeValue(i4_file* s) {
  i4strwrite(value_.c_str(), s);
  return true;
}

// A refused length fails the whole tag here, unlike in readName(), where the tag merely goes
// without a name.
bool MetaTagString::readValue(i4_file* s) { return readStoredText(s, MAX_VALUE, value_); }

// ---- bit array ----

MetaTagBoolArray::MetaTagBoolArray(const char* name, const void* value)
    : MetaTag(name, TAGTYPE_BOOLARRAY) {
  if (value) setValue(value);
}

bool MetaTagBoolArray::writeValue(i4_file* s) { return value_.write(s); }

bool MetaTagBoolArray::readValue(i4_file* s) {
  if (!value_.read(s)) cutShort();
  return true;
}

char* MetaTagBoolArray::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size)) return nullptr;
  value_.toString(buffer, size - 1);
  return buffer;
}

bool MetaTagBoolArray::fromString(const char* text) {
  size_t length = i4strlen(text);
  if (length == 0 || length > 0xFFFF) return false;
  // Only ones are set below, so the zeros depend on resize() leaving the bits clear. "101" sets
  // bits 0 and 2; a character other than '1' counts as zero.
  value_.resize(static_cast<uint32_t>(length));
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '1') value_.set(static_cast<uint32_t>(i), true);
  return true;
}

// ---- blob ----

MetaTagBlob::MetaTagBlob(const char* name, const void* value) : MetaTag(name, TAGTYPE_BLOB) {
  setValue(value);
}

// The copy gets its own bytes, because a shared pointer would be freed by both destructors.
MetaTagBlob::MetaTagBlob(const MetaTagBlob& other) : MetaTag(other) { setValue(&other.value_); }

MetaTagBlob::~MetaTagBlob() { release(); }

void MetaTagBlob::release() {
  i4_free(value_.data);
  // Length and pointer are reset together, so a second release or a write meets an empty blob.
  value_ = BlobValue{0, nullptr};
}

void MetaTagBlob::setValue(const void* value) {
  const BlobValue* blob = static_cast<const BlobValue*>(value);
  // Given its own value, release() would free the bytes before they are copied.
  if (blob == &value_) return;
  release();
  if (!blob || blob->length == 0 || !blob->data) return;
  value_.data = static_cast<uint8_t*>(i4_malloc(blob->length));
  memcpy(value_.data, blob->data, blob->length);
  value_.length = blob->length;
}

char* MetaTagBlob::toString(char* buffer, uint32_t size) {
  if (!usable(buffer, size)) return nullptr;
  // One place is kept for the terminator, and a byte may be cut in half: 0x12 0x34 with size 4
  // gives "123".
  uint32_t room = size - 1;
  uint32_t at = 0;
  for (uint32_t i = 0; i < value_.length && at < room; ++i) {
    buffer[at++] = hexDigit(value_.data[i] >> 4);
    if (at < room) buffer[at++] = hexDigit(value_.data[i] & 15);
  }
  buffer[at] = 0;
  return buffer;
}

bool MetaTagBlob::writeValue(i4_file* s) {
  if (s->write_32(value_.length) != 4) return false;
  // An empty blob is its length field alone, so the null data pointer is not passed on.
  return value_.length == 0 || writeWhole(s, value_.data, value_.length);
}

bool MetaTagBlob::readValue(i4_file* s) {
  // The old bytes go first, so a read that fails leaves an empty blob.
  release();
  uint32_t length = s->read_32();
  uint32_t size = s->size();
  // The position is compared with the size first, because the unsigned size - at would wrap. With
  // size 100 and position 40, a length of 60 passes and 61 is refused.
  uint32_t at = s->tell();
  // A length beyond what the stream holds is a record cut short; it is never
  // allocated.
  if (at > size || length > size - at) cutShort();
  if (length == 0) return true;
  auto* data = static_cast<uint8_t*>(i4_malloc(length));
  if (readUpTo(s, data, length) != length) {
    // The buffer is not yet in value_, so it must be freed before cutShort() raises or it would
    // leak.
    i4_free(data);
    cutShort();
  }
  value_ = BlobValue{length, data};
  return true;
}
