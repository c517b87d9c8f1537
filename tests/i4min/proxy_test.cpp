// Connections through proxies: real SOCKS and HTTP proxy servers started on
// loopback ports, a scripted fake proxy for exact bytes and misbehaviour,
// and the text helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/net/proxy.h"
#include "i4min/net/socket.h"
#include "i4min/string/format.h"
#include "tests/i4min/fake_proxy.h"
#include "tests/i4min/net_test_support.h"
#include "tests/support/test_support.h"

// posix_spawn takes the child's environment as an explicit argument. ServerProcess passes this
// one, so the proxy programs run with the same environment as the test.
extern char** environ;

using namespace nettest;
using namespace std::chrono_literals;

namespace {

// The variable exists for its initialiser: the call runs before main, so the environment is
// registered in time for the test run, and gtest takes ownership of the object. Its SetUp runs
// before the first test, which matters because threads and child processes inherit the network
// namespace only if they start after it was entered.
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// ---- helpers ----

// A settings record owned by the test.
struct Settings {
  // The record is initialised before any field is set, so the fields not named here, such as the
  // cached address, have defined values. The texts are heap copies because the destructor hands
  // the record to i4_proxy_settings_free; string literals must not be stored in it directly.
  Settings(uint32_t type, uint16_t port, const char* user = nullptr, const char* password = nullptr,
           const char* host = "127.0.0.1") {
    i4_proxy_settings_init(&s);
    s.type = type;
    s.port = port;
    s.host = i4strdup(host);
    s.user = i4strdup(user);
    s.password = i4strdup(password);
  }
  // Releases what the record holds, not the record itself, which is a member here. Records made by
  // i4_proxy_settings_copy need an additional i4_free.
  ~Settings() { i4_proxy_settings_free(&s); }
  i4_proxy_settings s;
};

std::unique_ptr<i4_protocol> protocolFor(uint32_t type, uint16_t port, const char* user = nullptr,
                                         const char* password = nullptr) {
  Settings settings(type, port, user, password);
  return std::unique_ptr<i4_protocol>(i4_create_tcpip_protocol(&settings.s));
}

std::string printed(i4_printable* p) {
  i4_str s;
  i4_sprintf(s, "%I", p);
  return s.c_str();
}

std::string connectRequest(const std::string& host, uint16_t port, const std::string& base64Credentials) {
  std::string r = "CONNECT " + host + ":" + std::to_string(port) +
                  " HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\nHost: " + host +
                  "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";
  // Empty credentials leave the header out altogether, which is what the cases with a missing or
  // an empty user expect.
  if (!base64Credentials.empty()) r += "Proxy-authorization: Basic " + base64Credentials + "\r\n";
  return r + "\r\n";
}

std::string ipv4(std::initializer_list<int> b) { return bytes(b); }
const std::string kLoopback = ipv4({127, 0, 0, 1});
// Version 5, then two offered methods: 0 for no authentication and 2 for user and password. Both
// are offered even when no credentials are configured, so a proxy may choose method 2 and the
// handshake then has to fail.
const std::string kSocks5Greeting = bytes({5, 2, 0, 2});
const std::string kHttpOk = "HTTP/1.0 200 Connection established\r\n\r\n";

std::string socks5Granted() { return bytes({5, 0, 0, 1, 10, 1, 2, 3}) + portBytes(8080); }
// The eight-byte SOCKS4 answer: 0, then 90 for granted. Here the port comes before the address,
// the reverse of SOCKS5.
std::string socks4Granted() { return bytes({0, 90}) + portBytes(8080) + ipv4({10, 1, 2, 3}); }

// A proxy socket on one end of a socket pair whose other end runs a script.
struct Handshake {
  // The handshake is selected by start, not by the protocol: the protocol is of the SOCKS5 type
  // even for HTTP cases and serves only to carry credentials. Both it and target are gone once
  // construction is over, so the socket has to keep copies of what it needs from them. Nothing
  // connects to port 1, since the socket pair is already connected.
  Handshake(std::vector<Step> script, int32_t start, std::unique_ptr<i4_address> target, const char* user = nullptr,
            const char* password = nullptr, bool bind = false) {
    SocketPair pair;
    peer = std::make_unique<ScriptedPeer>(pair.fds[1], std::move(script));
    std::unique_ptr<i4_protocol> protocol;
    if (user || password) protocol = protocolFor(I4_PROXY_SOCKS5, 1, user, password);
    sock = std::make_unique<i4_proxy_sock>(protocol.get(), new i4_tcpip_sock(pair.fds[0], I4_STREAM_SOCKET), start,
                                           bind, target.get());
  }
  // Closes the proxy socket and answers everything it sent.
  std::string sentAndClose() {
    // The socket must go first: closing its end gives the peer its end of stream. Reading
    // received() before that could miss bytes still on their way. After this call sock is null, so
    // every check on the socket has to come earlier.
    sock.reset();
    peer->closedByPeer();
    return peer->received();
  }
  // Declared before sock and therefore destroyed after it, so the peer's connection is already
  // closed from the other side when the peer itself is torn down.
  std::unique_ptr<ScriptedPeer> peer;
  std::unique_ptr<i4_proxy_sock> sock;
};

std::unique_ptr<i4_address> numericTarget(uint16_t port = 4662) { return loopback(port); }
// Builds the named address directly instead of asking a protocol for it, so no name look-up takes
// place and any text, even one that is too long, can be used as the host.
std::unique_ptr<i4_address> namedTarget(const std::string& name, uint16_t port = 4662) {
  return std::make_unique<i4_proxy_address>(i4_str(name.c_str()), port);
}

// ---- real proxy servers ----

// An outside program started for a test and stopped with it.
class ServerProcess {
 public:
  // Starts the program and then blocks until its port accepts a connection or waiting is given up.
  // args[0] has to be a full path because posix_spawn does not search PATH. The argv pointers
  // refer into args, which lives until the constructor returns.
  ServerProcess(const std::vector<std::string>& args, uint16_t port, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order of the two actions matters: standard output is opened on the log first and
    // standard error is then duplicated from it. The other way round, standard error would go to
    // the test's own standard output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // After a failed start the value of pid_ cannot be relied on, so it is set back to -1, which
    // the destructor takes as nothing to stop.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ready_ = pid_ > 0 && waitForPort(port);
  }
  ~ServerProcess() {
    // kill with 0 or a negative number addresses a group of processes, and -1 nearly every process
    // the user may signal, so the call must not be reached without a real child.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child and also waits until it has ended, so its port and its files are no longer
    // in use when the fixture removes the rest.
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  // Polls about every 20 ms until the time limit, treating a successful TCP connect as the sign
  // that the server is up. The probing connection is closed at once, so the server sees one client
  // that sends nothing.
  bool waitForPort(uint16_t port) {
    for (testsupport::Deadline patience(testsupport::kEventLimitMs); !patience.passed();) {
      // With WNOHANG the call returns 0 while the child runs and its pid once it has exited, for
      // instance over a bad configuration. That also reaps it, so pid_ is cleared: the number may
      // be reused, and the destructor must not signal it.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(port)->socket_address();
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The values 0 to 2 index servers_, so another server needs a larger array there as well as a case
// in start().
enum class Server { Dante, Microsocks, Tinyproxy };

// The same two constants go into the Microsocks command line, the Tinyproxy configuration and the
// client's settings, so the servers and the cases expected to succeed cannot drift apart.
const char* const kUser = "tessmar";
const char* const kPassword = "s3cret-pw";

// The three real proxies, each on its own loopback port, with a loopback
// echo server as the target.
class RealProxies : public ::testing::Test {
 protected:
  void SetUp() override {
    // One missing program skips every test of this fixture, including those that would use only
    // one of the others. GTEST_SKIP returns from SetUp, and the test body is then not run.
    for (const char* program : {"/usr/sbin/danted", "/usr/bin/microsocks", "/usr/bin/tinyproxy"})
      if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  }
  // The port of the server, started on first use.
  uint16_t port(Server which) {
    // A null pointer in the slot means not started yet. The first call picks a port and starts the
    // server; later calls in the same test reuse both, so a table of cases shares one process per
    // server. Each test has a new fixture and starts its servers afresh.
    auto& slot = servers_[static_cast<int>(which)];
    if (!slot.second) {
      slot.first = testsupport::freeTcpPort();
      slot.second = start(which, slot.first);
    }
    EXPECT_TRUE(slot.second->ready()) << "proxy server did not start";
    return slot.first;
  }

  // dir and echo are declared before servers_, so destruction stops the proxies first, then the
  // echo server, and removes the directory with their configurations and logs last.
  testsupport::ScratchDir dir;
  EchoServer echo;

 private:
  std::unique_ptr<ServerProcess> start(Server which, uint16_t port) {
    std::string p = std::to_string(port);
    switch (which) {
      case Server::Dante:
        testsupport::writeFile(dir.file("danted.conf"),
                               "logoutput: stderr\ninternal: 127.0.0.1 port = " + p +
                                   "\nexternal: lo\nclientmethod: none\nsocksmethod: none\n"
                                   "user.privileged: root\nuser.unprivileged: nobody\n"
                                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                   "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n");
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"/usr/sbin/danted", "-f", dir.file("danted.conf"), "-p", dir.file("danted.pid")},
            port, dir.file("danted.log"));
      case Server::Microsocks:
        // A user and password on the command line make authentication mandatory, which the cases
        // with wrong or missing credentials depend on.
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", p, "-u", kUser, "-P", kPassword},
            port, dir.file("microsocks.log"));
      case Server::Tinyproxy:
        // ConnectPort limits tunnels to the echo server's port, so the HTTP cases have to use
        // echo.port() as their target. With -d the program stays in the foreground, which keeps
        // pid_ the process that actually serves.
        testsupport::writeFile(dir.file("tinyproxy.conf"),
                               "Port " + p + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 10\n"
                               "BasicAuth " + std::string(kUser) + " " + kPassword + "\nConnectPort " +
                                   std::to_string(echo.port()) + "\n");
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, port,
            dir.file("tinyproxy.log"));
    }
    return nullptr;
  }
  std::pair<uint16_t, std::unique_ptr<ServerProcess>> servers_[3];
};

struct ProxyCase {
  const char* name;
  Server server;
  uint32_t type;
  const char* user;
  const char* password;
  const char* target;  // host text handed to get_address
};

}  // namespace

