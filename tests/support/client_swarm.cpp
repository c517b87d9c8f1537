/*
 * Runs real client programs and Python scripts as child processes, so that tests can watch them
 * work together. A client is prepared through settings and contact files in its own directory,
 * typed to through a pipe, and read back from the files that hold its output and its log. The
 * waiting methods poll those files until a text appears or a deadline passes; an answer is read
 * from the last mark, so the mark has to be set before the line is typed. The process ID, the raw
 * end status and the pipe's write end are the state shared by starting, reaping and ending. A
 * swarm gives each client its own directory and ports, then spreads contacts by files or by boot
 * commands.
 */
#include "tests/support/client_swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/net/ProtocolHolder.h"
#include "core/settings/CoreOptions.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/proxy.h"
#include "i4min/threads/linux/linux_threads.h"
#include "tests/support/test_support.h"

namespace swarm {

namespace {

// The pause between two looks at an output file or at the state of a child.
constexpr int kPollMs = 20;
// Far above what any step needs on a loaded machine; only a hung or broken
// client reaches it.
constexpr int kPatienceMs = 60000;
// For short waits whose expiry is no failure by itself: the end of a client that refused a line,
// and the prompt after an answer.
constexpr int kPromptPatienceMs = 5000;
// Between two contact views: each is a command the client answers.
constexpr int kListPollMs = 100;
// Between two rounds of boots: long enough for their answers to arrive.
constexpr int kMeetPauseMs = 2000;
// 16 bytes of ID, 4 of address, 2 of port and 1 of failures.
constexpr size_t kRecordSize = 23;
// A search needs the sharer's firewall decision and location first; a
// download of a few hundred MB over loopback stays well inside this.
constexpr int kSlowPatienceMs = 180000;
// searchUntilListed uses five times this, 5 seconds, as the time one search gets before it is
// repeated.
constexpr int kSearchPauseMs = 1000;
// A search's first answer, when a node was asked at all.
constexpr int kSearchAnswerMs = 5000;
constexpr uint64_t kPartSize = 9728000;
// A twentieth of kPartSize, so each full part of a sparse file carries 20 marks.
constexpr uint64_t kCrumbSize = 486400;
constexpr size_t kCrumbMark = 64;

// A file that does not exist yet counts as empty, so the waits can poll before the child has
// written anything. The error code keeps exists from throwing.
std::string readIfThere(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? testsupport::readFile(path) : std::string();
}

// Lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The reverse of put32. The caller makes sure that four bytes are there from at on.
uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return v;
}

std::array<uint8_t, 16> randomId() {
  // Seeded once per process, so successive calls go on in one sequence and differ from run to run.
  static std::mt19937_64 generator{std::random_device{}()};
  std::array<uint8_t, 16> id{};
  for (uint8_t& b : id) b = static_cast<uint8_t>(generator());
  id[0] |= 1;  // never the zero ID
  return id;
}

// An all-zero ID in the settings means "none given" and makes writeClientSettings draw one.
bool isZero(const std::array<uint8_t, 16>& id) {
  for (uint8_t b : id)
    if (b) return false;
  return true;
}

}  // namespace

const char* const kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Gives NAME=value entries for a client's environment; a speedUp of 10 yields "FAKETIME=+0 x10".
// Sanitizer options already set in this process are kept, with the extra one added after a colon.
std::vector<std::string> fastClock(int speedUp) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer runtime would otherwise refuse a library loaded before it.
  std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                            "verify_asan_link_order=0";
  return {std::string("LD_PRELOAD=") + kFakeTimeLibrary, "FAKETIME=+0 x" + std::to_string(speedUp), asanOptions};
}

std::string clientProgram() { return testsupport::clientBuilt(); }

