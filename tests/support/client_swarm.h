// Clients of the overlay run as real processes on loopback, for end-to-end
// tests: each client in its own working directory with its own UDP port
// ("annexPort" in the "pref.met" the harness writes) and its own node ID,
// driven through its standard input and read through its output files.
// Clients may instead run inside the host namespaces of a NetTopology, each
// at its host's address, where the test can cut them off from each other.
//
// Waits poll with a generous deadline and answer false when it runs out;
// they never stand in for an assertion about time. Every process a client
// started is killed when the object goes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/net_topology.h"
#include "tests/support/test_support.h"

namespace swarm {

// The client program built beside the tests.
std::string clientProgram();

// Environment entries (for ClientSettings::environment) that run a client's
// clock speedUp times faster, through the system's time-faking library at
// kFakeTimeLibrary (Debian's libfaketime), which the test checks for.
extern const char* const kFakeTimeLibrary;
std::vector<std::string> fastClock(int speedUp);

// One record of a contact file as the harness writes it, independently of
// the client's code:
//   ContactFile := u32 count, record[count]
//   record      := id (16 bytes), u32 ip (first octet in the lowest byte),
//                  u16 port, u8 failures                 -- little-endian
struct ContactRecord {
  std::array<uint8_t, 16> id{};
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  uint8_t failures = 0;
};
void writeContactFile(const std::string& path, const std::vector<ContactRecord>& records);
// The records of a contact file; empty when it is missing. Throws
// std::runtime_error for a file whose length does not match its count.
std::vector<ContactRecord> readContactFile(const std::string& path);

// Settings the harness puts into a client's "pref.met" before its first
// start (written through the settings class, which is not under test here).
struct ClientSettings {
  std::array<uint8_t, 16> id{};  // the own user hash = node ID; zero: random
  uint16_t annexPort = 0;        // 0: the key is left out
  uint16_t doorPort = 0;         // TCP port of the peer door; 0: a free one
  // A proxy the client is to use (type as the settings key "pType" holds
  // it, 0 none), its host and port.
  int32_t proxyType = 0;
  std::string proxyHost;
  uint16_t proxyPort = 0;
  // Not settings of the client but where it runs: the network namespace it
  // is started in (a name "ip netns" knows; empty: the test's own) and the
  // address the others reach it at there.
  std::string netns;
  std::string ip = "127.0.0.1";
  // Run as the unprivileged user 65534 (through setpriv) when the test runs
  // as root, so that file permissions hold for the client; its directory
  // must then be that user's. The client then runs from a copy of the
  // program in its directory.
  bool unprivileged = false;
  // Entries "NAME=value" added to the client's environment (a clock that
  // runs faster, for instance).
  std::vector<std::string> environment;
  // The client program to run; empty: clientProgram(). A benchmark runs an
  // older build beside the new one this way.
  std::string program;
  // Further integer settings keys written into "pref.met" ("resHD", ...).
  std::vector<std::pair<std::string, int32_t>> intOptions;
};
// The user an unprivileged client runs as.
constexpr uid_t kUnprivilegedUser = 65534;
// Writes dir/pref.met; answers the own node ID it holds.
std::array<uint8_t, 16> writeClientSettings(const std::string& dir, const ClientSettings& settings);

// A private working directory (a ScratchDir: made the working directory
// for the object's lifetime) whose "pref.met" gives a client started there
// a free UDP port of its own, so that the clients of tests running at the
// same time never meet on one port.
class ClientDir : public testsupport::ScratchDir {
 public:
  ClientDir();
  uint16_t annexPort() const { return annexPort_; }

 private:
  uint16_t annexPort_;
};

// 32 lower-case hex digits.
std::string hexId(const std::array<uint8_t, 16>& id);

// The contacts of a contact view ("vc"), whose lines read "<failures>)
// <ip>:<port> (<id>)", as "<ip>:<port> (<id>)": a request that timed out on
// a busy machine may count a failure against a live contact.
std::set<std::string> listedContacts(const std::string& listing);

class SwarmClient {
 public:
  // A client in dir (created when missing) with settings written there
  // unless dir already holds a "pref.met". Not started.
  SwarmClient(std::string dir, const ClientSettings& settings);
  // Kills a client still running.
  ~SwarmClient();
  SwarmClient(const SwarmClient&) = delete;
  SwarmClient& operator=(const SwarmClient&) = delete;

