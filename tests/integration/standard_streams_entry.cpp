// A stand-in for the application's library: its entry writes which file each of descriptors 0 to 2 names as the
// application starts ("closed" for none) into the file TW_TEST_REPORT names, then ends the process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" __attribute__((visibility("default"))) void tw_run_application() {
  std::string report;
  for (int fd = 0; fd <= 2; ++fd) {
    char link[32];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    report += n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("closed");
    report += '\n';
  }
  // Opened after the look, so that it cannot take one of the numbers looked at.
  const int out = ::open(std::getenv("TW_TEST_REPORT"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool written = out >= 0 && ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  ::_exit(written ? 0 : 3);
}
