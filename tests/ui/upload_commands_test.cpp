// The console's "vu" and "vq": the upload slots and the upload queue in
// their printed forms.
#include <gtest/gtest.h>

#include <string>

#include "core/meta/FileMeta.h"
#include "core/meta/MetaTag.h"
#include "core/settings/CoreOptions.h"
#include "core/util/TextUtil.h"
#include "download/SharedFiles.h"
#include "tests/ui/console_support.h"
#include "transfer/UploadPool.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// Filling all the bytes with b makes the hashes of different b differ, so a test can name a file
// or a user by one small number.
UniqueID hashOf(uint8_t b) {
  UniqueID id;
  for (uint8_t& x : id.data) x = b;
  return id;
}

UserMeta user(int n, const char* name) {
  UserMeta u;
  u.id = parseIP(("10.0.0." + std::to_string(n)).c_str());
  u.port = static_cast<uint16_t>(5000 + n);
  u.hash = hashOf(static_cast<uint8_t>(n));
  u.setName(name);
  return u;
}

struct UploadCommands : ::testing::Test {
  UploadCommands() {
    auto* record = new FileMeta();
    record->fileHash = hashOf(1);
    record->setById(TAG_NAME, "song.mp3");
    int32_t priority = 2;
    record->setById(TAG_PRIORITY, &priority);
    SharedFiles::current().addSharedFile(record);
    // The speeds are program-wide settings, so the values found here are put back by the
    // destructor for the tests that follow.
    savedUp = coreOptions.currentUpSpeed;
    savedMax = coreOptions.maxUpSpeed;
  }
  ~UploadCommands() override {
    SharedFiles::current().removeSharedFile(hashOf(1));
    // Clearing before and after the slots are released leaves the queue empty even if a release
    // touches it.
    uploadPool.queue().clear();
    for (UploadSlot* slot : uploadPool.slots()) slot->setRequest(nullptr);
    uploadPool.queue().clear();
    coreOptions.currentUpSpeed = savedUp;
    coreOptions.maxUpSpeed = savedMax;
  }

  CapturedReporter out;
  ScriptedInput input{false};
  // Declared after input, whose address it takes, so it is destroyed first.
  FlockCLC table{&input};
  double savedUp = 0, savedMax = 0;
};

TEST_F(UploadCommands, ViewUploadsListsEachSlotAndTheTotal) {
  UserMeta waiting = user(3, "carol");
  // Index 1 is the second slot and prints as "(2)"; the exact text also expects the pool to have
  // two slots.
  uploadPool.slots()[1]->setRequest(&waiting);
  coreOptions.currentUpSpeed = 1.5;
  coreOptions.maxUpSpeed = 20.25;
  table.execute("vu");
  EXPECT_EQ(out.text(),
            "File Name\t\tWho\t\tSpeed\n"
            "(1) \t\t0.0\n"
            "(2) \tcarol\t0.0\n"
            "Total: 1.50 (20.25)\n");
  out.clear();
  table.execute("master");
  out.clear();
  table.execute("vu");
  EXPECT_NE(out.text().find("(1) \t\t0.0 (-30000)\n"), std::string::npos);
  table.execute("master -");
}

TEST_F(UploadCommands, ViewQueueListsTheGroupsAndTheirUsers) {
  uploadPool.queue().enqueue(user(1, "ann"), hashOf(1));
  uploadPool.queue().enqueue(user(2, "bob"), hashOf(2));
  uploadPool.queue().enqueue(user(4, "dan"), hashOf(1));
  table.execute("vq");
  EXPECT_EQ(out.text(),
            "Upload Queue (3): \n"
            "(1) song.mp3 2:\n"
            "\t1) ann\n"
            "\t2) dan\n"
            "(2) ???? 0:\n"
            "\t1) bob\n");
}

}  // namespace