// Writes the count as 32 bits, then one record of kRecordSize bytes per contact. An address that
// is not dotted IPv4 throws before the file is written.
void writeContactFile(const std::string& path, const std::vector<ContactRecord>& records) {
  std::vector<uint8_t> bytes;
  put32(bytes, static_cast<uint32_t>(records.size()));
  for (const ContactRecord& r : records) {
    bytes.insert(bytes.end(), r.id.begin(), r.id.end());
    in_addr address{};
    if (inet_pton(AF_INET, r.ip.c_str(), &address) != 1) throw std::runtime_error("bad address " + r.ip);
    // The octets in network order are the word's bytes from the lowest up.
    const auto* octets = reinterpret_cast<const uint8_t*>(&address.s_addr);
    bytes.insert(bytes.end(), octets, octets + 4);
    // The port goes low byte first: 8080, or 0x1F90, is stored as 90 1F.
    bytes.push_back(static_cast<uint8_t>(r.port & 0xFF));
    bytes.push_back(static_cast<uint8_t>(r.port >> 8));
    bytes.push_back(r.failures);
  }
  testsupport::writeBytes(path, bytes);
}

// A missing file is an empty list, while one with a wrong length throws, so a test can tell
// "nothing saved" from "badly saved".
std::vector<ContactRecord> readContactFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::vector<uint8_t> bytes = testsupport::readBytes(path);
  if (bytes.size() < 4) throw std::runtime_error("contact file shorter than its count");
  uint32_t count = get32(bytes, 0);
  // The length must fit exactly, two records making 4 + 46 = 50 bytes. This also keeps the reads
  // below within the buffer.
  if (bytes.size() != 4 + count * kRecordSize) throw std::runtime_error("contact file length does not match its count");
  std::vector<ContactRecord> records(count);
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 4 + i * kRecordSize;
    ContactRecord& r = records[i];
    std::copy(bytes.begin() + at, bytes.begin() + at + 16, r.id.begin());
    char text[INET_ADDRSTRLEN];
    in_addr address{};
    std::copy(bytes.begin() + at + 16, bytes.begin() + at + 20, reinterpret_cast<uint8_t*>(&address.s_addr));
    r.ip = inet_ntop(AF_INET, &address, text, sizeof text);
    r.port = static_cast<uint16_t>(bytes[at + 20] | (bytes[at + 21] << 8));
    r.failures = bytes[at + 22];
  }
  return records;
}

// Returns the ID that was written, which the caller needs when it was drawn here.
std::array<uint8_t, 16> writeClientSettings(const std::string& dir, const ClientSettings& settings) {
  std::array<uint8_t, 16> id = isZero(settings.id) ? randomId() : settings.id;
  CoreOptions options;
  options.makeDefaults();
  options.makeOptionDefaults();
  std::copy(id.begin(), id.end(), options.ownUser().hash.data);
  // A port of 0 leaves the default from makeDefaults in place.
  if (settings.annexPort != 0) options.setInt("annexPort", settings.annexPort);
  // Clients of tests running at the same time never meet on one door.
  options.setInt("doorPort", settings.doorPort != 0 ? settings.doorPort : testsupport::freeTcpPort());
  // Applied after the ports, so an entry here for annexPort or doorPort wins over the fields
  // above.
  for (const auto& [key, value] : settings.intOptions) options.setInt(key.c_str(), value);
  if (settings.proxyType != 0) {
    i4_proxy_settings* proxy = i4_proxy_settings_new();
    proxy->type = static_cast<uint32_t>(settings.proxyType);
    proxy->host = strdup(settings.proxyHost.c_str());
    proxy->port = settings.proxyPort;
    options.setProxy(proxy);
    // The members are released first and then the struct itself, in two calls; proxy must not be
    // used after them.
    i4_proxy_settings_free(proxy);
    i4_free(proxy);
    // The settings installed the proxy for this process too: take it back.
    protocolHolder.install(nullptr);
  }
  if (!options.saveFile((dir + "/pref.met").c_str())) throw std::runtime_error("could not write pref.met in " + dir);
  return id;
}

// The port is chosen in the initialiser, so that the file and annexPort_ agree. The ID drawn for
// the file is not kept.
ClientDir::ClientDir() : annexPort_(testsupport::freeUdpPort()) {
  ClientSettings settings;
  settings.annexPort = annexPort_;
  writeClientSettings(path(), settings);
}

