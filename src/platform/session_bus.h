#pragma once
// The desktop session's message bus: whether this session has one, and keeping the libraries from starting
// one of their own where it has none.
#include <optional>
#include <string>

namespace tw::platform {

// Why the session has no bus to reach, or none when it has one: DBUS_SESSION_BUS_ADDRESS, else the user's
// runtime bus socket.
std::optional<std::string> missing_session_bus();

// Where the session has no bus, GLib would start one through X11 (dbus-launch and a bus daemon) and the
// toolkit's accessibility bridge an accessibility bus beside it, all outliving the program. Names a bus
// address nothing can connect to and turns the bridge off, for this process and every child it starts.
// Call first at start-up, before any thread exists. Whether it did.
bool keep_libraries_from_starting_buses();

}  // namespace tw::platform
