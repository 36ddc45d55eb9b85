// Replays a fuzz target's corpus (seeds and kept findings) in an ordinary build: every target of fuzz/ is linked
// in under its own name, and `tw_fuzz_replay <target> <folder>...` feeds it every file of those folders.
// A crash, a sanitizer report or a broken rule ends the run with the input named; a folder without inputs fails
// too, since replaying nothing would check nothing.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TW_REPLAY_SANITIZED 1
#endif
#endif
#ifdef TW_REPLAY_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include "replay_targets.h"

namespace {

// The input being replayed, for the last words of a crash.
std::string current_input;

void name_current_input() {
  if (!current_input.empty()) std::fprintf(stderr, "fuzz replay: the failing input is %s\n", current_input.c_str());
}

extern "C" void on_abort(int) {
  name_current_input();
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& place) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(place)) {
    for (const auto& entry : std::filesystem::directory_iterator(place))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
  } else if (std::filesystem::is_regular_file(place)) {
    files.push_back(place);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <corpus folder or file>...\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto* target = std::find_if(std::begin(tw::fuzz::kReplayTargets), std::end(tw::fuzz::kReplayTargets),
                                    [&](const tw::fuzz::ReplayTarget& t) { return t.name == name; });
  if (target == std::end(tw::fuzz::kReplayTargets)) {
    std::fprintf(stderr, "fuzz replay: no target named %s\n", argv[1]);
    return 2;
  }
#ifdef TW_REPLAY_SANITIZED
  __sanitizer_set_death_callback(name_current_input);
#endif
  std::signal(SIGABRT, on_abort);

  std::size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "fuzz replay: %s cannot be read\n", file.c_str());
        return 1;
      }
      current_input = file.string();
      // A copy of exactly the input's length, so that reading past its end is caught as under libFuzzer.
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      target->one_input(data.data(), data.size());
      ++replayed;
    }
  }
  current_input.clear();
  if (replayed == 0) {
    std::fprintf(stderr, "fuzz replay: %s has no inputs to replay\n", argv[1]);
    return 1;
  }
  std::printf("fuzz replay: %s, %zu inputs, every rule held\n", argv[1], replayed);
  return 0;
}
