#include "platform/session_bus.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tw::platform {
namespace {

constexpr char kBusAddressEnv[] = "DBUS_SESSION_BUS_ADDRESS";
// An address of a transport that neither GLib nor libdbus knows: every connection fails at once, and
// neither autolaunches a bus in its place.
constexpr std::string_view kNoBusAddress = "disabled:";

bool names_autolaunch(std::string_view address) {
  while (true) {
    const std::size_t end = address.find(';');
    if (address.substr(0, end).starts_with("autolaunch:")) return true;
    if (end == std::string_view::npos) return false;
    address.remove_prefix(end + 1);
  }
}

// Read afresh: GLib keeps the first answer of g_get_user_runtime_dir for the life of the process.
bool runtime_bus_socket_exists() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  gchar* socket = g_build_filename(runtime && *runtime ? runtime : g_get_user_runtime_dir(), "bus", nullptr);
  struct stat st {};
  const bool found = ::stat(socket, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
  g_free(socket);
  return found;
}

}  // namespace

// An address naming autolaunch would start a bus holding an empty keyring that outlives the program: a store
// that would answer "no entry" for every token the user has.
std::optional<std::string> missing_session_bus() {
  const char* address = std::getenv(kBusAddressEnv);
  if (address != nullptr && kNoBusAddress != address) {
    if (names_autolaunch(address))
      return std::string("the session bus address would start a bus of its own, which this program never does");
    return std::nullopt;
  }
  // The address start-up puts in place of none is still none.
  if (address == nullptr && runtime_bus_socket_exists()) return std::nullopt;
  return std::string("no session bus is running: DBUS_SESSION_BUS_ADDRESS is not set");
}

bool keep_libraries_from_starting_buses() {
  const char* address = std::getenv(kBusAddressEnv);
  if ((address != nullptr && *address != '\0') || (address == nullptr && runtime_bus_socket_exists())) return false;
  ::setenv(kBusAddressEnv, kNoBusAddress.data(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return true;
}

}  // namespace tw::platform