// High half of each byte first, in lower case, as the pattern in listedContacts expects.
std::string hexId(const std::array<uint8_t, 16>& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes "address:port (id)" from each numbered line, the same form as contactLine gives, so the
// two can be compared as text. Lines of another form are passed over, and the set orders the
// entries and drops duplicates.
std::set<std::string> listedContacts(const std::string& listing) {
  static const std::regex contact(R"(\d+\) (\d+\.\d+\.\d+\.\d+:\d+ \([0-9a-f]{32}\))$)");
  std::set<std::string> out;
  std::istringstream lines(listing);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line))
    if (std::regex_search(line, match, contact)) out.insert(match[1].str());
  return out;
}

// Sets the length first and then writes only a short mark at the start of each crumb; the rest are
// holes that read as zeros. A file of hundreds of MB so takes little disk space, and the same size
// and seed give the same bytes.
void writeSparseFile(const std::string& path, uint64_t size, uint32_t seed) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (uint64_t at = 0; written && at < size; at += kCrumbSize) {
    uint8_t mark[kCrumbMark];
    // The crumb's number goes into the starting state, so marks at different places differ and a
    // piece put in the wrong place changes the file.
    uint32_t state = seed * 2654435761u + static_cast<uint32_t>(at / kCrumbSize);
    for (uint8_t& b : mark) {
      state = state * 1103515245 + 12345;
      b = static_cast<uint8_t>(state >> 16);
    }
    // The last mark is cut at the end of the file: with a size of 486410 the second mark gets 10
    // bytes. A full one would make the file longer than asked.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kCrumbMark, size - at));
    written = pwrite(fd, mark, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  // Closed before the result is looked at, so the descriptor is released when the write failed as
  // well.
  close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
}

namespace {

// The MD4 of what command writes to its output, as hex digits.
std::string md4Of(const std::string& command) {
  // OpenSSL 3 keeps MD4 in its legacy provider, and naming one provider stops the default one from
  // loading by itself, so both are named.
  std::string out =
      testsupport::runCommand(command + " | openssl dgst -md4 -provider legacy -provider default -r 2>/dev/null");
  // Anything shorter than 32 digits means that the command failed, and the empty string reports
  // this to fileHash.
  return out.size() >= 32 ? out.substr(0, 32) : std::string();
}

// Keeps spaces and dollar signs from the shell; the path itself must hold no single quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

// A file of up to one part is hashed as a whole; a longer one gets the MD4 of its parts' MD4s
// joined together. An empty string means that the size could not be read or a hash failed.
std::string fileHash(const std::string& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return "";
  if (size <= kPartSize) return md4Of("cat " + quoted(path));
  std::vector<uint8_t> parts;
  // 20000000 bytes make three parts, the last of 544000 bytes. A size that is an exact multiple
  // ends after its last full part, with no empty one added.
  for (uint64_t part = 0; part * kPartSize < size; ++part) {
    std::string hash = md4Of("dd if=" + quoted(path) + " bs=" + std::to_string(kPartSize) +
                             " skip=" + std::to_string(part) + " count=1 status=none");
    if (hash.empty()) return "";
    // The second hash runs over the 16 raw bytes of each part's hash, not over its hex digits.
    std::vector<uint8_t> bytes = testsupport::unhex(hash);
    parts.insert(parts.end(), bytes.begin(), bytes.end());
  }
  // The raw hashes may contain zero bytes, so they go through a file beside the original, removed
  // again below, and not through the command line.
  const std::string list = path + ".parthashes";
  testsupport::writeBytes(list, parts);
  std::string hash = md4Of("cat " + quoted(list));
  std::filesystem::remove(list, ec);
  return hash;
}

// cmp ends with 0 only for identical files, so a file that cannot be read counts as different.
bool sameBytes(const std::string& a, const std::string& b) {
  int code = -1;
  testsupport::runCommand("cmp -s " + quoted(a) + " " + quoted(b), &code);
  return code == 0;
}

// Looks for the line "(number) name:" and takes the third field of the line below it. The listing
// gives that field in units of 1024 bytes, so 12 becomes 12288. -1 means that the name is not
// listed or its line has another form.
int64_t transferredOf(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // The name is compared in full, with its colon, so "a.bin" does not match an entry "xa.bin" or
    // "a.bin2".
    size_t close = line.find(") ");
    if (line.empty() || line[0] != '(' || close == std::string::npos || line.substr(close + 2) != name + ":")
      continue;
    std::string values;
    // The values line starts with two tabs. They are skipped, as they would otherwise count as two
    // empty fields.
    if (!std::getline(lines, values) || values.rfind("\t\t", 0) != 0) return -1;
    std::istringstream fields(values.substr(2));
    std::string status, size, transferred;
    if (!std::getline(fields, status, '\t') || !std::getline(fields, size, '\t') ||
        !std::getline(fields, transferred, '\t') || transferred.empty())
      return -1;
    return std::stoll(transferred) * 1024;
  }
  return -1;
}

// ------------------------------------------------------------------ client

SwarmClient::SwarmClient(std::string dir, const ClientSettings& settings)
    : dir_(std::move(dir)),
      port_(settings.annexPort),
      doorPort_(settings.doorPort),
      id_(settings.id),
      netns_(settings.netns),
      ip_(settings.ip),
      unprivileged_(settings.unprivileged),
      program_(settings.program.empty() ? clientProgram() : settings.program),
      environment_(settings.environment) {
  std::filesystem::create_directories(dir_);
  // An existing settings file is left alone, so a client can be made again over an old directory.
  // id_ and the ports then come from settings and must match what that file says.
  if (!std::filesystem::exists(file("pref.met"))) id_ = writeClientSettings(dir_, settings);
}

SwarmClient::~SwarmClient() {
  if (input_ >= 0) close(input_);
  // A client that ended on its own while nothing waited for it: a crash or a
  // sanitizer's report is shown with the test's output.
  if (pid_ > 0 && reap() && endStatus_ != 0) std::cerr << "the client in " << dir_ << " ended: " << endReport() << "\n";
  // Reached with a client that still runs. Waiting after the kill leaves no zombie and makes sure
  // that it no longer writes into its directory.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Prepares everything that can fail with an exception before the fork, then leaves the child only
// system calls and the exec. One object can be started again after its client has ended.
void SwarmClient::start(const std::vector<std::string>& args) {
  if (pid_ > 0) throw std::runtime_error("client already running in " + dir_);
  std::string program = program_;
  std::vector<std::string> prefix;
  // Only root can change to another user, so without root the client simply runs as the current
  // one.
  if (unprivileged_ && geteuid() == 0) {
    const std::string id = std::to_string(kUnprivilegedUser);
    prefix = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    // The build tree may lie where that user cannot go: the client runs
    // from a copy in its own directory.
    const std::string copy = file("tessmar");
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    if (chown(copy.c_str(), kUnprivilegedUser, kUnprivilegedUser) != 0) throw std::runtime_error("chown failed");
    program = copy;
  }
  // The pointers refer to the strings in prefix, program and args, which must stay unchanged until
  // the exec.
  std::vector<char*> argv;
  for (const std::string& p : prefix) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string outPath = file("out.txt");
  const std::string errPath = file("err.txt");
  int netns = -1;
  if (!netns_.empty()) {
    netns = open(netsim::namespacePath(netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) throw std::runtime_error("cannot open network namespace " + netns_);
  }
  // Emptied here, before the child runs: a wait that read the previous run's
  // output (ending in its prompt) would otherwise take it for this run's.
  for (const std::string& path : {outPath, errPath}) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  int fds[2];
  // Close-on-exec: the client must hold no write end of its own input.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (netns >= 0) close(netns);
    throw std::runtime_error("pipe failed");
  }
  // Taken before the fork, because in the child getpid gives the child's own number.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {netns, fds[0], fds[1]})
      if (fd >= 0) close(fd);
    throw std::runtime_error("fork failed");
  }
  // The child leaves through _exit alone, so that it does not run the test program's exit handlers
  // or flush its copied buffers. Codes 125, 126 and 127 tell which step failed: namespace,
  // directory or exec.
  if (pid == 0) {
    testsupport::dieWithParent(parent);
    if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(125);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Signals that the test process ignores would stay ignored across the exec, and a client meant
    // to end by SIGTERM might not.
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
    // The pipe's ends close on exec, but a copy made by dup2 does not inherit that flag, so
    // descriptor 0 survives.
    dup2(fds[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer and makes no copy; environment_ lives on in the child until the
    // exec.
    for (const std::string& entry : environment_) putenv(const_cast<char*>(entry.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (netns >= 0) close(netns);
  // With the read end open in this process too, writing to an ended client would fill the pipe
  // instead of failing.
  close(fds[0]);
  input_ = fds[1];
  pid_ = pid;
  // -1 stands for "no end seen", and the mark returns to 0 because the output files were emptied.
  endStatus_ = -1;
  mark_ = 0;
}

// Asks without blocking whether the client has ended. It returns true once per run, since pid_ is
// cleared then; endStatus_ keeps the raw wait status, not the exit code.
bool SwarmClient::reap() {
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  endStatus_ = status;
  return true;
}

std::string SwarmClient::endReport() const {
  if (pid_ > 0) return "it still runs";
  if (endStatus_ < 0) return "it never ran";
  return testsupport::describeEnd(endStatus_, file("err.txt"));
}

// Adds the newline itself. A client that is gone leads to an exception with its end report, so a
// test stops at the line that could not be typed.
void SwarmClient::type(const std::string& line) {
  const bool gone = pid_ <= 0 || reap();
  if (!gone && testsupport::writeAllQuietly(input_, line + "\n")) return;
  // The write failed because the client is ending: its end is waited for,
  // to be reported with its own last words.
  for (testsupport::Deadline patience(kPromptPatienceMs); pid_ > 0 && !reap() && !patience.passed();) i4_sleep_ms(kPollMs);
  throw std::runtime_error("typing \"" + line + "\" to the client in " + dir_ + " failed: " + endReport());
}

void SwarmClient::mark() { mark_ = out().size(); }

// The whole file is read again each time. If it is shorter than the mark, the answer is empty
// rather than an exception from substr.
std::string SwarmClient::sinceMark() const {
  std::string all = out();
  return mark_ <= all.size() ? all.substr(mark_) : std::string();
}

// A client that ends early fails the test at once with its report; running out of time only
// returns false and leaves the judgement to the caller.
bool SwarmClient::waitFor(const std::string& text) {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (sinceMark().find(text) != std::string::npos) return true;
    if (reap()) {
      // Looked at once more because the text may have been written between the first look and the
      // end of the client.
      if (sinceMark().find(text) != std::string::npos) return true;
      ADD_FAILURE() << "the client in " << dir_ << " ended while waiting for \"" << text << "\": " << endReport();
      return false;
    }
    i4_sleep_ms(kPollMs);
  }
  return false;
}

bool SwarmClient::waitForPrompt() {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    // The end of the entire output counts, not just what follows the mark, so a prompt that is
    // already waiting is found at once.
    std::string all = out();
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, "> ") == 0) return true;
    if (reap()) {
      ADD_FAILURE() << "the client in " << dir_ << " ended while waiting for its prompt: " << endReport();
      return false;
    }
    i4_sleep_ms(kPollMs);
  }
  return false;
}

bool SwarmClient::command(const std::string& line, const std::string& text) {
  if (!waitForPrompt()) return false;
  // Marked after the prompt and before typing: any earlier and old output could match, any later
  // and a quick answer could lie before the mark.
  mark();
  type(line);
  return waitFor(text);
}

std::string SwarmClient::settle(const std::string& line) {
  mark();
  type(line);
  // The console takes its lines in order, so once the echo has answered, what the line before it
  // printed is complete.
  type("echo settled");
  waitFor("settled\n");
  // The console writes its next prompt after the echo's answer; waiting for
  // it keeps that prompt out of the next mark's answer.
  for (testsupport::Deadline patience(kPromptPatienceMs); !patience.passed();) {
    std::string answer = sinceMark();
    size_t echo = answer.rfind("settled\n");
    // Without the echo, after a timeout or an early end, there is no prompt to wait for and what
    // was printed is returned.
    if (echo == std::string::npos || answer.find("> ", echo) != std::string::npos) return answer;
    i4_sleep_ms(kPollMs);
  }
  return sinceMark();
}

// Lists the contacts again and again until all of wanted and at least n in total are there. When
// time runs out the last listing is returned, so the caller has to check it.
std::string SwarmClient::waitForContacts(const std::set<std::string>& wanted, size_t n) {
  std::string listing;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (!command("vc", " contacts\n") || !waitForPrompt()) return sinceMark();
    listing = sinceMark();
    std::set<std::string> have = listedContacts(listing);
    // std::includes needs both ranges sorted, which the sets are.
    if (have.size() >= n && std::includes(have.begin(), have.end(), wanted.begin(), wanted.end())) return listing;
    i4_sleep_ms(kListPollMs);
  }
  return listing;
}

// Types the line anew in each round, so it must be one that does no harm when repeated. The last
// answer is returned even if text never came.
std::string SwarmClient::waitForAnswer(const std::string& line, const std::string& text) {
  std::string answer;
  for (testsupport::Deadline patience(kSlowPatienceMs); !patience.passed();) {
    answer = settle(line);
    if (answer.find(text) != std::string::npos) return answer;
    i4_sleep_ms(kListPollMs);
  }
  return answer;
}

// The text is searched for again because waitForAnswer returns its last answer after a timeout as
// well.
bool SwarmClient::waitForOpen() { return waitForAnswer("g", "(open)").find("(open)") != std::string::npos; }

std::string SwarmClient::searchUntilListed(const std::string& word, const std::string& name) {
  std::string listing;
  for (testsupport::Deadline patience(kSlowPatienceMs); !patience.passed();) {
    // The search is repeated in each round, as an earlier one may have run before the other
    // clients had anything to give.
    settle("s " + word);
    // Results arrive after the command's own output.
    for (testsupport::Deadline round(5 * kSearchPauseMs); !round.passed();) {
      listing = settle("vr");
      if (listing.find(name) != std::string::npos) return listing;
      i4_sleep_ms(kListPollMs);
    }
  }
  return listing;
}

// One search without repetition: true only if the results line comes within kSearchAnswerMs.
bool SwarmClient::searchOnce(const std::string& line) {
  mark();
  type(line);
  return testsupport::pollUntil([this] { return sinceMark().find("Got results.") != std::string::npos; }, kSearchAnswerMs,
                                kPollMs);
}

bool SwarmClient::waitForDownloadEnd(const std::string& name) {
  for (testsupport::Deadline patience(kSlowPatienceMs); !patience.passed();) {
    // The log is read from its start, without regard to the mark. The newline keeps "a.bin" from
    // matching "a.bin2".
    if (log().find("End Download: " + name + "\n") != std::string::npos) return true;
    i4_sleep_ms(kPollMs);
  }
  return false;
}

// Returns the first amount that reaches bytes, or the last one seen when time runs out, which is
// -1 if the download was not listed then. Amounts move in steps of 1024.
int64_t SwarmClient::waitForTransferred(const std::string& name, int64_t bytes) {
  int64_t now = -1;
  for (testsupport::Deadline patience(kSlowPatienceMs); !patience.passed();) {
    now = transferredOf(settle("vd"), name);
    if (now >= bytes) return now;
    i4_sleep_ms(kListPollMs);
  }
  return now;
}

// Only the log is looked at, not the process, so this also works on the log of a client that has
// ended.
bool SwarmClient::waitForLog(const std::string& text) {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (log().find(text) != std::string::npos) return true;
    i4_sleep_ms(kPollMs);
  }
  return false;
}

