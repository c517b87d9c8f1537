// What the importer fuzz targets share: one importer run over the input as
// a file in memory (reads past its end find nothing), the record's tags,
// and the checks every importer must pass: it raises nothing, a second
// import of the same bytes gives the same tags, so does one after another
// file, and the record's stored form reads back to the same tags (so no
// tag name passes for another tag).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "fuzz/fuzz_support.h"
#include "transfer/Importer.h"

namespace fuzz {

struct ImportedTag {
  std::string name;  // as stored: a well-known tag by its one-byte id
  uint8_t type;
  std::string text;
  bool operator==(const ImportedTag& o) const { return name == o.name && type == o.type && text == o.text; }
};
using ImportedTags = std::vector<ImportedTag>;

inline ImportedTags tagsOf(FileMeta& record) {
  ImportedTags out;
  for (uint32_t i = 0; i < record.tagList()->size(); ++i) {
    auto* tag = static_cast<MetaTag*>(record.tagList()->get(i));
    char text[300] = {};
    tag->toString(text, sizeof text);
    out.push_back({tag->name() ? tag->name() : "", tag->type(), text});
  }
  return out;
}

// The tags an import of bytes as a file with the extension gives a record
// (its name tag first); accepted tells whether the importer took it.
inline ImportedTags importOnce(Importer& importer, const Bytes& bytes, const char* extension, bool* accepted) {
  FileMeta record;
  record.setName((std::string("input.") + extension).c_str());
  Input in(bytes);
  try {
    *accepted = importer.import(&record, &in, extension);
  } catch (const i4_err& e) {
    std::fprintf(stderr, "raised: %s\n", e.text());
    check(false, "an importer raises nothing for a bad file");
  }
  ImportedTags tags = tagsOf(record);
  Bytes stored = form(record, false);
  FileMeta again;
  check(readForm(again, stored, false), "the stored record reads back");
  check(tagsOf(again) == tags, "the stored record reads back with the same tags");
  return tags;
}

// Imports input, again, then other, then input once more: the same tags
// and the same answer each time. Answers the tags.
inline ImportedTags importRepeatably(Importer& importer, const Bytes& input, const Bytes& other,
                                     const char* extension, bool* accepted) {
  ImportedTags first = importOnce(importer, input, extension, accepted);
  bool again = false;
  check(importOnce(importer, input, extension, &again) == first && again == *accepted,
        "a second import gives the same tags");
  bool ignored = false;
  importOnce(importer, other, extension, &ignored);
  check(importOnce(importer, input, extension, &again) == first && again == *accepted,
        "an import after another file gives the same tags");
  return first;
}

// The tag of that stored name, or null.
inline const ImportedTag* findTag(const ImportedTags& tags, const std::string& name) {
  for (const ImportedTag& t : tags)
    if (t.name == name) return &t;
  return nullptr;
}

// The stored names of the well-known "Type" and "Format" tags.
inline std::string typeName() { return std::string(1, char(TAG_TYPE)); }
inline std::string formatName() { return std::string(1, char(TAG_FORMAT)); }

}  // namespace fuzz
