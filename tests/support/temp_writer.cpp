/*
 * Forks a child that takes a shared flock on the folder, creates the file exclusively with the
 * text "partial", and reports readiness by one byte on the ready pipe. The child then blocks
 * reading the hold pipe until the parent's write end closes, so it lives as long as the object.
 * kill() sends SIGKILL and reaps the child; the destructor kills, then closes the hold end.
 */
#include "support/temp_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tw::test {

TempWriter::TempWriter(const std::filesystem::path& folder, const std::string& name) : file_(folder / name) {
  int ready[2], hold[2];
  // O_CLOEXEC keeps these pipe ends out of programs the test runs later, where an inherited hold
  // end would keep the child waiting.
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Paths become strings before the fork, so the child needs no allocation.
  const std::string folder_text = folder.string();
  const std::string file_text = file_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls from here on: the test process may have other threads.
    const int dir = ::open(folder_text.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::flock(dir, LOCK_SH) != 0) ::_exit(1);
    // O_EXCL fails if the file already exists, which ends the child and makes the constructor
    // throw.
    const int out = ::open(file_text.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0 || ::write(out, "partial", 7) != 7) ::_exit(1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // read returns 0 only when every write end of hold is closed; SIGKILL may end the child first.
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  char c = 0;
  // A failed fork skips the read; a child that exits early closes its ready end, so read returns 0
  // and up is false.
  const bool up = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!up) throw std::runtime_error("the temp writer did not start");
}

void TempWriter::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Resetting pid_ turns a second kill() and the destructor's call into no-ops.
  pid_ = -1;
}

TempWriter::~TempWriter() {
  kill();
  if (hold_ >= 0) ::close(hold_);
}

}  // namespace tw::test
