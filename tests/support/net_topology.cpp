/*
 * Builds a throwaway IPv4 network out of Linux network namespaces by running ip and nft command
 * lines through a shell. The constructor clears leftovers of dead processes, picks a /24 the
 * machine does not use and creates the bridge and hosts; a failure in these steps removes what
 * exists and is rethrown. Commands enter a host through ip netns exec, while socketIn moves the
 * calling thread there and back. Firewall rules are remembered by the handle nft reports, which is
 * what a later deletion names.
 */
#include "tests/support/net_topology.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace netsim {

namespace {

const std::string kPrefix = "tessmar-";
const char* const kNetnsDir = "/run/netns";  // where "ip netns" keeps the names
const std::string kTable = "inet tessmar";

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line with its error output captured; answers the exit code.
int shell(const std::string& line, std::string* output = nullptr) {
  int code = -1;
  std::string text = testsupport::runCommand(line + " 2>&1", &code);
  if (output) *output = text;
  return code;
}

void mustRun(const std::string& line, std::string* output = nullptr) {
  std::string text;
  if (shell(line, &text) != 0) throw std::runtime_error("\"" + line + "\" failed: " + text);
  if (output) *output = text;
}

std::string dotted(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

// The IPv4 networks the machine's own namespace has addresses or routes in,
// as (network, mask) in host order.
std::vector<std::pair<uint32_t, uint32_t>> networksInUse() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::string text = testsupport::runCommand("ip -4 -o addr show 2>/dev/null; ip -4 route show table all 2>/dev/null");
  // The prefix length is optional because route output prints a single host without one; that
  // counts as /32. A default route is printed as a word, so it does not match and does not rule
  // out every candidate.
  static const std::regex cidr(R"((\d+\.\d+\.\d+\.\d+)(?:/(\d+))?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), cidr); it != std::sregex_iterator(); ++it) {
    in_addr a{};
    if (inet_pton(AF_INET, (*it)[1].str().c_str(), &a) != 1) continue;
    int bits = (*it)[2].matched ? std::stoi((*it)[2].str()) : 32;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0; /24 gives
    // 0xFFFFFF00.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    out.emplace_back(ntohl(a.s_addr) & mask, mask);
  }
  return out;
}

// A random 10.a.b.0/24 that overlaps nothing the machine already uses.
uint32_t pickNetwork() {
  std::mt19937 generator{std::random_device{}()};
  const auto used = networksInUse();
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint32_t candidate = (10u << 24) | (generator() & 0xFFFF00u);
    bool clash = false;
    for (const auto& [network, mask] : used) {
      uint32_t common = mask & 0xFFFFFF00u;  // the shorter of the two prefixes
      if ((candidate & common) == (network & common)) clash = true;
    }
    if (!clash) return candidate;
  }
  throw std::runtime_error("no free 10.x.y.0/24 network on this machine");
}

// The pid a namespace name of ours carries, 0 for other names.
pid_t ownerOf(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return 0;
  try {
    // stol stops at the first character after the number, so tessmar-412-0-h1 gives 412.
    return static_cast<pid_t>(std::stol(name.substr(kPrefix.size())));
  } catch (const std::exception&) {
    return 0;
  }
}

// Keeps the calling thread in a named network namespace for the object's lifetime. setns moves one
// thread, so the object must be destroyed on the thread that made it.
class NamespaceSwitch {
 public:
  explicit NamespaceSwitch(const std::string& name)
      : own_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
        target_(open(namespacePath(name).c_str(), O_RDONLY | O_CLOEXEC)) {
    if (own_ < 0 || target_ < 0 || setns(target_, CLONE_NEWNET) != 0) {
      // The reason is taken before closeAll can change errno. The destructor does not run when a
      // constructor throws, so the descriptors are closed here.
      std::string why = strerror(errno);
      closeAll();
      throw std::runtime_error("cannot enter network namespace " + name + ": " + why);
    }
  }
  ~NamespaceSwitch() {
    // Going back to the namespace the thread came from cannot fail for root.
    if (setns(own_, CLONE_NEWNET) != 0) abort();
    closeAll();
  }

 private:
  void closeAll() {
    if (own_ >= 0) close(own_);
    if (target_ >= 0) close(target_);
  }
  int own_;
  int target_;
};

}  // namespace

std::string namespacePath(const std::string& name) { return std::string(kNetnsDir) + "/" + name; }

std::string NetTopology::unavailableReason() {
  if (geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"ip", "nft"})
    if (!testsupport::haveProgram(tool) && !std::filesystem::exists(std::string("/usr/sbin/") + tool))
      return std::string("\"") + tool + "\" is missing (Debian package " +
             (std::string(tool) == "ip" ? "iproute2" : "nftables") + ")";
  return {};
}

void NetTopology::removeStale() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    std::string name = entry.path().filename().string();
    pid_t owner = ownerOf(name);
    // Signal 0 tests for existence without sending anything. ESRCH means the process is gone;
    // EPERM would mean it runs under another user. A pid reused by a new process counts as alive,
    // so its namespaces stay.
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) shell("ip netns del " + shellQuoted(name));
  }
}