std::string SwarmClient::out() const { return readIfThere(file("out.txt")); }
std::string SwarmClient::err() const { return readIfThere(file("err.txt")); }
std::string SwarmClient::log() const { return readIfThere(file("log.txt")); }

// Gives the exit code of a normal end. -1 covers an end by signal, a client that was not running
// and one that had to be killed after the deadline.
int SwarmClient::waitForEnd() {
  if (pid_ <= 0) return -1;
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (reap()) return WIFEXITED(endStatus_) ? WEXITSTATUS(endStatus_) : -1;
    i4_sleep_ms(kPollMs);
  }
  kill9();
  return -1;
}

int SwarmClient::endAndClose() {
  int code = waitForEnd();
  // Closed only after the end, so that the client ends by its command or signal and not because
  // its input ran dry. kill9 may have closed it already, hence the check.
  if (input_ >= 0) close(input_);
  input_ = -1;
  // The test sees the code; what the client said on its way out goes with
  // the test's output.
  if (code != 0) std::cerr << "the client in " << dir_ << " ended: " << endReport() << "\n";
  return code;
}

int SwarmClient::endAfter(const std::string& line) {
  type(line);
  return endAndClose();
}

// Both lines go through type, so a client that has already ended gives an exception here and not
// an exit code.
int SwarmClient::quit() {
  type("q");
  type("y");
  return endAndClose();
}

