// The friends file "friend.met" (0x0E, u32 count, user records in disk form:
// u32 ID, u16 port, 16-byte user hash, tag list) loaded into a friend list,
// which is then told of directory and file lists for each friend.
//
// Checks: no more friends than the bytes can hold (a record takes at least
// 26 bytes), loading appends to the friends held; a save loads back to the
// same friends and a second save writes the same bytes; lists told for a
// friend are cached under it and the list stays the same length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/meta/FileList.h"
#include "fuzz/fuzz_support.h"
#include "transfer/FriendList.h"

namespace {

constexpr size_t kSmallestRecord = 4 + 2 + 16 + 4;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet();
  fuzz::enterScratchDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile("friend.met", data, size);
  FriendList friends;
  friends.addAddress(0x0100007F, 4662);
  friends.load("friend.met");
  const size_t loaded = friends.size() - 1;
  fuzz::check(loaded * kSmallestRecord <= size, "no more friends than the bytes hold");

  fuzz::check(friends.save("saved.met"), "save");
  FriendList again;
  again.load("saved.met");
  fuzz::check(again.size() == friends.size(), "a save loads back alike");
  fuzz::check(again.save("saved2.met"), "second save");
  fuzz::check(fuzz::readFile("saved.met") == fuzz::readFile("saved2.met"),
              "a second save writes the same bytes");

  for (UserMeta& user : friends.snapshot()) {
    friends.gotDirectories(&user, {"a", "b"});
    FileList none;
    friends.gotFiles(&user, "a", &none);
    friends.gotFiles(&user, "elsewhere", &none);
    fuzz::check(friends.directoryName(&user, 1).has_value(), "a friend's directories are cached");
  }
  fuzz::check(friends.size() == again.size(), "lists make no friends");
  return 0;
}
