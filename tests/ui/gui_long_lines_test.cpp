// A command line from a remote GUI may hold 65,534 characters, where a
// typed line holds 254. Every command word of the console (the master
// table's too) runs such a line whole and cleanly, as one long argument and
// as thousands of short ones; the sanitizer builds show any handler that
// reads or writes past a buffer of its own. Left out: "exit", which ends
// the process, and "temp" and "in", which create the directory named.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/meta/FileMeta.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "download/TransferSettings.h"
#include "overlay/Service.h"
#include "tests/support/test_support.h"
#include "tests/ui/console_support.h"
#include "transfer/HashThread.h"
#include "transfer/TransferHandler.h"
#include "ui/AdminOptions.h"
#include "ui/console/FlockCLC.h"

namespace {

// Frees what the commands post for a task thread the test does not run.
class Drain : public MessageHandler {
 public:
  void handleMessage(MessageQ::Message* m) override {
    switch (m->id) {
      case IMSG_SEARCH:
        if (auto* s = static_cast<ServiceSearch*>(m->pointer())) s->release();
        break;
      case IMSG_STARTDOWNLOAD:
        delete static_cast<FileMeta*>(m->pointer());
        break;
      case IMSG_BOOTFROM:
        delete static_cast<Meta*>(m->pointer());
        break;
      case IMSG_IMPORTTEMP:
        delete static_cast<i4_str*>(m->pointer());
        break;
      case IMSG_ADDLINKSOURCE:
        delete static_cast<LinkSource*>(m->pointer());
        break;
      default:
        break;
    }
  }
};

void drain() {
  static Drain handler;
  for (uint32_t id : {IMSG_SEARCH, IMSG_STARTDOWNLOAD, IMSG_BOOTFROM, IMSG_IMPORTTEMP, IMSG_ADDLINKSOURCE})
    messageQ.setHandler(&handler, id);
  while (messageQ.size() > 0) messageQ.doTask(0);
}

TEST(GuiLongLines, EveryCommandWordRunsALineOf65534CharactersWhole) {
  testsupport::ScratchDir dir;
  uitest::CapturedReporter out;
  uitest::ScriptedInput input;
  hashThread.host.wake = [] {};
  const std::set<std::string> skipped{"exit", "temp", "in"};
  const std::string savedName = coreOptions.ownName() ? coreOptions.ownName() : "";
  struct Filler {
    const char* label;
    std::string text;
  };
  std::string words;
  while (words.size() < 65534) words += "abcd ";
  const Filler fillers[] = {{"one long argument", std::string(65534, 'x')}, {"thousands of short arguments", words}};
  for (const Filler& filler : fillers) {
    SCOPED_TRACE(filler.label);
    FlockCLC console(&input);
    console.execute("master");
    std::vector<std::string> names;
    for (const Command& c : console.masterCommands()) names.push_back(c.name.c_str());
    for (const Command& c : console.commands()) names.push_back(c.name.c_str());
    for (const std::string& name : names) {
      if (skipped.count(name)) continue;
      SCOPED_TRACE(name);
      std::string line = name + " " + filler.text;
      line.resize(65534);
      console.execute(line.c_str());
      EXPECT_TRUE(console.done());
      console.pager().show(input);
      drain();
    }
  }
  coreOptions.setUserName(savedName.c_str());
  adminOptions.name = "";
  adminOptions.pass = "";
  mainUI->setVerbose(false);
}

}  // namespace