// Nothing is signalled when the client is gone, as pid_ would be -1 and kill would then address
// many processes.
int SwarmClient::stopWith(int sig) {
  if (pid_ > 0) kill(pid_, sig);
  return endAndClose();
}

// The status is kept for endReport. Calling it again does nothing, since both pid_ and input_ are
// -1 by then.
void SwarmClient::kill9() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &endStatus_, 0);
  }
  pid_ = -1;
  if (input_ >= 0) close(input_);
  input_ = -1;
}

std::string SwarmClient::contactLine() const { return ip_ + ":" + std::to_string(port_) + " (" + hexId(id_) + ")"; }

ContactRecord SwarmClient::asContact() const {
  ContactRecord r;
  r.id = id_;
  r.ip = ip_;
  r.port = port_;
  return r;
}

// ------------------------------------------------------------------- swarm

ClientSwarm::ClientSwarm(const std::string& root, size_t n, const std::vector<std::string>& environment) {
  for (size_t i = 0; i < n; ++i) {
    ClientSettings settings = freshSettings();
    settings.environment = environment;
    clients_.push_back(std::make_unique<SwarmClient>(root + "/c" + std::to_string(i), settings));
  }
}

ClientSwarm::ClientSwarm(const std::string& root, const netsim::NetTopology& net, size_t n,
                         const std::vector<std::string>& environment) {
  // No more clients than the network has hosts, so n may be larger than that.
  for (size_t i = 0; i < std::min(n, net.size()); ++i) {
    ClientSettings settings = freshSettings();
    settings.environment = environment;
    settings.netns = net.hostNamespace(i);
    settings.ip = net.address(i);
    clients_.push_back(std::make_unique<SwarmClient>(root + "/c" + std::to_string(i), settings));
  }
}

