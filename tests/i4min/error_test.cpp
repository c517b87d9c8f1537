// The error channel, the debug output and the memory functions.
#include "i4min/error/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "i4min/memory/malloc4.h"
#include "i4min/memory/memory.h"

// The sanitizer builds must let an impossible allocation fail instead of
// stopping the process, so that "out of memory" can be seen.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// A copy of the calling thread's recorded error location. The file name is copied into a string,
// so a Location taken earlier keeps its value when another location is recorded later.
struct Location {
  std::string file;
  uint32_t line;
};

// A null file pointer becomes "(null)", because a std::string must not be built from null.
// LocationIsPerThread relies on this mark to recognise a thread that has recorded nothing.
Location currentLocation() {
  const char* file = nullptr;
  uint32_t line = 0;
  i4_get_error_location(&file, &line);
  return {file ? file : "(null)", line};
}

// The size test comes first, since the unsigned subtraction would wrap for a text shorter than the
// tail. For "tests/i4min/error_test.cpp" (26 characters) and "error_test.cpp" (14), the comparison
// starts at 12. Only the tail is compared, because the directory part of a recorded source name
// depends on how the build names its files.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Text of the i4_err raised by f, or "" when nothing was raised.
template <typename F>
std::string raisedText(F f) {
  // Only i4_err is caught, so another exception type still fails the test. An i4_err with an empty
  // text gives the same answer as no raise.
  try {
    f();
  } catch (i4_err& e) {
    return e.text();
  }
  return "";
}

// Replaces descriptor fd by another for the object's lifetime.
class Redirect {
 public:
  // dup must run before dup2, which closes what fd referred to. The initialisers run before the
  // body, which gives that order. The caller still owns replacement and has to close it.
  Redirect(int fd, int replacement) : fd_(fd), saved_(dup(fd)) { dup2(replacement, fd); }
  ~Redirect() {
    // Putting the saved descriptor back also closes the copy of the replacement held at fd_.
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// Keeps the messages that reach the error and warning handlers.
class HandlerTest : public ::testing::Test {
 protected:
  // Static, because the handler setters take a plain function; messages has to be static for the
  // same reason. The tests recognise 42 as this handler's answer when i4_error or i4_warning
  // returns it.
  static int keep(const char* message) {
    messages.push_back(message);
    return 42;
  }
  // gtest builds a new fixture for each test, but messages is static and would carry its contents
  // into the next one.
  void TearDown() override {
    i4_set_error_handler(i4_default_error_handler);
    i4_set_warning_handler(i4_default_warning_handler);
    messages.clear();
  }
  static std::vector<std::string> messages;
};
std::vector<std::string> HandlerTest::messages;

TEST(ErrorChannel, RaiseRecordsLocationAndThrowsMessage) {
  // The raise has to stay on the very next line, or the expected number no longer fits.
  uint32_t line = __LINE__ + 1;
  std::string text = raisedText([] { i4_error("bad %s %d", "value", 7); });
  EXPECT_EQ(text, "bad value 7");
  Location where = currentLocation();
  EXPECT_TRUE(endsWith(where.file, "error_test.cpp")) << where.file;
  EXPECT_EQ(where.line, line);
}

TEST(ErrorChannel, LibraryRaisePointsRecordTheirOwnSource) {
  // Static, so that the lambdas below can use it without a capture; a lambda with a capture would
  // not convert to the plain function pointer in Case.
  static char byte = 0;
  struct Case {
    void (*raise)();
    const char* message;
    const char* source;
  };
  for (const Case& c : std::vector<Case>{
           {[] { i4memcmp(nullptr, &byte, 1); }, "i4memcmp null pointers passed", "i4min/memory/memory.cpp"},
           {[] { i4memcmp(&byte, nullptr, 1); }, "i4memcmp null pointers passed", "i4min/memory/memory.cpp"},
           {[] { i4memicmp(nullptr, &byte, 1); }, "i4memicmp null pointers passed", "i4min/memory/memory.cpp"},
           {[] { i4_malloc(SIZE_MAX / 2); }, "out of memory", "i4min/memory/malloc4.cpp"},
       }) {
    // A known foreign location is set before each case. Without it, a raise that recorded nothing
    // could pass on the location left by the case before.
    i4_set_error_location("elsewhere.cpp", 1);
    EXPECT_EQ(raisedText(c.raise), c.message);
    EXPECT_TRUE(endsWith(currentLocation().file, c.source)) << currentLocation().file;
  }
}

TEST(ErrorChannel, LocationIsPerThread) {
  i4_set_error_location("main-side.cpp", 11);
  Location fresh{};
  Location afterRaise{};
  std::thread other([&] {
    fresh = currentLocation();
    // The text is dropped; raisedText is used to catch the exception, which would end the process
    // if it left the thread's function.
    raisedText([] { i4_error("in other thread"); });
    afterRaise = currentLocation();
  });
  other.join();
  // The main thread recorded its location before this thread started, so a shared location would
  // have shown up here as "main-side.cpp".
  EXPECT_EQ(fresh.file, "(null)");
  EXPECT_EQ(fresh.line, 0u);
  EXPECT_TRUE(endsWith(afterRaise.file, "error_test.cpp"));
  EXPECT_EQ(currentLocation().file, "main-side.cpp");
  EXPECT_EQ(currentLocation().line, 11u);
}

TEST(ErrorChannel, NullFileKeepsTheLocation) {
  i4_set_error_location("kept.cpp", 5);
  // A null file discards the line as well: 99 is not stored, and the earlier 5 stays.
  EXPECT_EQ(raisedText([] { i4_error_at(nullptr, 99)("no location"); }), "no location");
  EXPECT_EQ(currentLocation().file, "kept.cpp");
  EXPECT_EQ(currentLocation().line, 5u);
}

TEST_F(HandlerTest, MessagesAreCutTo499Characters) {
  i4_set_error_handler(keep);
  std::string longText(600, 'm');
  // The lengths lie on both sides of the limit: 498 and 499 arrive whole, 500 and 600 arrive as
  // 499 characters.
  for (size_t length : {size_t(0), size_t(498), size_t(499), size_t(500), size_t(600)}) {
    std::string text = longText.substr(0, length);
    EXPECT_EQ(i4_error("%s", text.c_str()), 42);  // the handler's answer comes back
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), text.substr(0, 499)) << length;
  }
  // The default handler throws, so the same limit can now be checked on the exception's text.
  i4_set_error_handler(i4_default_error_handler);
  EXPECT_EQ(raisedText([&] { i4_error("%s", longText.c_str()); }).size(), 499u);
}