  // Starts the client with these arguments and a standard input that stays
  // open; standard output goes to out.txt, standard error to err.txt (both
  // started afresh). A client with a namespace enters it in the forked child
  // before it becomes the client, so its pid, signals and exit code are the
  // client's own. Throws when a client of this object still runs or its
  // namespace cannot be opened.
  void start(const std::vector<std::string>& args = {});
  // Types one command line (the line end is added). Throws
  // std::runtime_error, naming the client's exit status and the end of its
  // err.txt, when the client has ended (its input is written with SIGPIPE
  // held back, so a client that has gone never ends the test program).
  void type(const std::string& line);
  // Marks where the output stands now: later waits and reads look only
  // at what comes after the mark.
  void mark();
  // Waits until the output after the mark holds text; false after a
  // generous deadline, or when the client ended without printing it (a
  // test failure then, naming its exit status and the end of its err.txt).
  bool waitFor(const std::string& text);
  // Waits until the client stands at its prompt: its output ends in "> ".
  // False as for waitFor.
  bool waitForPrompt();
  // At the prompt, marks, types a command line and waits for text in what
  // follows; the answer after the mark then starts with the command's own
  // output (the pages of a listing included) and ends in the next prompt
  // once waitForPrompt has returned.
  bool command(const std::string& line, const std::string& text);
  // Marks, types line and an "echo" behind it, and answers the output up to
  // the echo's (and the prompt after it), which holds all of line's own
  // output. Unlike command it does not need the prompt to end the output,
  // which asynchronous output (a search's, a buddy's) may follow.
  std::string settle(const std::string& line);
  // The output after the mark, and all of it.
  std::string sinceMark() const;
  std::string out() const;
  std::string err() const;
  std::string log() const;
  // Waits until log.txt holds text.
  bool waitForLog(const std::string& text);
  // Asks line again and again until its answer holds text; answers the
  // last answer (the caller checks it), which holds text unless a generous
  // deadline ran out first.
  std::string waitForAnswer(const std::string& line, const std::string& text);
  // Asks "g" until the firewall status reads open (other clients reached
  // its door); false after a generous deadline.
  bool waitForOpen();
  // Searches for word ("s") until the results ("vr") list name, the search
  // repeated since the own file's location goes out late; answers the
  // result list holding name, or the last list when none did in time.
  std::string searchUntilListed(const std::string& word, const std::string& name);
  // Marks and types a search line, then waits a few seconds at most for its
  // first "Got results.": a search that finds no node to ask reports
  // nothing, so a caller that repeats searches must not wait out the full
  // patience on one. True once an answer came.
  bool searchOnce(const std::string& line);
  // Waits until the log says the download of name ended (its file then is
  // in the incoming directory); false after a deadline fit for a file of
  // a few hundred MB over loopback.
  bool waitForDownloadEnd(const std::string& name);
  // Asks "vd" until the download of name has at least bytes transferred;
  // answers the transferred count last listed (-1: not listed).
  int64_t waitForTransferred(const std::string& name, int64_t bytes);

  // Asks "vc" until the own leaf holds every wanted contact (as
  // contactLine shows them) and at least n in all; answers the last
  // listing, which the caller checks.
  std::string waitForContacts(const std::set<std::string>& wanted, size_t n = 0);

  // Types line, a command that ends the client, and waits for the end; the
  // exit code as for quit.
  int endAfter(const std::string& line);
  // Ends the run as a user does ("q", then "y"); answers the exit code, -1
  // when it did not end in time (it is then killed) or died by a signal.
  int quit();
  // Sends a signal and waits for the end; the exit code as for quit.
  int stopWith(int sig);
  // Kills the client at once (SIGKILL), as a crash would end it.
  void kill9();
  bool running() const { return pid_ > 0; }
  // The client's process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  uint16_t port() const { return port_; }
  // The TCP port of its peer door, as its settings were written (0 when it
  // was left to the harness).
  uint16_t doorPort() const { return doorPort_; }
  const std::array<uint8_t, 16>& id() const { return id_; }
  // The address others reach it at (127.0.0.1 unless it runs in a
  // namespace) and that namespace (empty for none).
  const std::string& ip() const { return ip_; }
  const std::string& netns() const { return netns_; }
  // This client as a contact record (its address, port and ID), and as a
  // contact view shows it: "<ip>:<port> (<id>)".
  ContactRecord asContact() const;
  std::string contactLine() const;

 private:
  int waitForEnd();
  // Waits for the end and closes the input; the exit code as for quit. An
  // end other than exit code 0 is described on standard error.
  int endAndClose();
  // Collects the client's end when it has ended (its wait status kept);
  // false while it runs or when it was collected before.
  bool reap();
  // How the client ended (exit status or signal, the end of its err.txt).
  std::string endReport() const;