ClientSettings ClientSwarm::freshSettings() {
  ClientSettings settings;
  // A port freed a moment ago may come back: each client gets its own.
  do settings.annexPort = testsupport::freeUdpPort();
  while (std::find(takenPorts_.begin(), takenPorts_.end(), settings.annexPort) != takenPorts_.end());
  takenPorts_.push_back(settings.annexPort);
  settings.doorPort = testsupport::freeTcpPort();
  return settings;
}

// With three clients, number 1 gets the records of 0 and 2. The client itself is left out, and an
// earlier contact file is overwritten.
void ClientSwarm::seedWithOthers(size_t i) {
  std::vector<ContactRecord> others;
  for (size_t j = 0; j < clients_.size(); ++j)
    if (j != i) others.push_back(clients_[j]->asContact());
  writeContactFile(clients_[i]->file("contact.dat"), others);
}

void ClientSwarm::startAll(const std::vector<std::string>& args) {
  for (auto& c : clients_) c->start(args);
}

// Works in rounds: each client lists its contacts, and for each one missing both sides are told to
// boot from the other. It succeeds only after a whole round in which nothing was missing.
bool ClientSwarm::meetAll() {
  auto bootFrom = [](SwarmClient& from, const SwarmClient& to) {
    from.type("boot " + to.ip() + " " + std::to_string(to.port()));
  };
  // The loop has no condition because the deadline is looked at after a full round, so a round
  // that completes the swarm counts even when it ends late.
  for (testsupport::Deadline patience(kPatienceMs);;) {
    bool complete = true;
    for (auto& client : clients_) {
      if (!client->command("vc", " contacts\n") || !client->waitForPrompt()) return false;
      std::set<std::string> have = listedContacts(client->sinceMark());
      for (auto& other : clients_) {
        if (other == client || have.count(other->contactLine())) continue;
        complete = false;
        bootFrom(*client, *other);
        bootFrom(*other, *client);
      }
    }
    if (complete) return true;
    if (patience.passed()) return false;
    i4_sleep_ms(kMeetPauseMs);
  }
}

