// The importers: each gives a newly hashed file's record the tags of the
// formats it knows ("Type", "Format" and, for some, media facts read from the
// file). ImportMaster (transfer/ImportMaster.h) asks them in a fixed order
// until one accepts the file.
//
// Tags added: "Type" and "Format" are the well-known tags 3 and 4 (strings);
// every other tag is a named tag, a string unless its importer says u32.
#pragma once

#include <cstdint>

class FileMeta;
class i4_file;

class Importer {
 public:
  // Adds the file's tags to record and answers true when the importer takes
  // the file; false (reading nothing when the extension is not its own) lets
  // the next importer try. file is open for reading, owned by the caller;
  // extension is the name's last extension in lower case ("" for none).
  // Hashing thread only. May raise i4_err, which ImportMaster catches.
  virtual bool import(FileMeta* record, i4_file* file, const char* extension) = 0;
  virtual ~Importer() = default;

 protected:
  // Appends the well-known "Type" and "Format" string tags.
  static void addTypeAndFormat(FileMeta* record, const char* type, const char* format);
  // Appends a named string tag (the value is cut to 128 characters).
  static void addString(FileMeta* record, const char* name, const char* value);
  // Appends a named string tag unless value is empty.
  static void addStringIfAny(FileMeta* record, const char* name, const char* value);
  // Appends a named u32 tag.
  static void addInt(FileMeta* record, const char* name, uint32_t value);
};

// Reads exactly n bytes at offset without moving the file's position; false
// when fewer arrive (a short read is no data at all) or when the range does
// not lie below 4 GiB.
bool readFully(i4_file* file, uint64_t offset, void* buffer, uint32_t n);

// True when extension is one of the null-terminated list.
bool extensionIn(const char* extension, const char* const* list);

// Importers that take a fixed list of extensions without reading the file:
// Type = the list's type, Format = the extension.
class ListImporter : public Importer {
 public:
  bool import(FileMeta* record, i4_file* file, const char* extension) override;

 protected:
  // type and extensions are static texts (the list ends with null).
  ListImporter(const char* type, const char* const* extensions) : type_(type), extensions_(extensions) {}

 private:
  const char* type_;
  const char* const* extensions_;
};

// "mp3": Type "Audio", Format "mp3", the ID3v1 fields "Artist", "Album",
// "Title" (each only when not empty), "length" and "bitrate" (u32, kbit/s),
// but only when a frame header is found (transfer/MP3Info.h). "ogg", "mod":
// Type and Format. "shn": also "MD5 Hash", the whole file's MD5 in hex, read
// from the open file (empty when it cannot be read).
class MP3Importer : public Importer {
 public:
  bool import(FileMeta* record, i4_file* file, const char* extension) override;
};

// "gif", "bmp", "png", "jpg", "jpeg", "psd": Type "Image".
class PictureImporter : public ListImporter {
 public:
  PictureImporter();
};

// "rm", "mov", "wmv", "mpeg", "mpg", "asf", "m2v", "vcd": Type "Video".
class RMImporter : public ListImporter {
 public:
  RMImporter();
};

// "exe", "bat", "com", "zip", "rar", "ace", "sit", "iso", "gz", "tar", "bin": Type "Pro".
class AppImporter : public ListImporter {
 public:
  AppImporter();
};

// "pdf", "txt", "doc", "rtf", "xls", "html": Type "Doc".
class DocImporter : public ListImporter {
 public:
  DocImporter();
};

// Any file: Format = the extension when there is one. Always takes the file.
class DefaultImporter : public Importer {
 public:
  bool import(FileMeta* record, i4_file* file, const char* extension) override;
};
