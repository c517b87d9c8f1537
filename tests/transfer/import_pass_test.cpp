// The importers behind the hashing thread: one pass over a directory of
// hostile files among good ones ends, shares every file with the tags it
// gets when imported alone, stores them in "known.met" as they are, and a
// second pass from the saved list shares them again without importing.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "core/meta/FileList.h"
#include "core/net/MessageQ.h"
#include "tests/core/net/reporter_capture.h"
#include "tests/transfer/media_bytes.h"
#include "transfer/HashThread.h"

using namespace mediatest;

namespace {

// One pass of a hashing thread over dir, its steps run here, with the
// program's importers as its import hook; imports are counted.
// The records it posts are taken as the transfer handler takes them.
struct Pass : MessageHandler {
  Pass(FileList& known, const std::string& dir, const std::string& knownPath) {
    master.registerImporters();
    thread.host.knownFiles = &known;
    thread.host.queue = &queue;
    thread.host.savePass = [&known, knownPath] { EXPECT_TRUE(known.save(knownPath.c_str(), true)); };
    thread.host.import = [this](FileMeta* record) {
      ++imports;
      return master.import(record);
    };
    thread.host.pause = [](int) {};
    thread.host.wake = [] {};
    for (uint32_t id : {IMSG_ENDDOWNLOAD, IMSG_UNHANDLED17, IMSG_ADDSHAREDFILE}) queue.setHandler(this, id);
    auto* list = new LL;
    list->add(new i4_str(dir.c_str()));
    thread.setDirectories(list);
    int steps = 0;
    while (thread.step())
      if (++steps > 1000) {
        ADD_FAILURE() << "the pass does not end";
        break;
      }
    while (queue.doTask(0)) {
    }
  }
  void handleMessage(MessageQ::Message* message) override {
    if (message->id != IMSG_ADDSHAREDFILE) return;
    if (FileMeta* record = thread.takeRecord(static_cast<HashedRecord*>(message->pointer())))
      shared[record->name()].reset(record);
  }
  std::vector<TagView> tags(const std::string& name) {
    auto it = shared.find(name);
    if (it == shared.end()) return {str("missing", name)};
    std::vector<TagView> all = tagsOf(*it->second);
    std::erase_if(all, [](const TagView& t) { return t.name == "Size"; });
    return all;
  }

  ImportMaster master;
  MessageQ queue;
  HashThread thread;
  std::map<std::string, std::unique_ptr<FileMeta>> shared;  // by name
  int imports = 0;
};

// A good file of each importer reading contents, with the tags it gets.
struct GoodFile {
  const char* name;
  Bytes bytes;
  std::vector<TagView> tags;
};

std::vector<GoodFile> goodFiles() {
  Bytes mp3 = mp3Bytes(160000);
  Bytes record(128, 0);
  std::copy_n("TAGGood Title", 13, record.begin());
  mp3.insert(mp3.end(), record.begin(), record.end());
  return {
      {"good.mp3", mp3,
       {str("Type", "Audio"), str("Format", "mp3"), str("Title", "Good Title"), str("length", "00:10"),
        u32("bitrate", 128)}},
      {"good.flac", flacFile({streamInfo(44100, 2, 16, 441000), comments("maker", {"TITLE=Intro"})}),
       {str("Type", "Audio"), str("Format", "flac"), str("Vendor", "maker"), str("Title", "Intro"),
        u32("Num Channels", 2), u32("Sample Rate", 44100), u32("Bits per Sample", 16), u32("Total Samples", 441000),
        str("Length", "00:10"), str("Raw Audio MD5", std::string(32, '1'))}},
      {"good.avi", avi(cat({avih(), strl(strh("vids", "XVID", 1, 25, 135000))})),
       {str("Type", "Video"), str("Format", "avi"), str("codec", "XVID"), str("length", "1:30")}},
      {"notes.txt", Bytes(10, 'x'), {str("Type", "Doc"), str("Format", "txt")}},
  };
}

}  // namespace

TEST(ImportPass, HostileFilesAmongGoodOnesInOnePassAndAgainFromKnownFiles) {
  testsupport::ScratchDir scratch;
  nettest::CapturedReporter reporter;
  std::string dir = scratch.file("share");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::vector<GoodFile> good = goodFiles();
  std::vector<HostileFile> hostile = hostileFiles();
  std::set<std::string> names;
  for (const GoodFile& f : good) {
    testsupport::writeBytes(dir + "/" + f.name, f.bytes);
    names.insert(f.name);
  }
  for (const HostileFile& f : hostile) {
    testsupport::writeBytes(dir + "/" + f.name, f.bytes);
    names.insert(f.name);
  }
  std::string knownPath = scratch.file("known.met");

  FileList known;
  {
    Pass pass(known, dir, knownPath);
    EXPECT_EQ(pass.imports, int(names.size()));
    EXPECT_EQ(pass.shared.size(), names.size());
    for (const GoodFile& f : good) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(pass.tags(f.name), f.tags);
    }
    // Each file has the tags it gets alone: none of another file's.
    for (const HostileFile& f : hostile) {
      SCOPED_TRACE(f.name);
      ImportMaster alone;
      alone.registerImporters();
      EXPECT_EQ(pass.tags(f.name), importTags(alone, dir + "/" + f.name));
    }
    // "known.met" read from its layout holds every record with its tags,
    // names and types as imported.
    std::vector<std::vector<TagView>> stored = readKnownFile(knownPath);
    ASSERT_EQ(stored.size(), names.size());
    for (std::vector<TagView>& tags : stored) {
      ASSERT_FALSE(tags.empty());
      ASSERT_EQ(tags[0].name, "\x01");
      std::string name = tags[0].text;
      SCOPED_TRACE(name);
      std::erase_if(tags, [](const TagView& t) { return t.name == "\x01" || t.name == "\x02"; });
      std::vector<TagView> shared = pass.tags(name);
      for (TagView& t : shared) {
        if (t.name == "Type") t.name = "\x03";
        if (t.name == "Format") t.name = "\x04";
      }
      EXPECT_EQ(tags, shared);
    }
  }
  known.deleteAll();

  // A restart: the saved list, and no file imported again.
  FileList loaded;
  ASSERT_TRUE(loaded.load(knownPath.c_str()));
  Pass again(loaded, dir, knownPath);
  EXPECT_EQ(again.imports, 0);
  EXPECT_EQ(again.shared.size(), names.size());
  for (const GoodFile& f : good) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(again.tags(f.name), f.tags);
  }
  loaded.deleteAll();
}
