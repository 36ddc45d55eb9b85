/*
 * POSIX side of the thread helpers: names the calling thread through pthreads, tells the first
 * thread apart by comparing ids, and runs a body on its own sized, named thread, waiting until it
 * ends.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tw::platform {

void name_thread(std::string_view name) {
  char text[16];
  // Linux keeps 16 bytes with the terminator, so longer names are cut to 15 here rather than
  // rejected.
  const std::size_t n = std::min(name.size(), sizeof text - 1);
  std::memcpy(text, name.data(), n);
  text[n] = '\0';
  pthread_setname_np(pthread_self(), text);
}

// On Linux the first thread's kernel id equals the process id.
bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

int run_on_own_thread(std::string_view name, std::size_t stack_bytes, const std::function<void()>& body) {
  // The job can sit in this frame because the join below outlives the thread.
  struct Job {
    std::string_view name;
    const std::function<void()>* body;
  } job{name, &body};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        name_thread(j->name);
        (*j->body)();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  // Not reached on failure.
  pthread_join(thread, nullptr);
  return 0;
}

}  // namespace tw::platform