// ---- through real proxies ----

TEST_F(RealProxies, TunnelsCarryBytesBothWays) {
  // Each row runs twice, once with a connect that finishes the handshake itself and once with one
  // that leaves it to wait(). The rows with "localhost" use proxy types whose get_address keeps
  // the name, so there the proxy does the look-up.
  const std::vector<ProxyCase> cases = {
      {"SOCKS4 (dante)", Server::Dante, I4_PROXY_SOCKS4, nullptr, nullptr, "127.0.0.1"},
      {"SOCKS5 (dante)", Server::Dante, I4_PROXY_SOCKS5, nullptr, nullptr, "127.0.0.1"},
      {"SOCKS5 with a name (dante)", Server::Dante, I4_PROXY_SOCKS5, nullptr, nullptr, "localhost"},
      {"SOCKS5 user and password (microsocks)", Server::Microsocks, I4_PROXY_SOCKS5, kUser, kPassword, "127.0.0.1"},
      {"HTTP CONNECT with Basic (tinyproxy)", Server::Tinyproxy, I4_PROXY_HTTP, kUser, kPassword, "127.0.0.1"},
      {"HTTP CONNECT with a name (tinyproxy)", Server::Tinyproxy, I4_PROXY_HTTP, kUser, kPassword, "localhost"},
  };
  for (const ProxyCase& c : cases) {
    for (bool blocking : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? ", blocking" : ", not blocking"));
      auto protocol = protocolFor(c.type, port(c.server), c.user, c.password);
      std::unique_ptr<i4_address> target(protocol->get_address(c.target, echo.port()));
      ASSERT_NE(target, nullptr);
      std::unique_ptr<i4_socket> tunnel(protocol->connect(target.get(), I4_STREAM_SOCKET, blocking));
      ASSERT_NE(tunnel, nullptr);
      if (!blocking) {
        char b;
        // The handshake has not finished, and no caller data may be mixed into it. Both calls
        // answer 0, meaning nothing moved, rather than an error; the wait below then carries the
        // handshake through.
        EXPECT_EQ(tunnel->write("x", 1), 0);
        EXPECT_EQ(tunnel->read(&b, 1), 0);
        // The outgoing connection's wait: only the writable flag alone counts.
        ASSERT_EQ(tunnel->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 8000), I4_SOCKET_WRITABLE);
      }
      EXPECT_EQ(dynamic_cast<i4_proxy_sock*>(tunnel.get())->state(), I4_PROXY_CONNECTED);
      // The message contains the case name, so an echo belonging to another row could not pass for
      // this one.
      std::string message = std::string("through ") + c.name;
      ASSERT_TRUE(writeAll(tunnel.get(), message));
      EXPECT_EQ(readExactly(tunnel.get(), message.size()), message);
      // The echo server reads at most 4096 bytes at a time, so 20000 bytes take at least five of
      // its reads and the tunnel must deliver them in order. All of it is written before anything
      // is read back, so the amount has to fit into the buffers along the way.
      std::string more(20000, 'z');
      ASSERT_TRUE(writeAll(tunnel.get(), more));
      EXPECT_EQ(readExactly(tunnel.get(), more.size()), more);
    }
  }
}

