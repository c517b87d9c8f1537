// The console commands of the friend list: listing friends and browsing and
// downloading what they share ("gfr"), adding a connected peer ("afr"),
// removing a friend ("rfr") and, in master mode, adding one by address
// ("ffriend").
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/meta/UserMeta.h"
#include "core/net/MessageQ.h"
#include "core/report/UIGateway.h"
#include "core/util/TextUtil.h"
#include "transfer/ClientPool.h"
#include "transfer/FriendList.h"
#include "transfer/Peer.h"
#include "ui/UIText.h"
#include "ui/console/AddressArguments.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FlockCLC.h"

namespace {

// One number of a "gfr" line and whether the letter r follows it, written
// onto it ("1r") or as the next word ("1 r").
struct Numbered {
  const char* word = nullptr;
  int32_t number = 0;
  bool again = false;
};

// The "gfr" words after the command word: at most friend, directory, file.
class FriendWords {
 public:
  explicit FriendWords(char* line) : words_(line) {
    words_.next();
    pending_ = words_.next();
  }
  // The next number, or one with a null word when none is left.
  Numbered next() {
    Numbered out;
    out.word = std::exchange(pending_, words_.next());
    if (!out.word) return out;
    out.number = i4atoi(out.word);
    size_t length = std::strlen(out.word);
    out.again = length > 0 && out.word[length - 1] == 'r';
    if (pending_ && std::strcmp(pending_, "r") == 0) {
      out.again = true;
      pending_ = words_.next();
    }
    return out;
  }

 private:
  CommandWords words_;
  const char* pending_ = nullptr;
};

void reportInvalid(const char* key, const char* builtIn, const char* word) {
  mainUI->report("%s %s", uiText(key, builtIn).c_str(), word ? word : "");
}

// "(n)\t<ID>\t<port>\t [not connected]" or "(n)\t<name>\t [connected]".
void listFriends(FriendList& friends) {
  int n = 0;
  for (UserMeta& user : friends.snapshot()) {
    ++n;
    // Listed Peers go only on the task thread, where commands run.
    std::string name;
    if (Peer* peer = friends.pool().lookupPeer(&user)) name = peer->getUserName();
    if (!name.empty()) {
      mainUI->report("(%d)\t%s\t [%s]", n, name.c_str(), uiText("connected", "connected").c_str());
      continue;
    }
    i4_str address;
    ipToString(user.id, address);
    mainUI->report("(%d)\t%s\t%u\t [%s]", n, address.c_str(), static_cast<unsigned>(user.port),
                   uiText("disCon", "not connected").c_str());
  }
}

}  // namespace

void FlockCLC::cmdGetFriends(char* line) {
  FriendList& friends = friendList;
  FriendWords words(line);
  const Numbered f = words.next();
  if (!f.word) {
    pager().reset();
    return listFriends(friends);
  }
  std::vector<UserMeta> all = friends.snapshot();
  if (f.number < 1 || static_cast<size_t>(f.number) > all.size())
    return reportInvalid("invalidFriendIndex", "Attempting to view invalid friend index:", f.word);
  UserMeta& user = all[static_cast<size_t>(f.number - 1)];
  const Numbered d = words.next();
  if (!d.word) {
    if (!f.again) pager().reset();
    return friends.fetchDirs(&user, f.again);
  }
  std::optional<std::string> directory = friends.directoryName(&user, d.number);
  if (!directory) return reportInvalid("invalidDirIndex", "Attempting to view invalid directory index:", d.word);
  const Numbered n = words.next();
  if (!n.word) {
    if (!d.again) pager().reset();
    return friends.fetchFiles(&user, directory->c_str(), d.again);
  }
  std::unique_ptr<FileMeta> record = friends.fileRecord(&user, d.number, n.number);
  if (!record) return reportInvalid("invalidDownloadFile", "Attempting to download invalid file:", n.word);
  if (messageQ.post(IMSG_STARTDOWNLOAD, record.get())) record.release();
}

void FlockCLC::cmdAddFriend(char* line) {
  CommandWords words(line);
  words.next();
  const char* word = words.next();
  if (!word) return reportInvalid("invalidPeerIndex", "invalid peer index:", "");
  const int32_t number = i4atoi(word);
  if (number < 1) return;
  std::optional<UserMeta> user;
  {
    LLsafe& peers = friendList.pool().getPeers();
    std::lock_guard<LLsafe> hold(peers);
    if (static_cast<uint32_t>(number) > peers.LL::size()) return;
    user.emplace(static_cast<Peer*>(peers.LL::get(static_cast<uint32_t>(number - 1)))->user);
  }
  friendList.addFriend(&*user);
  mainUI->report("%s", uiText("addedFriend", "added friend.").c_str());
}

void FlockCLC::cmdRemoveFriend(char* line) {
  CommandWords words(line);
  words.next();
  const char* word = words.next();
  if (word) friendList.removeFriend(i4atoi(word));
}

void FlockCLC::cmdForceFriend(char* line) {
  AddressArguments args(line);
  if (!args.usable()) return;
  UserMeta user = args.user();
  friendList.addFriend(&user);
  mainUI->report("forced friend.");
}
