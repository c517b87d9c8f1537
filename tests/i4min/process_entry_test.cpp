// The process entry, run as a real program: argument vector, exit status,
// the report of an escaped error, thread errors and console reading.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

struct AppRun {
  std::string output;
  int status;
};

// Runs the stand-in application with the arguments and the given standard
// input; standard error is merged into the output and standard input is
// never a terminal.
AppRun runApp(const std::string& arguments, const std::string& input = "") {
  std::string command = "printf '" + input + "' | " + testsupport::testProgram("i4min_process_entry_app") + " " + arguments + " 2>&1";
  AppRun run;
  run.output = testsupport::runCommand(command, &run.status);
  return run;
}

// The output with the stand-in's source path and line replaced by FILE:LINE.
std::string withoutLocation(std::string output) {
  const std::string source = "process_entry_app.cpp:";
  size_t at = output.find(source);
  if (at == std::string::npos) return output;
  size_t start = output.rfind(' ', at) + 1;
  size_t end = at + source.size();
  while (end < output.size() && isdigit(static_cast<unsigned char>(output[end]))) end++;
  return output.replace(start, end - start, "FILE:LINE");
}

TEST(ProcessEntry, ExitStatusAndReports) {
  struct Case {
    const char* arguments;
    const char* output;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"", "count=1 main=1\n", 0},
           {"args x \"y z\"", "count=4 [args] [x] [y z] main=1\n", 0},
           {"raise", "Unrecoverable error at FILE:LINE : bad input", 1},
           {"throw", "Unrecoverable error", 1},
           {"thread-error", "Thread error : worker gave up\n", 1},
       }) {
    AppRun run = runApp(c.arguments);
    EXPECT_EQ(withoutLocation(run.output), c.output) << c.arguments;
    EXPECT_EQ(run.status, c.status) << c.arguments;
  }
}

TEST(ProcessEntry, LongConsoleLineIsReadOnAfterClearing) {
  AppRun run = runApp("console 5", "abcdefgh\\nxy\\n\\nlast");
  EXPECT_EQ(run.output,
            "line:abcd\n"  // at most four characters fit
            "none:\n"      // the stream stays failed until cleared
            "line:efgh\n"
            "line:xy\n"
            "line:\n"
            "line:last\n"  // a last line without newline still counts
            "none:\n"
            "none:\n");
  EXPECT_EQ(run.status, 0);
}

TEST(ProcessEntry, SingleKeyFromNonTerminal) {
  EXPECT_EQ(runApp("getch", "q").output, "key=113\n");
  EXPECT_EQ(runApp("getch", "").output, "key=-1\n");
}

}  // namespace
