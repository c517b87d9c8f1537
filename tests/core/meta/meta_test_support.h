// Helpers shared by the tag, record and safe-file tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/report/UIGateway.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"

namespace metatest {

// Sends everything reported to a temporary file for the object's lifetime,
// with debug lines shown, and restores the previous reporter afterwards.
class ReportCapture {
 public:
  ReportCapture() : out_(tmpfile()), ui_(out_), previous_(mainUI) {
    ui_.setVerbose(true);
    mainUI = &ui_;
  }
  ~ReportCapture() {
    mainUI = previous_;
    fclose(out_);
  }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  // Everything reported since the last take().
  std::string take() {
    fflush(out_);
    std::string text;
    fseek(out_, taken_, SEEK_SET);
    for (int c; (c = fgetc(out_)) != EOF;) text += static_cast<char>(c);
    taken_ = ftell(out_);
    return text;
  }

 private:
  FILE* out_;
  long taken_ = 0;
  UIGateway ui_;
  UIGateway* previous_;
};

// A fixed memory file over exactly the given bytes (a copy held here), so a
// read past the end is seen by the sanitizers.
class Input {
 public:
  explicit Input(const std::vector<uint8_t>& bytes)
      : bytes_(new uint8_t[bytes.size() ? bytes.size() : 1]),
        file_(bytes_.get(), static_cast<uint32_t>(bytes.size()), 0) {
    std::copy(bytes.begin(), bytes.end(), bytes_.get());
  }
  i4_file* file() { return &file_; }
  uint32_t position() { return file_.tell(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  i4_ram_file_class file_;
};

// The bytes a writer puts into a growable memory file, or nothing when it
// answers false.
template <typename Writer>
std::vector<uint8_t> written(Writer write, bool* ok = nullptr) {
  i4_ram_file_class f(nullptr, 0, 64);
  bool result = write(&f);
  if (ok) *ok = result;
  std::vector<uint8_t> bytes(f.buffer(), f.buffer() + f.size());
  i4_free(f.buffer());
  return bytes;
}

inline std::vector<uint8_t> diskForm(Serializable& s) {
  return written([&](i4_file* f) { return s.toDisk(f); });
}
inline std::vector<uint8_t> networkForm(Serializable& s) {
  return written([&](i4_file* f) { return s.toNetwork(f); });
}

// A tag holding the value.
template <typename T>
std::unique_ptr<MetaTag> tag(uint8_t type, const char* name, T value) {
  return std::unique_ptr<MetaTag>(MetaTag::makeTag(type, name, &value));
}
inline std::unique_ptr<MetaTag> textTag(const char* name, const char* text) {
  return std::unique_ptr<MetaTag>(MetaTag::makeTag(TAGTYPE_STRING, name, text));
}

}  // namespace metatest
