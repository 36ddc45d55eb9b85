// Writes an interface folder whose main script looks like a bundler's output: about 2 MiB of minified-looking
// JavaScript from a fixed seed, so that every run measures the same stream.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  // Any argument count other than exactly one output folder prints the usage and exits with 2,
  // before anything is written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_script_corpus OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out / "assets");
  // A fixed nonzero seed, so every run produces the same stream; an all-zero xorshift state would
  // stay zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const char* const kWords[] = {"const", "return", "function", "props", "state", "children", "value",
                                       "useEffect", "useState", "render", "project", "client", "pipeline", "gate",
                                       "stage", "brief", "invoke", "listen", "length", "map", "filter", "reduce",
                                       "className", "onClick", "createElement", "Promise", "await", "async"};
  std::string js;
  js.reserve(2'200'000);
  // The loop stops once the text passes the threshold, so the file ends at most one token beyond
  // it.
  while (js.size() < 2'044'157) {
    const auto n = next();
    js += kWords[n % std::size(kWords)];
    js += "_";
    js += std::to_string((n >> 8) % 4096);
    // Separate bit ranges of one draw pick the word (n mod 28), the number (bits 8 and up, 0 to
    // 4095), the punctuation (bits 20 and up) and, for case 3, a quoted second word (bits 30 and
    // up).
    switch ((n >> 20) % 6) {
      case 0: js += "=("; break;
      case 1: js += ")=>{"; break;
      case 2: js += "};"; break;
      case 3: js += ".\""; js += kWords[(n >> 30) % std::size(kWords)]; js += "\","; break;
      case 4: js += "?"; break;
      default: js += ","; break;
    }
  }
  // Each stream is a temporary, so it is flushed and closed at the end of its statement.
  std::ofstream(out / "assets" / "index.js", std::ios::binary) << js;
  std::ofstream(out / "index.html", std::ios::binary)
      << "<!DOCTYPE html><html><head><title>corpus</title>"
         "<script type=\"module\" src=\"./assets/index.js\"></script></head><body></body></html>\n";
  return 0;
}