TEST_F(HandlerTest, WarningsGoToTheirOwnHandler) {
  EXPECT_EQ(i4_get_warning_handler(), i4_default_warning_handler);
  // The error handler stays at its default, so a warning sent there by mistake would throw instead
  // of reaching keep.
  i4_set_warning_handler(keep);
  EXPECT_EQ(i4_get_warning_handler(), keep);
  EXPECT_EQ(i4_warning("careful %d", 3), 42);
  EXPECT_EQ(messages, std::vector<std::string>{"careful 3"});
}

// Reads what reached descriptor 2 while f ran, with descriptor 0 made a
// non-terminal. Descriptor 2 is a datagram-like socket, so each write call
// arrives as one record; the answer lists the records.
template <typename F>
std::vector<std::string> recordsOnStderr(F f) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  int devnull = open("/dev/null", O_RDONLY);
  {
    // Both redirections end with this block, before the descriptors are closed and the records
    // read. Nothing reads the socket while f runs, so its output has to fit into the socket's
    // buffer.
    Redirect input(0, devnull);
    Redirect errors(2, pair[0]);
    f();
  }
  close(devnull);
  close(pair[0]);
  std::vector<std::string> records;
  char buffer[4096];
  // Stops at the end of the stream or when nothing is queued, without waiting. A record longer
  // than the buffer would be cut to 4096 bytes.
  for (ssize_t n; (n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    records.emplace_back(buffer, n);
  close(pair[1]);
  return records;
}

TEST(DebugOutput, WithoutTerminalGoesToStderrInOneWrite) {
  std::vector<std::string> records = recordsOnStderr([] {
    EXPECT_EQ(i4_debug_printf("accept %s after %d tries%c", "canceled", 3, '\n'), 0);
  });
  EXPECT_EQ(records, std::vector<std::string>{"accept canceled after 3 tries\n"});
}

TEST(DebugOutput, DefaultWarningHandlerPrintsLocation) {
  std::vector<std::string> records = recordsOnStderr([] {
    // Clears what earlier tests recorded. The null file in the next call keeps the current
    // location, so an old one would be printed with "plain".
    i4_set_error_location(nullptr, 0);
    EXPECT_EQ(i4_warning_at(nullptr, 0)("plain"), 0);
    EXPECT_EQ(i4_warning_at("here.cpp", 12)("located %d", 1), 0);
  });
  EXPECT_EQ(records, (std::vector<std::string>{"Warning plain\n", "Warning (here.cpp:12) : located 1\n"}));
}

TEST(DebugOutput, DebugPrintPassesTextToHook) {
  static std::string seen;
  i4_set_debug_print_handler([](i4_str* text) { seen = text->c_str(); });
  i4_debug_print("value %d", 5);
  i4_set_debug_print_handler(i4_default_debug_print);
  EXPECT_EQ(seen, "value 5");
  std::vector<std::string> records = recordsOnStderr([] { i4_debug_print("%s!", "shown"); });
  EXPECT_EQ(records, std::vector<std::string>{"shown!"});
}

TEST(DebugOutput, TerminalOnDescriptorZeroReceivesIt) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    // With a terminal on descriptor 0 the text goes there instead of to descriptor 2; what is
    // written to the slave side is then read from the master.
    Redirect input(0, slave);
    i4_debug_printf("to the terminal\n");
  }
  close(slave);
  char buffer[256] = {};
  ssize_t n = read(master, buffer, sizeof buffer - 1);
  close(master);
  ASSERT_GT(n, 0);
  // A search rather than an equality, because a terminal normally turns "\n" into "\r\n" on
  // output.
  EXPECT_NE(std::string(buffer, n).find("to the terminal"), std::string::npos);
}

