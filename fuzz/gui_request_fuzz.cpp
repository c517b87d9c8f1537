// The frames of a remote-GUI connection as the connection layer hands them
// over: the first to the login, every later one to the request table.
//
// Input: frames, each a u16 length and that many payload bytes (opcode
// first). A read error ends the run as it ends the connection; so does a
// refused login.
//
// Checks: only the exact stored name and password attach the controller,
// and a refused connection runs no request; every request answers true
// (the connection stays); each 202 posts a search of its own (never the
// controller's) whose keyword has 3 characters or more; 203 to 206 post
// without data; what is queued for the GUI stays within its cap; the
// status task is idle unless a subscription is on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "core/meta/FileMeta.h"
#include "core/net/MessageQ.h"
#include "core/settings/CoreOptions.h"
#include "fuzz/fuzz_support.h"
#include "overlay/Service.h"
#include "ui/AdminOptions.h"
#include "ui/remote/FlockController.h"
#include "ui/remote/TcpipUI.h"

namespace {

struct NoEvents : CoreUI, TransferUI, FlockUI {};

class Posts : public MessageHandler {
 public:
  void handleMessage(MessageQ::Message* m) override {
    switch (m->id) {
      case IMSG_SEARCH: {
        auto* s = static_cast<ServiceSearch*>(m->pointer());
        fuzz::check(s != nullptr, "a search is posted with its request");
        fuzz::check(s->getText().length() >= 3, "searched keywords have 3 characters or more");
        fuzz::check(seen.insert(s).second, "each search request is a new object");
        s->release();
        break;
      }
      case IMSG_STARTDOWNLOAD:
        fuzz::check(m->data != 0, "a download start carries its record");
        delete static_cast<FileMeta*>(m->pointer());
        break;
      default:
        fuzz::check(m->data == 0, "messages nobody handles carry no data");
    }
  }
  std::set<void*> seen;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  fuzz::fixedRandom();
  coreOptions.makeDefaults();
  adminOptions.name = "zor";
  adminOptions.pass = "mivutar";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fixedRandom();
  static NoEvents none;
  TaskThread tasks;
  MessageQ queue;
  Posts posts;
  for (uint32_t id : {IMSG_SEARCH, IMSG_UNHANDLED6, IMSG_SEARCHNODE, IMSG_UNHANDLED8, IMSG_UNHANDLED9, IMSG_STARTDOWNLOAD})
    queue.setHandler(&posts, id);
  TcpipUI ui(mainUI, &none, &none);
  ui.host().tasks = &tasks;
  ui.host().queue = &queue;
  ui.host().uploadSlots = [] { return std::vector<UploadSlot*>(); };
  {
    GUIController controller(nullptr, &ui);
    size_t at = 0;
    bool first = true;
    try {
      while (at + 2 <= size) {
        uint32_t n = data[at] | data[at + 1] << 8;
        at += 2;
        if (n == 0 || n > size - at) break;
        const uint8_t* frame = data + at;
        at += n;
        fuzz::Input in(frame + 1, n - 1);
        if (first) {
          first = false;
          // What follows the password is not read.
          const size_t login = 1 + 2 + 3 + 2 + 7;
          bool exact = n >= login && std::memcmp(frame, "\x64\x03\x00zor\x07\x00mivutar", login) == 0;
          int verdict = controller.handleLogin(frame[0], &in);
          fuzz::check((verdict == 1) == exact, "only the stored credentials log in");
          fuzz::check((ui.controller() == &controller) == exact, "attached exactly when logged in");
          if (!exact) break;
          continue;
        }
        fuzz::check(controller.handlePacket(frame[0], &in), "a request keeps the connection");
        fuzz::check(controller.heldBytes() <= GUIController::kMaxQueuedBytes, "the GUI's queue stays within its cap");
        fuzz::check(controller.statusSubscribed() == (controller.uploadStatusOn || controller.downloadStatusOn),
                    "the status follows the subscriptions");
        while (queue.size() != 0) queue.doTask(0);
      }
    } catch (i4_err&) {
      // As the connection's task: the connection ends.
    }
  }
  fuzz::check(ui.controller() == nullptr, "a gone controller is detached");
  while (queue.size() != 0) queue.doTask(0);
  return 0;
}