TEST_F(RealProxies, RefusalsEndInTheFailedState) {
  // Nothing listens on this port, so a proxy that accepts the request still cannot reach the
  // target.
  uint16_t closedPort = testsupport::freeTcpPort();
  const std::vector<ProxyCase> cases = {
      {"wrong password (microsocks)", Server::Microsocks, I4_PROXY_SOCKS5, kUser, "wrong", nullptr},
      {"authentication wanted, none configured (microsocks)", Server::Microsocks, I4_PROXY_SOCKS5, nullptr, nullptr,
       nullptr},
      {"407 without credentials (tinyproxy)", Server::Tinyproxy, I4_PROXY_HTTP, nullptr, nullptr, nullptr},
      {"401 for a wrong password (tinyproxy)", Server::Tinyproxy, I4_PROXY_HTTP, kUser, "wrong", nullptr},
      {"closed target port, SOCKS5 (dante)", Server::Dante, I4_PROXY_SOCKS5, nullptr, nullptr, "closed"},
      {"closed target port, SOCKS4 (dante)", Server::Dante, I4_PROXY_SOCKS4, nullptr, nullptr, "closed"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto protocol = protocolFor(c.type, port(c.server), c.user, c.password);
    // In this table the target column is only a switch: non-null picks the closed port, null the
    // echo server's. With the echo server as the target, a refusal can only stem from the
    // credentials, because the target itself would answer.
    uint16_t targetPort = c.target ? closedPort : echo.port();
    std::unique_ptr<i4_address> target(protocol->get_address("127.0.0.1", targetPort));
    // A blocking connect answers no socket...
    EXPECT_EQ(protocol->connect(target.get(), I4_STREAM_SOCKET, true), nullptr);
    // ...and a waiting caller sees the error flag when it asks for it.
    std::unique_ptr<i4_socket> s(protocol->connect(target.get(), I4_STREAM_SOCKET, false));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 8000), I4_SOCKET_ERROR);
    EXPECT_EQ(dynamic_cast<i4_proxy_sock*>(s.get())->state(), I4_PROXY_FAILED);
    // The same failed socket answers 0 when the error flag is not asked for, exactly as a time-out
    // would. A caller that wants to tell the two apart has to include I4_SOCKET_ERROR.
    EXPECT_EQ(s->wait(I4_SOCKET_WRITABLE, 8000), 0u);
    char b;
    EXPECT_EQ(s->read(&b, 1), 0);
    EXPECT_EQ(s->write("x", 1), 0);
  }
}

TEST_F(RealProxies, ListeningThroughAProxyFails) {
  // HTTP is not in this loop; listening through that type is covered against the fake proxy
  // further down.
  for (uint32_t type : {I4_PROXY_SOCKS4, I4_PROXY_SOCKS5}) {
    SCOPED_TRACE(type);
    auto protocol = protocolFor(type, port(Server::Dante));
    EXPECT_EQ(protocol->listen(0, 2000, I4_STREAM_SOCKET), nullptr);
  }
}

// ---- what the fake proxy sees ----