void ClientSwarm::seedAll() {
  for (size_t i = 0; i < clients_.size(); ++i) seedWithOthers(i);
}

// Goes on after a bad end, so that one failing client does not leave the others running. Clients
// that are not running are passed over and do not change the result.
bool ClientSwarm::quitAll() {
  bool all = true;
  for (auto& c : clients_)
    if (c->running() && c->quit() != 0) all = false;
  return all;
}

}  // namespace swarm

namespace swarm {

ScriptedPeer::ScriptedPeer(const std::string& dir, const std::string& name, const std::string& script,
                           const std::vector<std::string>& args, const std::string& netns)
    : outPath_(dir + "/" + name + ".out"), logPath_(dir + "/" + name + ".log") {
  // The script gets its own arguments first and then the path of its log, so it has to accept
  // --log at the end.
  std::vector<std::string> all = {TESSMAR_PYTHON, script};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--log");
  all.push_back(logPath_);
  std::vector<char*> argv;
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Emptied before the fork, so that the waits below cannot find lines of an earlier peer with the
  // same name.
  for (const std::string& path : {outPath_, logPath_}) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  const int space = netns.empty() ? -1 : open(netsim::namespacePath(netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (!netns.empty() && space < 0) throw std::runtime_error("cannot open network namespace " + netns);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    if (space >= 0) close(space);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    testsupport::dieWithParent(parent);
    if (space >= 0 && setns(space, CLONE_NEWNET) != 0) _exit(125);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // With an empty input the script reads an end of file at once and cannot take what is meant
    // for the test's terminal.
    int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (space >= 0) close(space);
  pid_ = pid;
}

ScriptedPeer::~ScriptedPeer() { stop(); }

// Waits without a deadline, so the script must end on SIGTERM. A second call, such as the
// destructor's, does nothing.
void ScriptedPeer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ScriptedPeer::out() const { return readIfThere(outPath_); }
std::string ScriptedPeer::log() const { return readIfThere(logPath_); }

// Returns what follows the prefix on the first matching line, for instance a port the script
// announces. An empty result can mean a timeout, an ended script or a line with nothing after the
// prefix.
std::string ScriptedPeer::waitForLine(const std::string& prefix) {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    if (pid_ <= 0) return "";
    i4_sleep_ms(kPollMs);
  }
  return "";
}

bool ScriptedPeer::waitForLog(const std::string& text) {
  for (testsupport::Deadline patience(kPatienceMs); !patience.passed();) {
    if (log().find(text) != std::string::npos) return true;
    i4_sleep_ms(kPollMs);
  }
  return false;
}

std::vector<PeerLogLine> ScriptedPeer::logLines() const {
  std::vector<PeerLogLine> lines;
  std::istringstream all(log());
  for (std::string text; std::getline(all, text);) {
    std::istringstream fields(text);
    PeerLogLine line;
    // A line that does not begin with these three fields is skipped and does not end the reading.
    if (!(fields >> line.ms >> line.conn >> line.word)) continue;
    // Only these two words are followed by an op. It is read here so that it does not end up among
    // the values.
    if (line.word == "IN" || line.word == "OUT") fields >> line.op;
    // Only words starting with a digit become values: "5 abc 7" gives 5 and 7. The check keeps
    // stoull from throwing on text.
    for (std::string value; fields >> value;)
      if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) line.values.push_back(std::stoull(value));
    lines.push_back(line);
  }
  return lines;
}

}  // namespace swarm
