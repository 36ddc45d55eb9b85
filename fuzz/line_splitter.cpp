// A child's output split into lines as its bytes arrive in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "commands/proc/proc_line.h"
#include "fuzz_check.h"

namespace tp = tw::commands::proc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the piece sizes; the rest is the stream.
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> lines;
  tp::LineSplitter splitter;
  auto emit = [&](std::string_view raw) { lines.emplace_back(raw); };
  std::size_t max_piece = 0;
  for (std::string_view rest = stream; !rest.empty();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(rest.size(), 1 + (seed >> 16) % 97);
    max_piece = std::max(max_piece, n);
    splitter.feed(rest.substr(0, n), emit);
    rest.remove_prefix(n);
  }
  splitter.finish(emit);

  // Nothing is lost, added or reordered: the lines are the stream without its line feeds.
  std::string joined, without_feeds;
  for (const std::string& l : lines) {
    FUZZ_CHECK(l.find('\n') == std::string::npos);
    FUZZ_CHECK(l.size() <= tp::kMaxLineBytes + max_piece);
    joined += l;
  }
  for (char c : stream)
    if (c != '\n') without_feeds += c;
  FUZZ_CHECK(joined == without_feeds);

  // Lines that fit are delivered exactly as the stream splits them.
  bool all_fit = true;
  std::vector<std::string_view> expected;
  for (std::size_t i = 0; i < stream.size();) {
    const std::size_t end = std::min(stream.find('\n', i), stream.size());
    if (end - i > tp::kMaxLineBytes) all_fit = false;
    if (end < stream.size() || end > i) expected.push_back(stream.substr(i, end - i));
    i = end + 1;
  }
  if (all_fit) {
    FUZZ_CHECK(lines.size() == expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(lines[i] == expected[i]);
  }

  // A line's text is valid UTF-8 without carriage returns at its end, the same either way it is made.
  std::string reused = "previous";
  for (const std::string& l : lines) {
    const std::string text = tp::line_text(l);
    FUZZ_CHECK(tw::base::is_valid_utf8(text));
    FUZZ_CHECK(!text.ends_with('\r'));
    tp::assign_line_text(reused, l);
    FUZZ_CHECK(reused == text);
    if (tw::base::is_valid_utf8(l) && !l.ends_with('\r')) FUZZ_CHECK(text == l);
  }
  return 0;
}
