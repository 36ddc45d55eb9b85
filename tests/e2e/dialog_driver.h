#pragma once
// Answers a native file dialog of the e2e window as a person at the keyboard would: it finds the dialog by
// its title on the virtual display, gives it the keyboard and types a path followed by Enter.
#include <chrono>
#include <string>

namespace tw::test {

// False when no window with that title appeared in time.
bool type_into_dialog(const std::string& title, const std::string& path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Closes the dialog with Escape; false when it did not appear in time.
bool dismiss_dialog(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tw::test
