// The holder of the installed network protocol: what it installs, and that
// a replaced protocol lives until its last user is done.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "core/net/ProtocolHolder.h"
#include "i4min/memory/malloc4.h"
#include "tests/i4min/fake_proxy.h"
#include "tests/i4min/net_test_support.h"

using namespace nettest;

namespace {

// Initialising this constant registers the environment before main runs any test; googletest then
// owns the object and deletes it.
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Owns its strings: a test that replaces one must free the old string and assign another i4strdup
// copy, since the destructor frees what it finds.
struct Settings {
  Settings(uint32_t type, uint16_t port, const char* user = nullptr) {
    i4_proxy_settings_init(&s);
    s.type = type;
    s.port = port;
    s.host = i4strdup("127.0.0.1");
    s.user = i4strdup(user);
  }
  ~Settings() { i4_proxy_settings_free(&s); }
  i4_proxy_settings s;
};

}  // namespace

TEST(ProtocolHolder, InstallsACopyOfTheProxySettings) {
  ProtocolHolder holder;
  EXPECT_EQ(holder.get(), nullptr);

  holder.install(nullptr);
  ASSERT_NE(holder.get(), nullptr);
  EXPECT_STREQ(holder.get()->name(), "TCP/IP");
  EXPECT_EQ(holder.get()->proxy_type(), I4_PROXY_NONE);

  Settings socks(I4_PROXY_SOCKS5, 1080, "user");
  holder.install(&socks.s);
  // The holder's protocol keeps its own copy: changing the record the
  // caller handed in changes nothing there.
  i4_free(socks.s.user);
  socks.s.user = i4strdup("someone else");
  socks.s.type = I4_PROXY_HTTP;
  i4_proxy_settings* kept = holder.get()->copy_proxy_settings();
  EXPECT_EQ(kept->type, I4_PROXY_SOCKS5);
  EXPECT_EQ(kept->port, 1080u);
  EXPECT_STREQ(kept->user, "user");
  // The copy belongs to the caller and goes in two steps: first its strings, then the record
  // itself.
  i4_proxy_settings_free(kept);
  i4_free(kept);
}

TEST(ProtocolHolder, AReplacedProtocolLivesUntilItsLastUserIsDone) {
  ProtocolHolder holder;
  holder.install(nullptr);
  std::shared_ptr<i4_protocol> inUse = holder.get();
  std::weak_ptr<i4_protocol> watch = inUse;
  holder.install(nullptr);
  // Comparing addresses is sound here because inUse keeps the old object alive, so the new one
  // cannot reuse its memory.
  EXPECT_NE(holder.get(), inUse);
  EXPECT_FALSE(watch.expired());
  std::unique_ptr<i4_address> a(inUse->get_address("127.0.0.1", 1));
  EXPECT_NE(a, nullptr);
  inUse.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ProtocolHolder, AConnectThroughAProxySurvivesAnInstall) {
  // The proxy answers only after the protocol has been replaced twice.
  FakeProxy proxy({sendBytes(bytes({5, 2}), 300), sendBytes(bytes({1, 0, 5, 0, 0, 1, 10, 1, 2, 3, 0, 80}))});
  Settings socks(I4_PROXY_SOCKS5, proxy.port(), "user");
  socks.s.password = i4strdup("pass");
  ProtocolHolder holder;
  holder.install(&socks.s);
  // Held weakly, so that only the holder and the connecting task keep this protocol alive.
  std::weak_ptr<i4_protocol> first = holder.get();

  auto connected = std::async(std::launch::async, [&] {
    std::shared_ptr<i4_protocol> p = holder.get();
    std::unique_ptr<i4_address> target(p->get_address("127.0.0.1", 4662));
    return std::unique_ptr<i4_socket>(p->connect(target.get(), I4_STREAM_SOCKET, true));
  });
  // A peer at the proxy proves the task already took the first protocol; installing earlier could
  // hand it one without a proxy.
  ASSERT_NE(proxy.peer(), nullptr);
  holder.install(nullptr);
  holder.install(nullptr);
  std::unique_ptr<i4_socket> tunnel = connected.get();
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(dynamic_cast<i4_proxy_sock*>(tunnel.get())->state(), I4_PROXY_CONNECTED);
  // Past the 4-byte greeting, the login takes 1 + 1 + 4 + 1 + 4 = 11 bytes, hence 15 in all.
  EXPECT_EQ(proxy.peer()->received(15).substr(4, 11), bytes({1, 4}) + "user" + bytes({4}) + "pass");
  EXPECT_TRUE(first.expired());
}