  std::string dir_;
  uint16_t port_;
  uint16_t doorPort_;
  std::array<uint8_t, 16> id_;
  std::string netns_;
  std::string ip_;
  bool unprivileged_;
  std::string program_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  int endStatus_ = -1;  // the wait status of its last end; -1 before one
  int input_ = -1;
  size_t mark_ = 0;
};

// One line of a scripted peer's frame log: "<ms> <conn> <word> <values>",
// ms since the peer started, conn its connection number, word "IN" or
// "OUT" (then op is the opcode) or an event ("OPEN", "CLOSED", "FLIP", ...,
// op then -1); values the decimal numbers after it.
struct PeerLogLine {
  double ms = 0;
  int conn = 0;
  std::string word;
  int op = -1;
  std::vector<uint64_t> values;
};

// A scripted peer (a Python 3 program of the tests, written from the byte
// layouts) running beside the clients: standard output goes to a file that
// waits read, its frame log (the program's --log) to another. Killed when
// the object goes.
class ScriptedPeer {
 public:
  // Starts python3 script with these arguments plus "--log <dir>/<name>.log";
  // its output goes to <dir>/<name>.out. netns names the network namespace
  // it runs in (as "ip netns" knows it; empty: the test's own). Throws when
  // it cannot start.
  ScriptedPeer(const std::string& dir, const std::string& name, const std::string& script,
               const std::vector<std::string>& args, const std::string& netns = "");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Waits until a line of its output starts with prefix and answers the rest
  // of that line; empty after a generous deadline or when it ended first.
  std::string waitForLine(const std::string& prefix);
  // Waits until its frame log holds text; false after a generous deadline.
  bool waitForLog(const std::string& text);
  std::string out() const;
  std::string log() const;
  // The frame log, line by line.
  std::vector<PeerLogLine> logLines() const;
  // Stops it now (SIGTERM, then waits).
  void stop();
  const std::string& logPath() const { return logPath_; }

 private:
  std::string outPath_;
  std::string logPath_;
  pid_t pid_ = -1;
};

// A file of size bytes that costs little to create whatever its size: a
// sparse file in which every crumb (486,400 bytes) starts with 64 bytes made
// from seed and the crumb's number, so that no two crumbs, parts or files
// of different seeds are alike. Throws std::runtime_error on failure.
void writeSparseFile(const std::string& path, uint64_t size, uint32_t seed);
// The file hash as the openssl program computes it (MD4 through "openssl
// dgst -md4 -provider legacy -provider default"): of the bytes for a file
// of one part (up to 9,728,000 bytes), else of the part hashes one after
// the other. 32 lower-case hex digits; empty when openssl failed.
std::string fileHash(const std::string& path);
// Whether the two files hold the same bytes (the cmp program's verdict).
bool sameBytes(const std::string& a, const std::string& b);
// The transferred count of the download of name in a "vd" listing (lines
// "(n) name:" then "\t\tstatus\tsize\ttransferred\t..."); -1 when absent.
int64_t transferredOf(const std::string& listing, const std::string& name);

// n clients under root (root/c0, root/c1, ...), each with a free UDP port
// and a free door port of its own and a random node ID.
class ClientSwarm {
 public:
  // environment as ClientSettings::environment, for every client.
  ClientSwarm(const std::string& root, size_t n, const std::vector<std::string>& environment = {});
  // One client in each of the topology's first n hosts (all of them by
  // default), client i in host i's namespace at its address; the hosts
  // beyond are left to the test. The topology must outlive the swarm.
  ClientSwarm(const std::string& root, const netsim::NetTopology& net, size_t n = SIZE_MAX,
              const std::vector<std::string>& environment = {});
  SwarmClient& operator[](size_t i) { return *clients_[i]; }
  size_t size() const { return clients_.size(); }
  // Gives client i a contact file listing every other client.
  void seedWithOthers(size_t i);
  // Starts every client (same arguments for all).
  void startAll(const std::vector<std::string>& args = {});
  // Gives every client a contact file listing every other.
  void seedAll();
  // Quits every running client; true when all ended in order.
  bool quitAll();
  // For running clients: until every one's contact view lists every other,
  // a client that misses another and that other both boot from each other
  // again ("boot"), since a boot sent before the other listened reached no
  // one. True once all list all; false after a generous deadline.
  bool meetAll();

 private:
  // Client settings with ports no earlier client of this swarm has.
  ClientSettings freshSettings();
  std::vector<uint16_t> takenPorts_;
  std::vector<std::unique_ptr<SwarmClient>> clients_;
};

}  // namespace swarm
