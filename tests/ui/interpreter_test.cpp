/*
 * Checks a text console from the bottom up: splitting a line into words, finding and running the
 * command for the first word, asking yes/no questions, paging the help and printing record lists.
 * Most tests run a line through a servant and compare the captured report text in full, so
 * prompts, tabs and newlines count as behaviour. The early servant tests call execute directly.
 * The console step tests instead start a task thread that serves the global message queue, and let
 * consoleStep read scripted lines, pass them over and show the result. Master mode, the string
 * table and the message queue's handler and task thread outlast a single call, so tests use fresh
 * servants or put the globals back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/meta/Meta.h"
#include "core/meta/MetaTag.h"
#include "core/net/MessageQ.h"
#include "core/net/TaskThread.h"
#include "core/settings/XMLReader.h"
#include "core/settings/XMLStringTable.h"
#include "i4min/error/error.h"
#include "tests/ui/console_support.h"
#include "ui/console/CommandWords.h"
#include "ui/console/FlockCLC.h"

namespace {

using uitest::CapturedReporter;
using uitest::ScriptedInput;

const std::string kUnknown = "Unrecognized command. type ? for help\n\n";
// Same shape as the "Really" question tested below: the text passed in, then "?(y or n): " and a
// newline.
const std::string kQuestion = "Are you sure you want to exit?(y or n): \n";

// Drains the splitter until next() returns null and copies each word into a string, so the result
// does not depend on the life of the splitter.
std::vector<std::string> wordsOf(const char* line) {
  CommandWords words(line);
  std::vector<std::string> out;
  while (const char* w = words.next()) out.emplace_back(w);
  return out;
}

// Blank, tab, newline, comma and double quote all separate, and a run of them counts as one.
// Quotes therefore do not group: "fat day" in quotes gives two words. A null line behaves like an
// empty one.
TEST(CommandWords, SplitsAtEverySeparatorAndSkipsEmptyWords) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"vr,2", {"vr", "2"}},
      {"  a   b  ", {"a", "b"}},
      {"s \"fat day\" -Audio", {"s", "fat", "day", "-Audio"}},
      {"a\tb\nc", {"a", "b", "c"}},
      {",, ,\t", {}},
      {"", {}},
      {nullptr, {}},
      {"one", {"one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(null)");
    EXPECT_EQ(wordsOf(c.line), c.words);
  }
}

// The two splitters are advanced in turn, which would fail if the position were shared, as it is
// with strtok. After the last word, next() keeps returning null however often it is called.
TEST(CommandWords, EachLineKeepsItsOwnPosition) {
  CommandWords first("a b c");
  CommandWords second("x,y");
  EXPECT_STREQ(first.next(), "a");
  EXPECT_STREQ(second.next(), "x");
  EXPECT_STREQ(first.next(), "b");
  EXPECT_STREQ(second.next(), "y");
  EXPECT_STREQ(first.next(), "c");
  EXPECT_EQ(second.next(), nullptr);
  EXPECT_EQ(first.next(), nullptr);
  EXPECT_EQ(first.next(), nullptr);
}

// An interpreter with a few commands whose handlers say what they got.
class TestServant : public Servant {
 public:
  explicit TestServant(ConsoleInput* input) : Servant(input) {
    addCommand("go", [](char* line) { mainUI->report("normal [%s]", line); }, "go\n\tGo", false);
    // Same name as the command above but in the master table, so the reported text shows which of
    // the two tables answered.
    addCommand("go", [](char* line) { mainUI->report("master [%s]", line); }, "master go", true);
    addCommand("only", [](char* line) { mainUI->report("only [%s]", line); }, nullptr, true);
    addCommand("boom", [](char*) { i4_error("boom %d", 7); }, nullptr, false);
    // Writes into the line it is given. The tests pass string literals to execute, so a handler
    // has to receive a writable copy; writing to the literal itself would be undefined behaviour.
    addCommand("edit", [](char* line) { line[0] = 'X'; mainUI->report("%s", line); }, nullptr, false);
    addCommand("master", [this](char* line) { cmdMaster(line); }, nullptr, false);
  }
};

// Tests build their servants after these members, so reports are captured from the start. Each
// report ends up in the text with a newline added: "normal [%s]" for the line "go" reads "normal
// [go]\n".
struct InterpreterFixture : ::testing::Test {
  CapturedReporter out;
  ScriptedInput input;
};

// Only the first word selects the command, with case and full length significant, yet the handler
// gets the entire line, including leading blanks, commas and quotes. In master mode "go" resolves
// to the master entry although the normal table has one too.
TEST_F(InterpreterFixture, LooksUpTheFirstWordInTheTablesOfTheMode) {
  struct Case {
    bool master;
    const char* line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, "go", "normal [go]\n"},
      {false, "go,1 \"two\"", "normal [go,1 \"two\"]\n"},
      {false, "  go  ", "normal [  go  ]\n"},
      {false, "Go", kUnknown},
      {false, "gone", kUnknown},
      {false, "", kUnknown},
      {false, " \t,", kUnknown},
      {false, "only", kUnknown},
      {true, "go now", "master [go now]\n"},
      {true, "only", "only [only]\n"},
      {true, "nothing", kUnknown},
      {false, "edit me", "Xdit me\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new servant for each row, because master mode would otherwise carry over into the rows
    // after it.
    TestServant s(&input);
    if (c.master) s.execute("master");
    // Drops the "Master mode on." message, leaving just the output of the line under test.
    out.clear();
    s.execute(c.line);
    EXPECT_EQ(out.text(), c.expected);
    EXPECT_TRUE(s.done());
  }
}

TEST_F(InterpreterFixture, AHandlerErrorIsReportedAndTheLineStillEnds) {
  TestServant s(&input);
  s.execute("boom");
  EXPECT_EQ(out.text(), "boom 7\n");
  EXPECT_TRUE(s.done());
}

TEST_F(InterpreterFixture, MasterSwitchesOnUnlessTheWordStartsWithMinus) {
  struct Case {
    const char* line;
    bool on;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"master", true, "Master mode on.\n"},   {"master -", false, "Master mode off.\n"},
      {"master x", true, "Master mode on.\n"}, {"master -off", false, "Master mode off.\n"},
      {"master,-", false, "Master mode off.\n"},
  };
  // One servant serves all rows, so the second row runs while master mode is on. "master" is
  // registered in the normal table only, hence this also shows that master mode falls back to the
  // normal commands.
  TestServant s(&input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    out.clear();
    s.execute(c.line);
    EXPECT_EQ(s.masterMode(), c.on);
    EXPECT_EQ(out.text(), c.said);
  }
}

// The first character alone decides, in either case: "yes please" is a yes, while " y" is a no
// because of its blank. An empty answer and the end of input count as no.
TEST_F(InterpreterFixture, QuestionsAreYesOnlyForAnswersStartingWithY) {
  struct Case {
    const char* answer;  // null: end of input
    bool yes;
  };
  const std::vector<Case> cases = {
      {"y", true}, {"Y", true}, {"yes please", true}, {"n", false},
      {"", false}, {" y", false}, {"no", false},     {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(end of input)");
    // Each row has its own script; for the null row it stays empty, so ask meets the end of input
    // after printing its question.
    ScriptedInput answers;
    if (c.answer) answers.typeLine(c.answer);
    Servant s(&answers);
    out.clear();
    EXPECT_EQ(s.ask("Really"), c.yes);
    EXPECT_EQ(out.text(), "Really?(y or n): \n");
  }
}

TEST_F(InterpreterFixture, OnlyTheConsoleThreadReadsAnswers) {
  input.typeLine("y");
  Servant s(&input);
  // Starts as true so that the false expected below can come only from ask.
  bool answer = true;
  std::thread other([&] { answer = s.ask("Really"); });
  // The join comes before the checks, so the other thread's writes are finished and visible here.
  other.join();
  EXPECT_FALSE(answer);
  EXPECT_EQ(input.linesLeft(), 1u);
  EXPECT_EQ(out.text(), "");
}

TEST_F(InterpreterFixture, QuitEndsTheRunOnlyWhenConfirmed) {
  struct Case {
    const char* answer;
    bool running;
  };
  for (const Case& c : std::vector<Case>{{"y", false}, {"Y", false}, {"n", true}, {"", true}}) {
    SCOPED_TRACE(c.answer);
    ScriptedInput answers;
    answers.typeLine(c.answer);
    FlockCLC table(&answers);
    out.clear();
    table.execute("q");
    EXPECT_EQ(out.text(), kQuestion);
    EXPECT_EQ(table.running(), c.running);
  }
}

// Off the console thread the quit is only noted. askPendingQuit later puts the question on this
// thread, reads the waiting "y" and uses up the request, so a second call prints nothing.
TEST_F(InterpreterFixture, AQuitFromAnotherThreadAsksOnTheConsoleThread) {
  input.typeLine("y");
  FlockCLC table(&input);
  std::thread other([&table] { table.execute("q now"); });
  other.join();
  // Nothing was read or asked on the other thread.
  EXPECT_EQ(input.linesLeft(), 1u);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(table.running());

  table.askPendingQuit();
  EXPECT_EQ(out.text(), kQuestion);
  EXPECT_FALSE(table.running());
  // Asked once only.
  table.askPendingQuit();
  EXPECT_EQ(out.text(), kQuestion);
}

// Compared as a sequence, so both order and repeats matter: "vs" stands here twice because the
// table keeps both entries.
const std::vector<std::string> kRegisteredCommands = {
    "a",      "a+",    "adds",  "afr",   "aport",  "boot",   "d",      "dld",     "dllink", "dumax",  "echo",
    "fral",   "g",     "getloc", "gfr",  "horde", "import", "in",     "line",    "lines",  "m",      "master",
    "mcon",   "message", "name",  "pass",  "port",   "pral",   "q",      "refresh", "retest", "rfr",   "s",      "save",
    "space",  "sup",   "temp",  "u",      "uport",  "vbud",   "vc",      "vd",     "verbose", "vf",
    "vo",     "vp",    "vpart", "vq",    "vs",     "vr",     "vs",     "vso",    "vu",     "?"};
const std::vector<std::string> kMasterCommands = {
    "dir",     "test",       "testp",      "fake",       "vcl",        "fcon",    "killport", "exit",    "ffriend",
    "setID",   "setID+",     "testDrop",   "testCloser", "testRouter", "collect", "ping",     "vg",
    "check",   "nearest",    "see",        "kick",       "delay",      "reset",   "pubtest",  "stest",
    "printtest"};
// Registered without help, so "?" does not list them.
const std::set<std::string> kUnlisted = {"adds", "aport", "dld", "getloc", "master", "sup", "vso"};

TEST_F(InterpreterFixture, TheTableHoldsItsCommandsInOrderAndHelpListsThoseWithHelp) {
  FlockCLC table(&input);
  std::vector<std::string> names;
  for (const Command& c : table.commands()) names.emplace_back(c.name.c_str());
  EXPECT_EQ(names, kRegisteredCommands);
  std::vector<std::string> master;
  for (const Command& c : table.masterCommands()) master.emplace_back(c.name.c_str());
  EXPECT_EQ(master, kMasterCommands);

  std::string expected = "Commands: (optional arguments)\n";
  for (const Command& c : table.commands()) {
    // Checked in both directions: a command outside the unlisted set must have help, and one
    // inside it must have none.
    bool listed = !isEmptyString(c.help);
    std::string name = c.name.c_str();
    EXPECT_EQ(listed, kUnlisted.count(name) == 0) << name;
    // Built from the table's own help texts, so rewording a help text does not break the
    // comparison. The two find checks below pin the wording of "q" and "?" alone. Master commands
    // are not expected in the listing, since master mode is off.
    if (listed) expected += std::string(c.help.c_str()) + "\n";
  }
  table.help();
  EXPECT_EQ(out.text(), expected);
  EXPECT_NE(expected.find("q\n\tQuit\n"), std::string::npos);
  EXPECT_NE(expected.find("?\n\tPrint help\n"), std::string::npos);
}

// With the pager attached, "?" holds its output back until show is called. With this input the
// listing then comes out whole, without page prompts. It equals what help() reports directly plus
// the documentation line, which the command adds itself.
TEST_F(InterpreterFixture, HelpCommandCapturesTheListingForThePager) {
  ScriptedInput noTerminal(false);
  FlockCLC table(&noTerminal);
  table.pager().attach();
  table.execute("?");
  EXPECT_TRUE(table.pager().capturing());
  EXPECT_EQ(out.text(), "");

  table.pager().show(noTerminal);
  std::string listing = out.text();
  out.clear();
  table.help();
  EXPECT_EQ(listing, out.text() + FlockCLC::kDocumentationLine + "\n");
}

TEST_F(InterpreterFixture, UiDescriptionRelabelsExactlyTheHelpTextsItNames) {
  XMLParser parser;
  std::string doc = "<ui><STRINGS><helpEcho label=\"echo relabelled\"/><helpQ label=\"q relabelled\"/></STRINGS></ui>";
  xmlStringTable.load(parser.parse(doc.c_str()));
  FlockCLC relabelled(&input);
  // Help texts are settled when a table is constructed: the first table keeps its labels after
  // this call, while the one built next gets the built-in texts. Emptying the global table also
  // keeps the labels out of later tests.
  xmlStringTable.load(nullptr);
  FlockCLC builtIn(&input);

  ASSERT_EQ(relabelled.commands().size(), builtIn.commands().size());
  // Entries are paired by index rather than by name, as "vs" occurs twice; the size check above
  // makes the index valid for both tables.
  for (size_t i = 0; i < builtIn.commands().size(); ++i) {
    std::string name = builtIn.commands()[i].name.c_str();
    SCOPED_TRACE(name);
    std::string help = relabelled.commands()[i].help.c_str();
    if (name == "echo")
      EXPECT_EQ(help, "echo relabelled");
    else if (name == "q")
      EXPECT_EQ(help, "q relabelled");
    else
      EXPECT_EQ(help, std::string(builtIn.commands()[i].help.c_str()));
  }
  // The relabelled command still runs its own handler.
  relabelled.execute("echo still here");
  EXPECT_EQ(out.text(), "still here\n");
}

// Console steps against a running task thread that serves the message queue.
template <class Table>
struct TaskThreadConsole : InterpreterFixture {
  TaskThread taskThread;
  Table table{&input};

  // The thread starts last, when the handlers and the queue's task are already in place.
  TaskThreadConsole() {
    table.pager().attach();
    table.registerHandlers(messageQ);
    taskThread.addTask(&messageQ);
    messageQ.setTaskThread(&taskThread);
    taskThread.start();
  }
  ~TaskThreadConsole() override {
    // The thread must stop first, while the table its handlers use still exists. The queue is
    // global and outlives the fixture, so its pointers to this thread and table are then cleared.
    taskThread.stopAndWait();
    messageQ.setTaskThread(nullptr);
    messageQ.setHandler(nullptr, IMSG_COMMANDLINE);
  }
};
using ConsoleStepFixture = TaskThreadConsole<FlockCLC>;

// A console whose command "say" reports each of its words as a line of its
// own, letting the other threads run between the lines.
class ChattyServant : public Servant {
 public:
  explicit ChattyServant(ConsoleInput* input) : Servant(input) {
    addCommand(
        "say",
        [](char* line) {
          CommandWords words(line);
          // Skips the command word "say" itself.
          words.next();
          while (const char* word = words.next()) {
            mainUI->report("%s", word);
            std::this_thread::yield();
          }
        },
        nullptr, false);
  }
};
using ChattyConsoleFixture = TaskThreadConsole<ChattyServant>;

// Would fail if a step returned before its line had finished: the next "> " would land between the
// words. The yield in the handler invites that interleaving, and 300 rounds give it many chances
// to show.
TEST_F(ChattyConsoleFixture, EveryAnswerIsCompleteBeforeTheNextPromptAndLinesRunInOrder) {
  std::string expected;
  for (int i = 1; i <= 300; i++) {
    input.typeLine("say " + std::to_string(i) + " one two three");
    expected += "> " + std::to_string(i) + "\none\ntwo\nthree\n";
  }
  expected += "> \n";  // the prompt that meets the end of input
  while (table.running()) table.consoleStep();
  EXPECT_EQ(out.text(), expected);
  EXPECT_TRUE(table.done());
}

TEST_F(ConsoleStepFixture, AStepRunsTheLineOnTheTaskThreadAndShowsItsPages) {
  input.typeLine("echo hi");
  input.typeLine("?");
  // Answers the page prompt of the "?" listing. A single key is read over both steps, so the short
  // "echo hi" output needed none, and "q" ends the listing after its first page.
  input.typeKeys("q");
  table.pager().setPageLength(2);
  table.consoleStep();
  EXPECT_EQ(out.text(), "> hi\n");
  EXPECT_TRUE(table.running());

  out.clear();
  table.consoleStep();
  // The first page: the title and the first help text.
  std::string firstHelp;
  for (const Command& c : table.commands())
    if (firstHelp.empty() && !isEmptyString(c.help)) firstHelp = c.help.c_str();
  EXPECT_EQ(out.text(), "> Commands: (optional arguments)\n" + firstHelp + "\n" + PageViewer::kPrompt + "\n");
  EXPECT_EQ(input.keysRead(), 1);
}

// Commands and answers come from the same script, so each step takes two lines: the "q" and its
// reply. After "n" the loop goes on and the next step prompts again.
TEST_F(ConsoleStepFixture, TheExactLineQAsksAtOnceAndYesEndsTheLoop) {
  input.typeLine("q");
  input.typeLine("n");
  input.typeLine("q");
  input.typeLine("y");
  table.consoleStep();
  EXPECT_TRUE(table.running());
  table.consoleStep();
  EXPECT_FALSE(table.running());
  EXPECT_EQ(out.text(), "> " + kQuestion + "> " + kQuestion);
}

// Unlike the bare "q", this line runs on the task thread, which may not ask. The same consoleStep
// puts the question afterwards, so one step uses both typed lines.
TEST_F(ConsoleStepFixture, AQuitThatReachesTheTableIsAskedByTheConsole) {
  input.typeLine("q now");
  input.typeLine("y");
  table.consoleStep();
  EXPECT_FALSE(table.running());
  EXPECT_EQ(out.text(), "> " + kQuestion);
}

TEST_F(ConsoleStepFixture, TheEndOfInputEndsTheLoop) {
  input.typeLine("echo last");
  table.consoleStep();
  EXPECT_TRUE(table.running());
  table.consoleStep();
  EXPECT_FALSE(table.running());
  EXPECT_EQ(out.text(), "> last\n> \n");
}

TEST_F(ConsoleStepFixture, AnOverlongLineRunsItsFirstPartAndTheRestIsTheNextLine) {
  // 5 characters of "echo ", 249 of 'a' and these 46 make 300. The first step takes 254 characters
  // and the second gets the 46 'z' as a line of its own, which names no command.
  std::string rest(46, 'z');
  std::string line = "echo " + std::string(249, 'a') + rest;
  ASSERT_EQ(line.size(), 300u);
  input.typeLine(line);
  table.consoleStep();
  table.consoleStep();
  EXPECT_EQ(out.text(), "> " + std::string(249, 'a') + "\n> " + kUnknown);
}

// A list of records as the listing commands print them.
struct ListingFixture : InterpreterFixture {
  MetaList list;
  Servant s{&input};

  ~ListingFixture() override { list.deleteAll(); }

  // The caller takes ownership: records put in the list are freed by deleteAll in the destructor,
  // others need an owner of their own. The name is added before the size, the order in which the
  // tests expect them printed.
  Meta* record(const char* name, uint32_t size) {
    Meta* m = new Meta();
    m->addTag(MetaTag::makeTagById(TAG_NAME, name));
    m->addTag(MetaTag::makeTagById(TAG_SIZE, &size));
    return m;
  }
};

// The heading comes from the first record, rows are numbered from 1, and every value is followed
// by a tab, including the last one in a row.
TEST_F(ListingFixture, RecordsAreListedUnderTheDisplayNamesOfTheFirst) {
  list.add(record("a.txt", 12));
  list.add(record("b.bin", 3000));
  s.printList(&list);
  EXPECT_EQ(out.text(), "Name\tSize\t\n(1) a.txt\t12\t\n(2) b.bin\t3000\t\n");
}

// A null list prints nothing at all, whereas an empty list and a null record both print "None."
TEST_F(ListingFixture, MissingListsAndRecordsPrintNoneOrNothing) {
  s.printList(nullptr);
  EXPECT_EQ(out.text(), "");
  s.printList(&list);
  EXPECT_EQ(out.text(), "None.\n");
  out.clear();
  s.printMetaInfo(nullptr);
  EXPECT_EQ(out.text(), "None.\n");
}

TEST_F(ListingFixture, MetaInformationShowsEveryTag) {
  // Held here and not added to the list, so it is deleted exactly once.
  std::unique_ptr<Meta> m(record("a.txt", 12));
  s.printMetaInfo(m.get());
  EXPECT_EQ(out.text(), "Meta Information:\nName:\t\ta.txt\nSize:\t\t12\n");
}

}  // namespace