TEST(ProxyHandshake, SendsExactBytesAndReadsReplies) {
  struct Case {
    const char* name;
    int32_t start;
    // A function rather than an address: unique_ptr cannot be copied, while the initialiser list
    // of the vector copies its elements. It also gives each case a target of its own.
    std::function<std::unique_ptr<i4_address>()> target;
    const char* user;
    const char* password;
    std::vector<Step> replies;
    std::string expectedSent;
    uint32_t expectedResult;  // of wait(6, 5000)
    std::string expectedTarget;
    uint16_t expectedPort;
  };
  // SOCKS5 stores the length of a name in one byte, so 255 is the longest it can express and 256
  // is the first length that has to be refused.
  const std::string longName(256, 'n');
  // Version 4, command 1 for connect, the port, the address, and an empty user id consisting of
  // just its terminating zero.
  const std::string request4 = bytes({4, 1}) + portBytes(4662) + kLoopback + bytes({0});
  // Version 5, command 1 for connect, a reserved 0, address type 1 for IPv4, then the address and,
  // after it, the port.
  const std::string request5 = bytes({5, 1, 0, 1}) + kLoopback + portBytes(4662);
  const auto numeric = [] { return numericTarget(); };
  const auto named = [] { return namedTarget("peer.example"); };
  // Captures longName by reference, so the string has to outlive the loop over the cases.
  const auto tooLong = [&] { return namedTarget(longName); };
  const uint32_t ok = I4_SOCKET_WRITABLE, failed = I4_SOCKET_ERROR;
  const std::vector<Case> cases = {
      {"SOCKS5 without authentication", I4_PROXY_SOCKS5_GREET, numeric, nullptr, nullptr,
       {sendBytes(bytes({5, 0}) + socks5Granted())}, kSocks5Greeting + request5, ok, "10.1.2.3", 8080},
      {"SOCKS5 reply in pieces with a domain bound address", I4_PROXY_SOCKS5_GREET, numeric, nullptr, nullptr,
       {sendBytes(bytes({5})), sendBytes(bytes({0, 5}), 50), sendBytes(bytes({0, 0, 3, 9}), 50),
        sendBytes("local", 50), sendBytes("host" + portBytes(1080), 50)},
       kSocks5Greeting + request5, ok, "127.0.0.1", 4662},
      {"SOCKS5 IPv6 bound address", I4_PROXY_SOCKS5_GREET, numeric, nullptr, nullptr,
       {sendBytes(bytes({5, 0, 5, 0, 0, 4}) + std::string(15, '\0') + bytes({1}) + portBytes(1080))},
       kSocks5Greeting + request5, ok, "127.0.0.1", 4662},
      {"SOCKS5 user and password", I4_PROXY_SOCKS5_GREET, numeric, "user", "pass",
       {sendBytes(bytes({5, 2, 1, 0}) + socks5Granted())},
       kSocks5Greeting + bytes({1, 4}) + "user" + bytes({4}) + "pass" + request5, ok, "10.1.2.3", 8080},
      {"SOCKS5 empty user and password", I4_PROXY_SOCKS5_GREET, numeric, "", "",
       {sendBytes(bytes({5, 2, 1, 0}) + socks5Granted())}, kSocks5Greeting + bytes({1, 0, 0}) + request5, ok,
       "10.1.2.3", 8080},
      {"SOCKS5 user without password", I4_PROXY_SOCKS5_GREET, numeric, "user", nullptr,
       {sendBytes(bytes({5, 2}))}, kSocks5Greeting, failed, "127.0.0.1", 4662},
      {"SOCKS5 user name over 255 bytes", I4_PROXY_SOCKS5_GREET, numeric, longName.c_str(), "pass",
       {sendBytes(bytes({5, 2}))}, kSocks5Greeting, failed, "127.0.0.1", 4662},
      {"SOCKS5 refused authentication", I4_PROXY_SOCKS5_GREET, numeric, "user", "pass",
       {sendBytes(bytes({5, 2, 1, 1}))}, kSocks5Greeting + bytes({1, 4}) + "user" + bytes({4}) + "pass", failed,
       "127.0.0.1", 4662},
      {"SOCKS5 no acceptable method (255)", I4_PROXY_SOCKS5_GREET, numeric, nullptr, nullptr,
       {sendBytes(bytes({5, 255}))}, kSocks5Greeting, failed, "127.0.0.1", 4662},
      {"SOCKS5 unknown version byte", I4_PROXY_SOCKS5_GREET, numeric, nullptr, nullptr, {sendBytes(bytes({4, 0}))},
       kSocks5Greeting, failed, "127.0.0.1", 4662},
      {"SOCKS5 request refused", I4_PROXY_SOCKS5_GREET, numeric, nullptr, nullptr,
       {sendBytes(bytes({5, 0, 5, 5, 0, 1}) + std::string(6, '\0'))}, kSocks5Greeting + request5, failed,
       "127.0.0.1", 4662},
      {"SOCKS5 unknown address type", I4_PROXY_SOCKS5_GREET, numeric, nullptr, nullptr,
       {sendBytes(bytes({5, 0, 5, 0, 0, 7}) + std::string(6, '\0'))}, kSocks5Greeting + request5, failed,
       "127.0.0.1", 4662},
      {"SOCKS5 with a host name", I4_PROXY_SOCKS5_GREET, named, nullptr, nullptr,
       {sendBytes(bytes({5, 0}) + socks5Granted())},
       kSocks5Greeting + bytes({5, 1, 0, 3, 12}) + "peer.example" + portBytes(4662), ok, "peer.example", 8080},
      {"SOCKS5 host name over 255 bytes", I4_PROXY_SOCKS5_GREET, tooLong, nullptr, nullptr,
       {sendBytes(bytes({5, 0}))}, kSocks5Greeting, failed, longName, 4662},
      {"SOCKS4 numeric target", I4_PROXY_SOCKS4_SEND, numeric, nullptr, nullptr, {sendBytes(socks4Granted())},
       request4, ok, "10.1.2.3", 8080},
      {"SOCKS4 reply with version byte 4, in pieces", I4_PROXY_SOCKS4_SEND, numeric, nullptr, nullptr,
       {sendBytes(bytes({4, 90, 0})), sendBytes(bytes({80, 10, 1}), 50), sendBytes(bytes({2, 3}), 50)}, request4,
       ok, "10.1.2.3", 80},
      {"SOCKS4 rejected (91)", I4_PROXY_SOCKS4_SEND, numeric, nullptr, nullptr,
       {sendBytes(bytes({0, 91, 0, 0, 0, 0, 0, 0}))}, request4, failed, "127.0.0.1", 4662},
      {"SOCKS4 short reply, then closed", I4_PROXY_SOCKS4_SEND, numeric, nullptr, nullptr,
       {sendBytes(bytes({0, 90, 0, 0, 0})), closeAfter(50)}, request4, failed, "127.0.0.1", 4662},
      {"SOCKS4a with a host name", I4_PROXY_SOCKS4_SEND, named, nullptr, nullptr, {sendBytes(socks4Granted())},
       bytes({4, 1}) + portBytes(4662) + ipv4({0, 0, 0, 1}) + bytes({0}) + "peer.example" + bytes({0}), ok,
       "peer.example", 8080},
      {"SOCKS4a host name over 255 bytes", I4_PROXY_SOCKS4_SEND, tooLong, nullptr, nullptr,
       {sendBytes(socks4Granted())}, "", failed, longName, 4662},
      {"HTTP without user", I4_PROXY_HTTP_SEND, numeric, nullptr, nullptr, {sendBytes(kHttpOk)},
       connectRequest("127.0.0.1", 4662, ""), ok, "127.0.0.1", 4662},
      {"HTTP with an empty user", I4_PROXY_HTTP_SEND, numeric, "", "pass", {sendBytes(kHttpOk)},
       connectRequest("127.0.0.1", 4662, ""), ok, "127.0.0.1", 4662},
      {"HTTP with user and password", I4_PROXY_HTTP_SEND, named, "user", "pass",
       {sendBytes("HTTP/1.1 200 OK\n\n")}, connectRequest("peer.example", 4662, "dXNlcjpwYXNz"), ok,
       "peer.example", 4662},
      {"HTTP with a user and no password", I4_PROXY_HTTP_SEND, numeric, "user", nullptr, {sendBytes(kHttpOk)},
       connectRequest("127.0.0.1", 4662, "dXNlcjo="), ok, "127.0.0.1", 4662},
      {"HTTP reply in pieces", I4_PROXY_HTTP_SEND, numeric, nullptr, nullptr,
       {sendBytes("HTTP/1.0 200 Con"), sendBytes("nection established\r\nVia: x\r\n\r", 50), sendBytes("\n", 50)},
       connectRequest("127.0.0.1", 4662, ""), ok, "127.0.0.1", 4662},
      {"HTTP 407", I4_PROXY_HTTP_SEND, numeric, nullptr, nullptr,
       {sendBytes("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n")}, connectRequest("127.0.0.1", 4662, ""),
       failed, "127.0.0.1", 4662},
      {"HTTP over-long header block", I4_PROXY_HTTP_SEND, numeric, nullptr, nullptr,
       {sendBytes("HTTP/1.0 200 OK\r\n" + std::string(1100, 'h'))}, connectRequest("127.0.0.1", 4662, ""), failed,
       "127.0.0.1", 4662},
      {"HTTP closed before the header ended", I4_PROXY_HTTP_SEND, numeric, nullptr, nullptr,
       {sendBytes("HTTP/1.0 200 OK\r\n"), closeAfter(50)}, connectRequest("127.0.0.1", 4662, ""), failed,
       "127.0.0.1", 4662},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h(c.replies, c.start, c.target(), c.user, c.password);
    // This single call runs the whole handshake, sending and reading as the start state requires.
    // Both flags are requested, so success and failure give different non-zero answers and 0 would
    // mean neither was reached.
    EXPECT_EQ(h.sock->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 5000), c.expectedResult);
    EXPECT_EQ(h.sock->state(), c.expectedResult == ok ? I4_PROXY_CONNECTED : I4_PROXY_FAILED);
    std::unique_ptr<i4_address> target(h.sock->target_address());
    EXPECT_EQ(printed(target.get()), c.expectedTarget);
    EXPECT_EQ(target->get_port(), c.expectedPort);
    // Has to come last because it destroys the socket the checks above use.
    std::string sent = h.sentAndClose();
    // Compared as hex text because the messages contain zero and control bytes, which would be
    // unreadable in a failure report.
    EXPECT_EQ(testsupport::hex(sent.data(), sent.size()),
              testsupport::hex(c.expectedSent.data(), c.expectedSent.size()));
  }
}