TEST(Memory, AllocationRaisesWhenRefused) {
  EXPECT_EQ(raisedText([] { i4_malloc(SIZE_MAX / 2); }), "out of memory");
  char* p = static_cast<char*>(i4_realloc(nullptr, 4));
  memcpy(p, "abc", 4);
  EXPECT_EQ(raisedText([&] { i4_realloc(p, SIZE_MAX / 2); }), "out of memory");
  EXPECT_STREQ(p, "abc");  // the old block survives a refused growth
  p = static_cast<char*>(i4_realloc(p, 4096));
  EXPECT_STREQ(p, "abc");
  i4_free(p);
  i4_free(nullptr);
}

TEST(Memory, ComparisonsAsSignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int cmp;
    int icmp;
  };
  // The expected values are exact, not just signs. "\x80" is -128 as a signed byte and sorts
  // before "a" (97); unsigned it would sort after. "\xE4" (-28) stays above "\xC4" (-60) even
  // without regard to case, since only ASCII letters are folded.
  for (const Case& c : std::vector<Case>{
           {"abc", "abd", 3, -1, -1},
           {"abc", "abd", 2, 0, 0},
           {"abd", "abc", 3, 1, 1},
           {"ABC", "abc", 3, -1, 0},
           {"\x80", "a", 1, -1, -1},
           {"x\0a", "x\0b", 3, -1, -1},  // NUL bytes are compared, not ends
           {"", "", 0, 0, 0},
           {"\xE4", "\xC4", 1, 1, 1},
       }) {
    EXPECT_EQ(i4memcmp(c.a, c.b, c.n), c.cmp) << c.a << "/" << c.b;
    EXPECT_EQ(i4memicmp(c.a, c.b, c.n), c.icmp) << c.a << "/" << c.b;
  }
}

TEST(Memory, UpperCaseIsAsciiOnly) {
  struct Case {
    int in;
    int out;
  };
  // '`' (96) and '{' (123) are the direct neighbours of 'a' to 'z' (97 to 122). 0xE4 and -28 are
  // the same byte read as unsigned and as signed.
  for (const Case& c : std::vector<Case>{
           {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'0', '0'}, {'`', '`'}, {'{', '{'}, {0xE4, 0xE4}, {-28, -28}}) {
    EXPECT_EQ(i4_toupper(c.in), c.out) << c.in;
  }
}

}  // namespace
