// A private network for end-to-end tests whose processes must not all reach
// each other: n host namespaces, each joined by a veth pair to a Linux bridge
// in a bridge namespace of its own, on a /24 that exists only there. Host i
// has the address <subnet>.(i + 1) on its "eth0" and its loopback up; the
// machine's own interfaces never see the /24.
//
// Needs root with "ip" (iproute2) and "nft" (nftables). Namespace names carry
// the prefix "tessmar-" and the pid of the test process, so tests running at
// the same time never meet, and a later run removes what a killed one left.
// Everything is removed when the object goes; declare it before the
// processes that run inside it, so that they end first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace netsim {

// The file that names a namespace "ip netns" made; a process enters it with
// setns(2) on a descriptor of that file.
std::string namespacePath(const std::string& name);

class NetTopology {
 public:
  // How inbound TCP to a blocked port is turned away: with a reset (the
  // connect is refused at once) or by dropping the packets (the connect
  // waits until it gives up).
  enum class Block { reject, drop };

  // Empty when this process can build a topology; otherwise the reason in
  // words (not root, "ip" or "nft" missing).
  static std::string unavailableReason();
  // Removes the namespaces of test processes that no longer run.
  static void removeStale();

  // Builds the topology; throws std::runtime_error naming the command that
  // failed and its output, after removing what was already made.
  explicit NetTopology(size_t hosts);
  ~NetTopology();
  NetTopology(const NetTopology&) = delete;
  NetTopology& operator=(const NetTopology&) = delete;

  size_t size() const { return hosts_.size(); }
  // Name of host i's namespace (as "ip netns" lists it) and of the bridge's.
  const std::string& hostNamespace(size_t i) const { return hosts_.at(i); }
  const std::string& bridgeNamespace() const { return bridge_; }
  // Host i's IPv4 address as dotted text, and the network as "a.b.c.0/24".
  std::string address(size_t i) const;
  std::string subnet() const;

  // Runs a shell command inside host i's namespace ("ip netns exec");
  // answers its exit code (-1 when it could not run) and, when asked, its
  // standard output and error.
  int run(size_t i, const std::string& command, std::string* output = nullptr) const;
  // A new socket (socket(2) arguments AF_INET, type) that lives in host i's
  // namespace; the caller owns it. Throws when it cannot be made. Switches
  // only the calling thread, and back, so any thread may call it.
  int socketIn(size_t i, int type) const;

  // Makes host i turn away inbound TCP to port, replacing an earlier rule
  // for that port; unblockTcp takes the rule away again (nothing when there
  // is none). Throw when nft fails.
  void blockTcp(size_t i, uint16_t port, Block how);
  void unblockTcp(size_t i, uint16_t port);

 private:
  void build();
  void removeAll() noexcept;

  std::string bridge_;
  std::vector<std::string> hosts_;
  uint32_t network_ = 0;  // host order, last octet 0
  // (host, port) -> handle of its nft rule
  std::map<std::pair<size_t, uint16_t>, std::string> rules_;
};

}  // namespace netsim
