#pragma once
// What the program and a job keeper say to each other over the job's socket (a SOCK_SEQPACKET pair).
// The keeper is a small program of its own that the program starts for every child: it starts the child,
// is the child subreaper of everything below it, and kills that whole tree when asked to or when the
// program's end of the socket goes, which happens however the program ends.
#include <cstdint>

namespace tw::platform::keeper {

inline constexpr char kProgramName[] = "tarnwick-os-keeper";
// The keeper's end of the socket, as the keeper sees it.
inline constexpr int kChannelFd = 3;

// argv of the keeper: its own path, the folder to remove when the program goes while the job lives
// (empty: none), the soft descriptor limit the child gets (decimal; empty: the keeper's own), the child's
// program, then the child's whole argv (argv[0] included). Its environment and working folder are the
// child's, and so are its standard input, output and error.
inline constexpr int kFolderArg = 1;
inline constexpr int kDescriptorLimitArg = 2;
inline constexpr int kProgramArg = 3;
inline constexpr int kChildArgv = 4;

// Program to keeper, one byte each.
inline constexpr char kKill = 'K';   // kill every process of the job now; the keeper stays
inline constexpr char kClose = 'C';  // the job is closed: kill what is left and end
// The end of the socket without kClose: the program is gone; kill everything, remove the folder, end.

// Keeper to program.
struct Report {
  enum Kind : std::int32_t {
    Started = 1,      // value: the child's process id; a pidfd of the child rides along (SCM_RIGHTS) when the
                      // system has them, opened before the child could be reaped, so it names the child for good
    JobFailed = 2,    // the keeper could not hold a tree; value: errno
    SpawnFailed = 3,  // the child could not be started; value: posix_spawn's error
    Exited = 4,       // the child has ended; value: its wait status
  };
  std::int32_t kind;
  std::int32_t value;
};

}  // namespace tw::platform::keeper
