// What remote control needs: the name and password a GUI must present at
// login and the TCP port of the remote-control door. The values live in the
// settings record under "adminDoorPort", "adminName" and "adminPass" and
// reach "pref.met" when the settings are saved.
//
// Threads: the fields are plain values. They are written by the loads at
// start-up (main thread, then the start-up message on the task thread, which
// the main thread waits for) and by the commands "aport" and "pass", which run
// one at a time.
#pragma once

#include <cstdint>

#include "i4min/string/string.h"

class CoreOptions;

class AdminOptions {
 public:
  static constexpr uint32_t kDefaultPort = 4663;
  static constexpr uint32_t kMaxPort = 65535;

  // Whether a door can listen on port (1 to 65535).
  static bool usablePort(int32_t port) { return port > 0 && static_cast<uint32_t>(port) <= kMaxPort; }

  // Empty name and password, the default port.
  AdminOptions();

  // Reads the three keys from the settings; a missing key, or a port no door
  // can listen on, gives its default.
  void load(CoreOptions& settings);
  // Writes the three keys into the settings (the file is written when the
  // settings are saved).
  void save(CoreOptions& settings);

  i4_str name;
  i4_str pass;
  uint32_t port;
};

// The program's remote-control settings.
extern AdminOptions adminOptions;

// load / save of adminOptions on the program's settings.
void loadAdminOptions();
void saveAdminOptions();