TEST(ProxyHandshake, BytesAfterTheReplyBelongToTheTunnel) {
  struct Case {
    const char* name;
    int32_t start;
    std::string reply;
  };
  // Each reply and the first tunnel data leave the peer in one piece. A handshake that read past
  // the end of its reply and dropped the surplus would lose the start of the conversation.
  const std::vector<Case> cases = {
      {"HTTP", I4_PROXY_HTTP_SEND, kHttpOk},
      {"SOCKS4", I4_PROXY_SOCKS4_SEND, socks4Granted()},
      {"SOCKS5", I4_PROXY_SOCKS5_GREET, bytes({5, 0}) + socks5Granted()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h({sendBytes(c.reply + "early bytes")}, c.start, numericTarget());
    ASSERT_EQ(h.sock->wait(I4_SOCKET_WRITABLE, 5000), I4_SOCKET_WRITABLE);
    EXPECT_EQ(readExactly(h.sock.get(), 11), "early bytes");
    ASSERT_TRUE(writeAll(h.sock.get(), "late bytes"));
    std::string sent = h.sentAndClose();
    // Looks at the last ten bytes, after the handshake's own. The min covers a shorter result: the
    // subtraction would otherwise wrap and substr would throw, instead of the comparison failing
    // normally.
    EXPECT_EQ(sent.substr(sent.size() - std::min<size_t>(sent.size(), 10)), "late bytes");
  }
}

TEST(ProxyHandshake, LongCredentialsKeepTheWholeRequest) {
  std::string user(300, 'u'), password(300, 'p');
  // The expected text comes from the base64 program, independent of the encoder under test. The
  // input is 300 + 1 + 300 = 601 bytes, giving 201 groups of four, or 804 characters; -w0 keeps
  // them on one line. Unlike SOCKS5, HTTP has no limit of 255 bytes here.
  std::string expected = testsupport::runCommand("printf '%s' '" + user + ":" + password + "' | base64 -w0");
  // If the command failed, connectRequest would leave the header out and the comparison below
  // would check the wrong request.
  ASSERT_FALSE(expected.empty());
  Handshake h({sendBytes(kHttpOk)}, I4_PROXY_HTTP_SEND, numericTarget(), user.c_str(), password.c_str());
  EXPECT_EQ(h.sock->wait(I4_SOCKET_WRITABLE, 5000), I4_SOCKET_WRITABLE);
  EXPECT_EQ(h.sentAndClose(), connectRequest("127.0.0.1", 4662, expected));
}

TEST(ProxyHandshake, NothingMovesBeforeTheTunnelStands) {
  Handshake h({sendBytes(bytes({5, 0}), 200)}, I4_PROXY_SOCKS5_GREET, numericTarget());
  char b[4];
  // Neither call starts the handshake; only wait() does, which the last check of this test
  // confirms by finding nothing sent.
  EXPECT_EQ(h.sock->write("data", 4), 0);
  EXPECT_EQ(h.sock->read(b, sizeof(b)), 0);
  // Without a target the handshake stops where it needs one and keeps its
  // state: SOCKS5 after the greeting and the method choice.
  Handshake noTarget({sendBytes(bytes({5, 0}))}, I4_PROXY_SOCKS5_GREET, nullptr);
  // A missing target gives 0 without the error flag, and the state is not changed to failed. The
  // repeated wait shows that the greeting is not sent a second time.
  EXPECT_EQ(noTarget.sock->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 5000), 0u);
  EXPECT_EQ(noTarget.sock->state(), I4_PROXY_SOCKS5_SEND);
  EXPECT_EQ(noTarget.sock->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 5000), 0u);
  EXPECT_EQ(noTarget.sock->state(), I4_PROXY_SOCKS5_SEND);
  EXPECT_EQ(noTarget.sentAndClose(), kSocks5Greeting);
  // For these two types the very first message already contains the target, so the handshake stops
  // before sending a byte.
  for (int32_t start : {I4_PROXY_HTTP_SEND, I4_PROXY_SOCKS4_SEND}) {
    SCOPED_TRACE(start);
    Handshake s({}, start, nullptr);
    EXPECT_EQ(s.sock->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 5000), 0u);
    EXPECT_EQ(s.sock->state(), start);
    EXPECT_EQ(s.sentAndClose(), "");
  }
  // The first socket was never asked to wait, so it sent nothing at all.
  EXPECT_EQ(h.sentAndClose(), "");
}

TEST(ProxyHandshake, TheTimeLimitCountsOverTheWholeHandshake) {
  struct Case {
    const char* name;
    int timeoutMs;
    int replyPauseMs;
    uint32_t expected;
  };
  // The first row's limit of 200 ms ends well before the reply at 1000 ms. In the second a limit
  // of 0 means no limit, so the reply at 300 ms is still accepted; had it meant return at once,
  // the result would be 0.
  const std::vector<Case> cases = {
      {"reply after the time ran out", 200, 1000, 0},
      {"no limit below 1 ms", 0, 300, I4_SOCKET_WRITABLE},
      {"reply within the time", 5000, 300, I4_SOCKET_WRITABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h({sendBytes(bytes({5, 0}) + socks5Granted(), c.replyPauseMs)}, I4_PROXY_SOCKS5_GREET, numericTarget());
    EXPECT_EQ(h.sock->wait(I4_SOCKET_WRITABLE, c.timeoutMs), c.expected);
    // Running out of time is final: the socket ends in the failed state, although the answer is
    // just 0 because the error flag was not requested.
    EXPECT_EQ(h.sock->state(), c.expected ? I4_PROXY_CONNECTED : I4_PROXY_FAILED);
  }
}

TEST(ProxyHandshake, ProgressIsToldAndMayCancel) {
  class Progress : public i4_progress_callback {
   public:
    explicit Progress(bool goOn) : goOn_(goOn) {}
    // A false answer asks the socket to give up. The progress value is ignored, since the tests
    // look at the texts and the outcome.
    bool update(float) override { return goOn_; }
    void set_text(const i4_str& t) override { texts.push_back(t.c_str()); }
    std::vector<std::string> texts;

   private:
    bool goOn_;
  };
  Progress going(true);
  Handshake h({sendBytes(bytes({5, 0}) + socks5Granted())}, I4_PROXY_SOCKS5_GREET, numericTarget());
  EXPECT_EQ(h.sock->wait(I4_SOCKET_WRITABLE, 5000, &going), I4_SOCKET_WRITABLE);
  // The texts come in two pairs, one for the greeting and one for the request. The target is named
  // only in the second pair, when the request is sent.
  EXPECT_EQ(going.texts, (std::vector<std::string>{"Connecting to ", "SOCKS proxy connection",
                                                   "Connecting to 127.0.0.1", "SOCKS proxy connection"}));
  Progress cancelling(false);
  Handshake c({sendBytes(bytes({5, 0}) + socks5Granted())}, I4_PROXY_SOCKS5_GREET, numericTarget());
  // Cancelling counts as a failure, not as a time-out: the error flag comes back although the peer
  // would have granted the request, and no text beyond the first is reported.
  EXPECT_EQ(c.sock->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 5000, &cancelling), I4_SOCKET_ERROR);
  EXPECT_EQ(cancelling.texts, std::vector<std::string>{"SOCKS proxy connection"});
  // An aborted socket fails the step at once, even without a time limit.
  Progress patient(true);
  Handshake aborted({}, I4_PROXY_SOCKS5_GREET, numericTarget());
  // An ASSERT because the next wait has no time limit and the script never answers; with the
  // socket still open it would have nothing to end it.
  ASSERT_EQ(aborted.sock->abort(), 1);
  EXPECT_EQ(aborted.sock->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 0, &patient), I4_SOCKET_ERROR);
  EXPECT_EQ(aborted.sock->state(), I4_PROXY_FAILED);
}

