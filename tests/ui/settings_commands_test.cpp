/*
 * Types settings commands into a FlockCLC table and compares the exact text each one prints, then
 * covers how AdminOptions loads from and saves to a CoreOptions. Each command scenario gets a
 * fresh console, runs its lines in order and ends with a check. The commands change the
 * process-wide coreOptions and adminOptions, so SavedSettings copies its fields from them first
 * and writes them back when the scenario ends.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "core/settings/CoreOptions.h"
#include "tests/support/test_support.h"
#include "tests/ui/console_support.h"
#include "ui/AdminOptions.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

// The settings the commands change, put back after each scenario.
struct SavedSettings {
  int32_t maxConnections = coreOptions.maxConnections;
  double lineDown = coreOptions.lineDown;
  double up = coreOptions.uploadLimit();
  double down = coreOptions.downloadLimit();
  // A copy of the text, so it survives the renaming done by the commands.
  std::string name = coreOptions.ownName();
  AdminOptions admin = adminOptions;

  ~SavedSettings() {
    coreOptions.maxConnections = maxConnections;
    coreOptions.lineDown = lineDown;
    // Upload goes back before download because the download limit is capped by the upload limit in
    // force.
    coreOptions.setUploadLimit(up);
    coreOptions.setDownloadLimit(down);
    coreOptions.setUserName(name.c_str());
    adminOptions = admin;
  }
};

// An empty said means the line must print nothing, which is how mcon and lines refuse a bad
// number.
struct Step {
  std::string line;
  std::string said;
};

// The steps share one table and the same settings, so a query such as "mcon" shows what the steps
// before it left.
struct Scenario {
  const char* what;
  std::vector<Step> steps;
  std::function<void(FlockCLC&)> check;
};

void noCheck(FlockCLC&) {}

TEST(SettingsCommands, ChangeAndShowTheirSettings) {
  const std::string longName(200, 'n');
  const std::vector<Scenario> scenarios = {
      {"mcon takes whole numbers only",
       {{"mcon 40", "Done.\n"}, {"mcon 12x", ""}, {"mcon", "40\n"}, {"mcon 99999999999", ""},
        {"mcon -3", "Done.\n"}, {"mcon", "-3\n"}, {"mcon 0x10", ""}, {"mcon", "-3\n"}},
       [](FlockCLC&) { EXPECT_EQ(coreOptions.maxConnections, -3); }},
      {"name sets the rest of the line",
       {{"name bob", "ok.\n"}, {"name", "bob\n"}, {"name  x", "ok.\n"}, {"name", " x\n"}, {"name,comma", " x\n"}},
       noCheck},
      {"name keeps what the settings keep",
       {{"name " + longName, "ok.\n"}},
       [&longName](FlockCLC&) { EXPECT_EQ(std::string(coreOptions.ownName()), longName.substr(0, 64)); }},
      {"dumax sets the upload limit first, so its cap applies",
       {{"dumax 0 0", "Done.\n"}, {"dumax 10 3", "Done.\n"}, {"dumax", "d/u: 9.00/3.00\n"}, {"dumax 10", "d/u: 9.00/3.00\n"},
        {"dumax abc 7", "Done.\n"}, {"dumax", "d/u: 28.00/7.00\n"}, {"dumax 12.5 0", "Done.\n"},
        {"dumax", "d/u: 12.50/0.00\n"}, {"dumax 1e39 0", "Done.\n"}, {"dumax", "d/u: 0.00/0.00\n"},
        {"dumax 2 1e300", "Done.\n"}, {"dumax", "d/u: 2.00/0.00\n"}, {"dumax 0x10 0x20", "Done.\n"},
        {"dumax", "d/u: 0.00/0.00\n"}, {"dumax 2.5e1 inf", "Done.\n"}, {"dumax", "d/u: 25.00/0.00\n"}},
       noCheck},
      {"verbose switches debug lines",
       {{"verbose", "Verbose mode on.\n"}, {"verbose -", "Verbose mode off.\n"}, {"verbose x", "Verbose mode on.\n"},
        {"verbose -x", "Verbose mode off.\n"}},
       [](FlockCLC&) { EXPECT_FALSE(mainUI->verbose()); }},
      {"line keeps a decimal speed and shows it truncated",
       {{"line 33.7", "Done.\n"}, {"line", "33\n"}, {"line abc", "Done.\n"}, {"line", "0\n"}, {"line 1e300", "Done.\n"},
        {"line", std::to_string(INT_MAX) + "\n"}, {"line nan", "Done.\n"}, {"line", "0\n"}, {"line 0x10", "Done.\n"}, {"line", "0\n"},
        {"line 17e", "Done.\n"}, {"line", "17\n"}, {"line -.5e1x", "Done.\n"}, {"line", "-5\n"}, {"line inf", "Done.\n"},
        {"line", "0\n"}},
       [](FlockCLC&) { EXPECT_EQ(coreOptions.lineDown, 0.0); }},
      {"lines sets the page length; 0 and non-numbers are refused",
       {{"lines 5", "set.\n"}, {"lines", "5\n"}, {"lines 0", ""}, {"lines 5x", ""}, {"lines 0x10", ""}, {"lines", "5\n"},
        {"lines 010", "set.\n"}, {"lines", "10\n"}, {"lines -1", "set.\n"}},
       [](FlockCLC& t) { EXPECT_EQ(t.pager().pageLength(), 4294967295u); }},
      {"echo prints the rest literally",
       {{"echo hello", "hello\n"}, {"echo %s %d", "%s %d\n"}, {"echo", ""}, {"echo ", ""}, {"echo  two  blanks", " two  blanks\n"}},
       noCheck},
      {"aport keeps ports a door can use",
       {{"aport 5000", "Port will change when you restart.\n"}, {"aport", "5000\n"}, {"aport 0", "5000\n"},
        {"aport x", "5000\n"}, {"aport 70000", "5000\n"}, {"aport -1", "5000\n"},
        {"aport 0x1388", "5000\n"}, {"aport 05001", "Port will change when you restart.\n"}, {"aport", "5001\n"}},
       [](FlockCLC&) { EXPECT_EQ(adminOptions.port, 5001u); }},
      {"pass with two words sets both",
       {{"pass zor mivutar", ""}},
       [](FlockCLC&) {
         EXPECT_STREQ(adminOptions.name.c_str(), "zor");
         EXPECT_STREQ(adminOptions.pass.c_str(), "mivutar");
       }},
      {"pass with fewer words clears both",
       {{"pass zor mivutar", ""}, {"pass onlyone", ""}},
       [](FlockCLC&) {
         // The first step set both fields, so empty ones here prove that the single word cleared
         // them.
         EXPECT_STREQ(adminOptions.name.c_str(), "");
         EXPECT_STREQ(adminOptions.pass.c_str(), "");
       }},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Declared before the reporter and the table, so it is destroyed after them; s.check still
    // sees the changed values.
    SavedSettings saved;
    CapturedReporter out;
    ScriptedInput input;
    FlockCLC table(&input);
    for (const Step& step : s.steps) {
      SCOPED_TRACE(step.line);
      out.clear();
      table.execute(step.line.c_str());
      EXPECT_EQ(out.text(), step.said);
    }
    s.check(table);
  }
}

TEST(AdminOptions, MissingKeysGiveTheDefaults) {
  CoreOptions settings;
  AdminOptions admin;
  admin.name = "old";
  admin.port = 1;
  // The leftover name and port must be replaced, not kept, when the settings hold no such keys.
  admin.load(settings);
  EXPECT_EQ(admin.port, AdminOptions::kDefaultPort);
  EXPECT_STREQ(admin.name.c_str(), "");
  EXPECT_STREQ(admin.pass.c_str(), "");
}

TEST(AdminOptions, AStoredPortNoDoorCanListenOnGivesTheDefault) {
  // 1 and 65535 are the ends of the accepted range. Cut to 16 bits, 65536 would become 0, and -1
  // read as unsigned would become 4294967295; both rows expect the default.
  const std::vector<std::pair<int32_t, uint32_t>> cases = {
      {1, 1}, {65535, 65535}, {0, AdminOptions::kDefaultPort}, {-1, AdminOptions::kDefaultPort},
      {65536, AdminOptions::kDefaultPort}, {INT32_MIN, AdminOptions::kDefaultPort}};
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    CoreOptions settings;
    settings.setInt("adminDoorPort", stored);
    AdminOptions admin;
    admin.port = 7;
    admin.load(settings);
    EXPECT_EQ(admin.port, expected);
  }
}

TEST(AdminOptions, SavedValuesComeBackFromTheSettingsFile) {
  testsupport::ScratchDir dir;
  CoreOptions settings;
  settings.makeDefaults();
  AdminOptions admin;
  admin.name = "zor";
  admin.pass = "mivutar";
  admin.port = 5000;
  admin.save(settings);
  ASSERT_TRUE(settings.saveFile(dir.file("pref.met").c_str()));

  // A second CoreOptions, so the values can only have come through the file.
  CoreOptions reread;
  ASSERT_TRUE(reread.loadFile(dir.file("pref.met").c_str()));
  AdminOptions loaded;
  loaded.load(reread);
  EXPECT_EQ(loaded.port, 5000u);
  EXPECT_STREQ(loaded.name.c_str(), "zor");
  EXPECT_STREQ(loaded.pass.c_str(), "mivutar");
}

}  // namespace
