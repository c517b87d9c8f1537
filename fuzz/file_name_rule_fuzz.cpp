// The file-name component rule on arbitrary names, and the final move that
// uses it. The first input byte is the room given (in bytes); the rest, up to
// a NUL, is the name as a record or a peer would bring it.
//
// The result is one plain entry name: not empty, within the room (never
// below 4), without '/', '\\' or control characters, neither "." nor "..",
// and unchanged by a second pass. A name that is already such an entry name
// and fits comes back as it is. A file moved into a directory under the
// result lands directly inside that directory and nowhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "download/FileNameRule.h"
#include "download/FinalMove.h"
#include "fuzz/fuzz_support.h"

namespace {

bool plainEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

// Moves a fresh file into "in" under the component: it must arrive as a
// direct child, and the directory must be empty again once it is removed.
void moveIn(const std::string& component) {
  std::FILE* source = std::fopen("source", "w");
  fuzz::check(source != nullptr && std::fclose(source) == 0, "source file");
  i4_str out;
  MoveOutcome outcome = moveWithoutReplacing("source", component.c_str(), "in", out);
  fuzz::check(outcome == MoveOutcome::Moved, "a plain entry name can be taken in an empty directory");
  fuzz::check(std::string(out.c_str()) == "in/" + component, "the file is directly inside");
  fuzz::check(unlink(out.c_str()) == 0 && rmdir("in") == 0 && mkdir("in", 0777) == 0, "nothing else arrived");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  mkdir("in", 0777);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t room = data[0];
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  name = name.c_str();  // a C text ends at its first NUL
  UniqueID hash;
  hash.data[0] = 0xAB;

  std::string out = safeComponent(name.c_str(), hash, room).c_str();
  fuzz::check(plainEntryName(out), "one plain entry name");
  fuzz::check(out.size() <= std::max<size_t>(room, 4), "within the room");
  fuzz::check(out == safeComponent(out.c_str(), hash, room).c_str(), "a second pass changes nothing");
  if (plainEntryName(name) && name.size() <= std::max<size_t>(room, 4)) {
    fuzz::check(out == name, "a plain name that fits is kept");
  }
  moveIn(out);
  return 0;
}