TEST(ProxyHandshake, BindModeHandsOverThePeer) {
  struct Case {
    const char* name;
    int32_t start;
    // Bind mode has two replies: the first grants the request, the second reports the peer that
    // has connected.
    std::string first, second;
    std::string expectedSent;
  };
  // The requests differ from the connect ones in two places: the command is 2, and the port is 0
  // although the target has port 4662. The address is still the target's.
  const std::vector<Case> cases = {
      {"SOCKS4", I4_PROXY_SOCKS4_SEND, socks4Granted(), socks4Granted(),
       bytes({4, 2, 0, 0}) + kLoopback + bytes({0})},
      {"SOCKS5", I4_PROXY_SOCKS5_GREET, bytes({5, 0}) + socks5Granted(), socks5Granted(),
       kSocks5Greeting + bytes({5, 2, 0, 1}) + kLoopback + bytes({0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h({sendBytes(c.first), sendBytes(c.second + "hello from the peer", 200)}, c.start, numericTarget(),
                nullptr, nullptr, true);
    EXPECT_EQ(h.sock->wait(I4_SOCKET_READABLE | I4_SOCKET_WRITABLE, 5000), I4_SOCKET_WRITABLE);
    i4_socket* peer = nullptr;
    i4_address* address = nullptr;
    // The socket and the address handed out belong to the caller, so both go straight into
    // unique_ptrs.
    ASSERT_TRUE(h.sock->accept_bound(peer, address));
    std::unique_ptr<i4_socket> p(peer);
    std::unique_ptr<i4_address> a(address);
    EXPECT_EQ(printed(a.get()), "10.1.2.3");
    // The peer's text directly follows the second reply in the same piece, so accepting must
    // consume the reply and leave these 19 bytes for the new socket.
    EXPECT_EQ(readExactly(p.get(), 19), "hello from the peer");
    // The connection now belongs to the accepted peer. The proxy socket is left in the failed
    // state, and a second accept_bound has nothing more to give.
    EXPECT_EQ(h.sock->state(), I4_PROXY_FAILED);
    EXPECT_FALSE(h.sock->accept_bound(peer, address));
    // The accepted socket holds the connection, so it has to be closed before sentAndClose, or the
    // scripted peer would not see the end of the stream.
    p.reset();
    EXPECT_EQ(h.sentAndClose(), c.expectedSent);
  }
}

// ---- the protocol's proxy paths, against a fake proxy server ----

TEST(ProxyProtocol, ConnectAnswersPerProxyType) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<Step> replies;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"SOCKS4 granted", I4_PROXY_SOCKS4, {sendBytes(socks4Granted())}, true},
      {"SOCKS5 granted", I4_PROXY_SOCKS5, {sendBytes(bytes({5, 0}) + socks5Granted())}, true},
      {"HTTP granted", I4_PROXY_HTTP, {sendBytes(kHttpOk)}, true},
      {"SOCKS5 refused", I4_PROXY_SOCKS5, {sendBytes(bytes({5, 255}))}, false},
      {"HTTP refused", I4_PROXY_HTTP, {sendBytes("HTTP/1.0 403 Forbidden\r\n\r\n")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake server for each row, so a refused connection cannot affect the next one.
    FakeProxy proxy(c.replies);
    auto protocol = protocolFor(c.type, proxy.port());
    std::unique_ptr<i4_address> target(protocol->get_address("127.0.0.1", 4662));
    std::unique_ptr<i4_socket> s(protocol->connect(target.get(), I4_STREAM_SOCKET, true));
    EXPECT_EQ(s != nullptr, c.connects);
    // The proxy's address was resolved once and kept, with its port.
    i4_proxy_settings* kept = protocol->copy_proxy_settings();
    ASSERT_NE(kept->address, nullptr);
    EXPECT_EQ(printed(kept->address), "127.0.0.1");
    EXPECT_EQ(kept->address->get_port(), proxy.port());
    // The record returned is the caller's own copy and takes two steps to release: first what it
    // holds, then the record itself.
    i4_proxy_settings_free(kept);
    i4_free(kept);
  }
  // A proxy that cannot be reached or resolved gives no socket.
  std::unique_ptr<i4_address> target(loopback(4662));
  auto unreachable = protocolFor(I4_PROXY_SOCKS5, testsupport::freeTcpPort());
  EXPECT_EQ(unreachable->connect(target.get(), I4_STREAM_SOCKET, true), nullptr);
  Settings unknown(I4_PROXY_SOCKS5, 1080, nullptr, nullptr, "no-such-proxy.invalid");
  std::unique_ptr<i4_protocol> p(i4_create_tcpip_protocol(&unknown.s));
  // Names under .invalid are reserved and do not resolve. Even the connect that does not block
  // answers no socket here, because the proxy's address is needed before a handshake can be left
  // for later.
  EXPECT_EQ(p->connect(target.get(), I4_STREAM_SOCKET, false), nullptr);
}

TEST(ProxyProtocol, ListenThroughAProxyGetsNoPeer) {
  struct Case {
    const char* name;
    uint32_t type;
    const char* user;
    std::vector<Step> replies;
    std::string expectedSent;
  };
  // No target is known when listening, so each handshake stops where it would need one. HTTP and
  // SOCKS4 put the target into their first message and send nothing; SOCKS5 gets through the
  // greeting and, if asked, the authentication.
  const std::vector<Case> cases = {
      {"HTTP", I4_PROXY_HTTP, nullptr, {}, ""},
      {"SOCKS4", I4_PROXY_SOCKS4, nullptr, {}, ""},
      {"SOCKS5", I4_PROXY_SOCKS5, nullptr, {sendBytes(bytes({5, 0}))}, kSocks5Greeting},
      {"SOCKS5 with authentication", I4_PROXY_SOCKS5, "u", {sendBytes(bytes({5, 2, 1, 0}))},
       kSocks5Greeting + bytes({1, 1}) + "u" + bytes({1}) + "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy(c.replies);
    auto protocol = protocolFor(c.type, proxy.port(), c.user, c.user ? "p" : nullptr);
    EXPECT_EQ(protocol->listen(4662, 2000, I4_STREAM_SOCKET), nullptr);
    ScriptedPeer* peer = proxy.peer();
    // The proxy must have been contacted even in the rows where nothing is sent; without a
    // connection there would be no peer to question.
    ASSERT_NE(peer, nullptr);
    // The listen call failed, so it has to close its connection to the proxy itself, since the
    // caller received no socket to close.
    EXPECT_TRUE(peer->closedByPeer());
    EXPECT_EQ(peer->received(), c.expectedSent);
  }
}

TEST(ProxyProtocol, EachSocketKeepsItsOwnCredentials) {
  FakeProxy proxy({sendBytes(bytes({5, 2, 1, 0}) + socks5Granted())});
  auto protocol = protocolFor(I4_PROXY_SOCKS5, proxy.port(), "user", "pass");
  std::unique_ptr<i4_address> target(protocol->get_address("127.0.0.1", 4662));
  // Not blocking, so that connect returns with the handshake still to come and the protocol can be
  // destroyed in between.
  std::unique_ptr<i4_socket> s(protocol->connect(target.get(), I4_STREAM_SOCKET, false));
  ASSERT_NE(s, nullptr);
  // The protocol goes away while the handshake has not even begun.
  protocol.reset();
  EXPECT_EQ(s->wait(I4_SOCKET_WRITABLE | I4_SOCKET_ERROR, 5000), I4_SOCKET_WRITABLE);
  // Skips the four bytes of the greeting and cuts out the authentication message: version 1,
  // length 4, "user", length 4 and "pass", which is 2 + 4 + 1 + 4 = 11 bytes. The request that
  // follows is left out of the comparison.
  EXPECT_EQ(proxy.peer()->received(kSocks5Greeting.size() + 11).substr(4, 11),
            bytes({1, 4}) + "user" + bytes({4}) + "pass");
}

TEST(ProxyProtocol, AddressesAreLeftToProxiesThatResolveNames) {
  struct Case {
    uint32_t type;
    bool keepsName;
  };
  // The name cannot be resolved, so the result shows who would do the look-up: null means it was
  // tried here, an address means that the name was kept for the proxy.
  for (const Case& c : std::vector<Case>{{I4_PROXY_NONE, false},
                                         {I4_PROXY_SOCKS4, false},
                                         {I4_PROXY_SOCKS5, true},
                                         {I4_PROXY_HTTP, true}}) {
    SCOPED_TRACE(c.type);
    auto protocol = protocolFor(c.type, 1080);
    std::unique_ptr<i4_address> unresolved(protocol->get_address("peer.invalid", 4662));
    std::unique_ptr<i4_address> dotted(protocol->get_address("10.0.0.1", 4662));
    ASSERT_NE(dotted, nullptr);
    EXPECT_EQ(dotted->get_port(), 4662);
    if (!c.keepsName) {
      EXPECT_EQ(unresolved, nullptr);
      EXPECT_EQ(printed(dotted.get()), "10.0.0.1");
      continue;
    }
    ASSERT_NE(unresolved, nullptr);
    EXPECT_EQ(printed(unresolved.get()), "peer.invalid");
    EXPECT_EQ(unresolved->get_port(), 4662);
  }
}

// ---- records, addresses and text helpers ----

TEST(ProxySettings, EqualityCountsAMissingRecordAsNoProxy) {
  // The second record differs in every field but the type, to show that nothing else counts once
  // the type says no proxy.
  Settings none(I4_PROXY_NONE, 0), noneWithHost(I4_PROXY_NONE, 99, "u", "p", "elsewhere");
  // The records below each differ from socks in one field, so a comparison that ignored that field
  // would fail exactly one row of the table.
  Settings socks(I4_PROXY_SOCKS5, 1080, "u", "p"), same(I4_PROXY_SOCKS5, 1080, "u", "p");
  Settings otherPort(I4_PROXY_SOCKS5, 1081, "u", "p"), otherType(I4_PROXY_SOCKS4, 1080, "u", "p");
  Settings otherUser(I4_PROXY_SOCKS5, 1080, "U", "p"), noUser(I4_PROXY_SOCKS5, 1080, nullptr, "p");
  Settings otherHost(I4_PROXY_SOCKS5, 1080, "u", "p", "127.0.0.2"), noPassword(I4_PROXY_SOCKS5, 1080, "u");
  struct Case {
    const char* name;
    const i4_proxy_settings* a;
    const i4_proxy_settings* b;
    bool equal;
  };
  // A missing record is tried on either side, because the comparison must neither follow a null
  // pointer nor depend on the order of its arguments.
  const std::vector<Case> cases = {
      {"both missing", nullptr, nullptr, true},
      {"missing and type 0", nullptr, &none.s, true},
      {"type 0 and missing", &noneWithHost.s, nullptr, true},
      {"type 0 whatever else", &none.s, &noneWithHost.s, true},
      {"missing and a proxy", nullptr, &socks.s, false},
      {"a proxy and missing", &socks.s, nullptr, false},
      {"type 0 and a proxy", &none.s, &socks.s, false},
      {"same fields", &socks.s, &same.s, true},
      {"other port", &socks.s, &otherPort.s, false},
      {"other type", &socks.s, &otherType.s, false},
      {"user differs in case", &socks.s, &otherUser.s, false},
      {"user missing on one side", &socks.s, &noUser.s, false},
      {"password missing on one side", &noPassword.s, &socks.s, false},
      {"other host", &socks.s, &otherHost.s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(i4_proxy_settings_equal(c.a, c.b), c.equal);
  }
  // A copy is equal, deep (its texts and address are its own) and keeps the
  // cached address apart from the comparison.
  socks.s.address = loopback(1080).release();
  i4_proxy_settings* copy = i4_proxy_settings_copy(&socks.s);
  // The copy has a cached address and the other record has none, yet they are equal, so resolving
  // a proxy does not make its settings look changed.
  EXPECT_TRUE(i4_proxy_settings_equal(copy, &same.s));
  EXPECT_NE(copy->host, socks.s.host);
  ASSERT_NE(copy->address, nullptr);
  EXPECT_NE(copy->address, socks.s.address);
  // Clears the fields but leaves the record's memory in place, which is why host can still be read
  // on the next line and i4_free has to follow.
  i4_proxy_settings_free(copy);
  EXPECT_EQ(copy->host, nullptr);
  i4_free(copy);
  EXPECT_EQ(i4_proxy_settings_copy(nullptr), nullptr);
}

TEST(ProxyAddress, KeepsTheNameForTheProxy) {
  i4_proxy_address a(i4_str("peer.example"), 4662);
  EXPECT_EQ(printed(&a), "peer.example");
  EXPECT_EQ(a.get_port(), 4662);
  i4_ram_file_class f(nullptr, 0, 64);
  EXPECT_EQ(a.print_name(&f), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.buffer()), f.size()), "peer.example");
  // The buffer is the caller's to release; these tests free it explicitly after taking the text.
  i4_free(f.buffer());
  std::unique_ptr<i4_address> copy(a.clone());
  EXPECT_EQ(printed(copy.get()), "peer.example");
  EXPECT_EQ(copy->get_port(), 4662);
  // Before a proxy reply both hold 0.0.0.0, so two named targets are equal.
  i4_proxy_address b(i4_str("other.example"), 1);
  // The name and the port, 4662 against 1, play no part in the comparison. Code that must tell two
  // named targets apart cannot rely on equals().
  EXPECT_TRUE(a.equals(&b));
  EXPECT_TRUE(a.equals(copy.get()));
}

TEST(ProxyText, Base64FollowsTheStandardVectors) {
  struct Case {
    // Strings with a length rather than C strings, since the last row contains a zero byte. Its
    // bytes ff fe 00 give the six-bit values 63, 63, 56, 0, or "//4A"; the remaining 7f gives "fw"
    // and two padding signs.
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string("\xff\xfe\x00\x7f", 4), "//4Afw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    i4_ram_file_class f(nullptr, 0, 16);
    i4_base64_write(&f, c.in.data(), static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.buffer()), f.size()), c.out);
    i4_free(f.buffer());
  }
}