NetTopology::NetTopology(size_t hosts) {
  if (hosts == 0 || hosts > 254) throw std::runtime_error("a topology holds 1 to 254 hosts");
  // The pid separates processes and the counter separates topologies within one: the first in
  // process 412 gets tessmar-412-0-br, tessmar-412-0-h0 and so on.
  static std::atomic<unsigned> made{0};
  const std::string stem = kPrefix + std::to_string(getpid()) + "-" + std::to_string(made++) + "-";
  bridge_ = stem + "br";
  // The names are complete before anything is created, so removeAll can try each one after a
  // partial build; deleting one that was never made fails quietly.
  for (size_t i = 0; i < hosts; ++i) hosts_.push_back(stem + "h" + std::to_string(i));
  try {
    removeStale();
    network_ = pickNetwork();
    build();
  } catch (...) {
    removeAll();
    throw;
  }
}

NetTopology::~NetTopology() { removeAll(); }

void NetTopology::build() {
  const std::string br = "ip -n " + shellQuoted(bridge_) + " ";
  mustRun("ip netns add " + shellQuoted(bridge_));
  mustRun(br + "link add br0 type bridge forward_delay 0");
  mustRun(br + "link set br0 up");
  for (size_t i = 0; i < hosts_.size(); ++i) {
    const std::string host = shellQuoted(hosts_[i]);
    const std::string port = "h" + std::to_string(i);
    mustRun("ip netns add " + host);
    // Made inside the bridge's namespace with its peer sent straight into the
    // host's: the names never pass through the machine's own namespace.
    mustRun(br + "link add " + port + " type veth peer name eth0 netns " + host);
    mustRun(br + "link set " + port + " master br0 up");
    mustRun("ip -n " + host + " addr add " + address(i) + "/24 dev eth0");
    mustRun("ip -n " + host + " link set eth0 up");
    mustRun("ip -n " + host + " link set lo up");
  }
}

void NetTopology::removeAll() noexcept {
  // The veth pairs, the bridge and the nft rules go with their namespaces.
  for (const std::string& name : hosts_) shell("ip netns del " + shellQuoted(name) + " 2>/dev/null");
  if (!bridge_.empty()) shell("ip netns del " + shellQuoted(bridge_) + " 2>/dev/null");
}

// The last octet of network_ is 0, so host 0 gets .1 and host 253 gets .254. The limit of 254
// hosts keeps the broadcast address .255 unused.
std::string NetTopology::address(size_t i) const { return dotted(network_ + static_cast<uint32_t>(i) + 1); }

std::string NetTopology::subnet() const { return dotted(network_) + "/24"; }

int NetTopology::run(size_t i, const std::string& command, std::string* output) const {
  // The command is quoted as one argument for the inner sh, so its pipes and redirections are
  // handled inside the namespace, not by the outer shell.
  return shell("ip netns exec " + shellQuoted(hostNamespace(i)) + " sh -c " + shellQuoted(command), output);
}

int NetTopology::socketIn(size_t i, int type) const {
  int fd;
  {
    // A socket stays in the namespace it was created in, so the thread can return at the end of
    // this block and the descriptor still belongs to host i.
    NamespaceSwitch inside(hostNamespace(i));
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) throw std::runtime_error(std::string("socket failed: ") + strerror(errno));
  return fd;
}

void NetTopology::blockTcp(size_t i, uint16_t port, Block how) {
  // nft appends new rules, so an earlier reject left in place would be met before a new drop and
  // decide the packet.
  unblockTcp(i, port);
  const std::string nft = "ip netns exec " + shellQuoted(hostNamespace(i)) + " nft ";
  // Adding a table or chain that already exists succeeds, so this can be repeated for further
  // ports.
  mustRun(nft + "add table " + kTable);
  mustRun(nft + shellQuoted("add chain " + kTable + " input { type filter hook input priority 0; policy accept; }"));
  std::string echoed;
  mustRun(nft + "--echo --handle add rule " + kTable + " input tcp dport " + std::to_string(port) +
              (how == Block::reject ? " reject with tcp reset" : " drop"),
          &echoed);
  std::smatch handle;
  if (!std::regex_search(echoed, handle, std::regex(R"(# handle (\d+))")))
    throw std::runtime_error("nft did not tell the rule's handle: " + echoed);
  rules_[{i, port}] = handle[1].str();
}

void NetTopology::unblockTcp(size_t i, uint16_t port) {
  auto rule = rules_.find({i, port});
  if (rule == rules_.end()) return;
  mustRun("ip netns exec " + shellQuoted(hostNamespace(i)) + " nft delete rule " + kTable + " input handle " +
          rule->second);
  // Forgotten only after nft has deleted it: if the command throws, the handle is still known.
  rules_.erase(rule);
}

}  // namespace netsim
