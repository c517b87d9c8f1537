/*
 * Moves the remote-control port, name and password between a settings record and one global
 * object, under the same three keys both ways.
 */
#include "ui/AdminOptions.h"

#include "core/settings/CoreOptions.h"

namespace {

constexpr const char* kPortKey = "adminDoorPort";
constexpr const char* kNameKey = "adminName";
constexpr const char* kPassKey = "adminPass";

}  // namespace

AdminOptions adminOptions;

AdminOptions::AdminOptions() : name(""), pass(""), port(kDefaultPort) {}

void AdminOptions::load(CoreOptions& settings) {
  int32_t value = 0;
  // The range is tested on the signed value, before the cast: a stored -1 or 70000 gives 4663.
  port = settings.getInt(kPortKey, value) && usablePort(value) ? static_cast<uint32_t>(value) : kDefaultPort;
  name = settings.getText(kNameKey);
  pass = settings.getText(kPassKey);
}

void AdminOptions::save(CoreOptions& settings) {
  // A port taken by load is at most 65535, so it fits the signed type.
  settings.setInt(kPortKey, static_cast<int32_t>(port));
  settings.setString(kNameKey, name.c_str());
  settings.setString(kPassKey, pass.c_str());
}

void loadAdminOptions() { adminOptions.load(coreOptions); }

void saveAdminOptions() { adminOptions.save(coreOptions); }