TEST(ProxyText, SplitsUrls) {
  struct Case {
    const char* url;
    int result;
    std::string scheme, host, path, file;
    int port;  // preset to 80
  };
  // A port is replaced only when digits follow the colon, so ":/x" keeps the preset 80. The file
  // is whatever follows the last slash, even inside a query, so "/a?b=c/d" gives "d". A URL with a
  // host but no path gets "/". A failed split may still have filled in the scheme, as "mailto"
  // shows.
  const std::vector<Case> cases = {
      {"http://example.com:8080/dir/file.bin", 1, "http", "example.com", "/dir/file.bin", "file.bin", 8080},
      {"http://example.com/dir/", 1, "http", "example.com", "/dir/", "", 80},
      {"http://example.com", 1, "http", "example.com", "/", "", 80},
      {"http://example.com:81", 1, "http", "example.com", "/", "", 81},
      {"http://example.com:/x", 1, "http", "example.com", "/x", "x", 80},
      {"ftp://10.0.0.1/a?b=c/d", 1, "ftp", "10.0.0.1", "/a?b=c/d", "d", 80},
      {"no-colon/here", 0, "", "", "", "", 80},
      {"mailto:someone", 0, "mailto", "", "", "", 80},
      {"http://", 0, "http", "", "", "", 80},
      {nullptr, 0, "", "", "", "", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "null");
    i4_str scheme(""), host(""), path(""), file("");
    int port = 80;
    EXPECT_EQ(i4_split_url(c.url, scheme, host, path, file, port), c.result);
    EXPECT_STREQ(scheme.c_str(), c.scheme.c_str());
    EXPECT_STREQ(host.c_str(), c.host.c_str());
    EXPECT_STREQ(path.c_str(), c.path.c_str());
    EXPECT_STREQ(file.c_str(), c.file.c_str());
    EXPECT_EQ(port, c.port);
  }
  // Each part is kept to 4095 characters.
  std::string longHost(5000, 'h');
  // The host is cut from 5000 to 4095 characters, but the path still starts at the right slash:
  // the surplus is skipped and does not spill into the next part.
  std::string url = "http://" + longHost + "/f";
  i4_str scheme, host, path, file;
  int port = 80;
  EXPECT_EQ(i4_split_url(url.c_str(), scheme, host, path, file, port), 1);
  EXPECT_EQ(host.length(), 4095u);
  EXPECT_STREQ(path.c_str(), "/f");
}

