#include "platform/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tw::platform {

void name_thread(std::string_view name) {
  char text[16];
  const std::size_t n = std::min(name.size(), sizeof text - 1);
  std::memcpy(text, name.data(), n);
  text[n] = '\0';
  pthread_setname_np(pthread_self(), text);
}

bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

}  // namespace tw::platform
