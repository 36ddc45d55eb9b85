/*
 * Runs keep_libraries_from_starting_buses under four environments, each with its own runtime
 * folder and with XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and NO_AT_BRIDGE set by ScopedEnv for
 * that case alone. Only when the address is unset or empty and no bus socket sits in the runtime
 * folder does the call return true, set the address to "disabled:" and set NO_AT_BRIDGE to 1.
 * missing_session_bus is then checked, so that the switched-off case still reports the missing
 * bus.
 */
#include "platform/session_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/temp_dir.h"

namespace tw::platform {
namespace {

// A listening socket at <folder>/bus, as a session's bus daemon leaves one.
int listen_at_bus(const std::filesystem::path& folder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / "bus").string();
  // The zeroed addr and the size minus one keep sun_path NUL-terminated; a path that is too long
  // is cut short, and the bind check then reports it with the path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  return fd;
}

// A variable that is set but empty gives "", not `none`.
std::string env_or(const char* name, const char* none) {
  const char* v = std::getenv(name);
  return v ? v : none;
}

TEST(SessionBus, OnlyASessionWithoutABusIsKeptFromStartingOne) {
  struct Case {
    const char* address;  // null: unset
    bool runtime_socket;
    bool kept_off;
    // "-" stands for unset because env_or maps an unset variable to it.
    const char* address_after;  // "-": unset
  };
  const Case cases[] = {
      {nullptr, false, true, "disabled:"},
      {"", false, true, "disabled:"},
      {nullptr, true, false, "-"},  // the user's runtime bus, which the libraries find themselves
      {"unix:path=/run/user/1000/bus", false, false, "unix:path=/run/user/1000/bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "(unset)") + (c.runtime_socket ? " with a runtime socket" : ""));
    test::TempDir runtime;
    // Only this case leaves a bus file under XDG_RUNTIME_DIR.
    const int socket = c.runtime_socket ? listen_at_bus(runtime.path()) : -1;
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    test::ScopedEnv bridge("NO_AT_BRIDGE", nullptr);
    EXPECT_EQ(keep_libraries_from_starting_buses(), c.kept_off);
    EXPECT_EQ(env_or("DBUS_SESSION_BUS_ADDRESS", "-"), c.address_after);
    EXPECT_EQ(env_or("NO_AT_BRIDGE", "-"), c.kept_off ? "1" : "-");
    if (c.kept_off)  // still no bus to the credential store, in the same words as before
      EXPECT_EQ(missing_session_bus(), "no session bus is running: DBUS_SESSION_BUS_ADDRESS is not set");
    else
      EXPECT_EQ(missing_session_bus(), std::nullopt);
    // The socket is closed only after every check, so the bus file is present for the whole case.
    if (socket >= 0) ::close(socket);
  }
}

}  // namespace
}  // namespace tw::platform