TEST(ProxyText, HeaderBlockIsCompleteAfterAnEmptyLine) {
  struct Case {
    const char* header;
    // 0 means the block has not ended yet, 1 that it is complete, 2 that it is complete and has a
    // Basic authorization line. An unfinished block gives 0 even if that line has already arrived.
    // The name is matched regardless of case and from the start of the line, so X-Authorization
    // does not count.
    int result;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"HTTP/1.0 200 OK\r\n", 0},
      {"HTTP/1.0 200 OK\r\n\r", 0},
      {"HTTP/1.0 200 OK\r\n\r\n", 1},
      {"HTTP/1.0 200 OK\n\n", 1},
      {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\nbody", 1},
      {"GET / HTTP/1.0\r\nauthorization: BASIC abc\r\n\r\n", 2},
      {"GET / HTTP/1.0\r\nAuthorization: Basic abc\r\n", 0},
      {"GET / HTTP/1.0\r\nX-Authorization: Basic abc\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(i4_header_has_basic_auth(c.header), c.result);
  }
  struct Compare {
    const char *a, *b;
    uint32_t n;
    int result;
  };
  // The result is exactly -1, 0 or 1, not a difference. A count of 10 on two-character strings
  // shows that the comparison stops at the terminator. In the last row the byte 0x80 sorts below
  // "a", so bytes are compared as signed values, -128 against 97.
  for (const Compare& c : std::vector<Compare>{{"Basic", "BASIC", 5, 0},
                                               {"abc", "abd", 2, 0},
                                               {"abc", "abd", 3, -1},
                                               {"b", "A", 1, 1},
                                               {"ab", "ab", 10, 0},
                                               {"\x80", "a", 1, -1}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(i4_strnicmp(c.a, c.b, c.n), c.result);
  }
}
