// Everything that needs the installed network protocol, in a process where
// none is installed: each refuses in its own way instead of crashing.
#include <gtest/gtest.h>

#include <string>

#include "core/net/ProtocolHolder.h"
#include "core/net/SocketPool.h"
#include "core/net/TCPConnection.h"
#include "core/net/UDPAnnex.h"
#include "i4min/error/error.h"
#include "tests/core/net/reporter_capture.h"

namespace {

// Runs make and hands back the text of the i4_err it raised. It returns an empty string when make
// finishes normally, so a comparison with an expected message also fails if nothing was raised.
std::string raised(void (*make)()) {
  try {
    make();
  } catch (i4_err& e) {
    return e.text();
  }
  return "";
}

TEST(NoProtocol, PoolAndAnnexCannotBeBuilt) {
  // Later checks mean something only while the holder is empty, so the test stops here if a
  // protocol is present.
  ASSERT_FALSE(protocolHolder.get());
  EXPECT_EQ(raised([] { STSocketPool pool; }), "SocketPool :prot null");
  EXPECT_EQ(raised([] { UDPDynamicAnnex annex(4000, 0); }), "couldn't create UDPAnnex: prot null");
}

TEST(NoProtocol, DatagramGetsNoDestinationAndConnectsFail) {
  nettest::CapturedReporter out;
  UDPPacket datagram(1, 0x0100007F, 4000);
  EXPECT_EQ(datagram.destination(), nullptr);
  EXPECT_EQ(out.text(), "ERROR: prot NULL 1\n");

  class Outgoing : public TCPConnection {
   public:
    Outgoing() : TCPConnection(0x0100007F, 4662) {}
    void onConnectFailed() override { failed++; }
    int failed = 0;
  } c;
  // The failure shows twice: connect returns false, and onConnectFailed has already run once by
  // then. The captured text accumulates, so the datagram's line still comes first.
  EXPECT_FALSE(c.connect(nullptr));
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(out.text(), "ERROR: prot NULL 1\nERROR: Protocol NULL\n");

  class Door : public TCPDoor {
   public:
    Door() : TCPDoor(4662) {}
    TCPConnection* createConnection(i4_socket*) override { return nullptr; }
  } door;
  EXPECT_FALSE(door.listen(0));
}

}  // namespace
