// The output pipe's reader at the run's stop: what the child wrote before it is kept.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "commands/proc/pipe_reader.h"

namespace tw::commands::proc {
namespace {

using namespace std::chrono_literals;

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A reader that is asleep in its wait and gets no processor until both the child's last bytes and the
// stop have come (as on a loaded machine) still hands those bytes on, then ends although the pipe's
// writing end stays open. The reader runs in a forked copy of this process, which is held stopped while
// both arrive, so the moment is the same on every run.
TEST(PipeReader, BytesThatArriveTogetherWithTheStopAreStillRead) {
  int data[2], report[2];
  ASSERT_EQ(::pipe2(data, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  platform::StopSignal stop;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing here allocates: only the reader, a stack buffer and one write.
    PipeReader reader(data[0], stop);
    char all[256];
    std::size_t used = 0, got = 0;
    while (used < sizeof all && reader.next(all + used, sizeof all - used, got)) used += got;
    const ssize_t n = ::write(report[1], all, used);
    ::_exit(n == static_cast<ssize_t>(used) ? 0 : 1);
  }
  ::close(report[1]);

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (process_state(child) != 'S' && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(process_state(child), 'S') << "the reader never went to wait";
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(::write(data[1], "last words\n", 11), 11);
  stop.set();
  ASSERT_EQ(::kill(child, SIGCONT), 0);

  std::string read_back;
  char buf[256];
  pollfd p{report[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0) {
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    read_back.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);  // a reader that never ended fails below, not by hanging the test
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader did not end at the stop";
  EXPECT_EQ(read_back, "last words\n");
  for (int fd : {data[0], data[1], report[0]}) ::close(fd);
}

}  // namespace
}  // namespace tw::commands::proc
