// An interview message: an accepted prompt becomes one stream-json line that parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "commands/claude/claude_request.h"
#include "fuzz_check.h"

using tw::commands::claude::Prompt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto prompt = Prompt::parse(text);
  if (!prompt.ok()) {
    FUZZ_CHECK(tw::base::trim(text).empty() || text.size() > 1048576);
    // The message travels in a JSON error record.
    if (tw::base::is_valid_utf8(text)) FUZZ_CHECK(tw::base::is_valid_utf8(prompt.error().message));
    return 0;
  }
  FUZZ_CHECK(prompt->text() == text);
  const std::string line = tw::commands::claude::stream_json_user_line(*prompt);
  // One line: a single line feed, at its end, and no raw control character.
  FUZZ_CHECK(line.ends_with('\n'));
  for (std::size_t i = 0; i + 1 < line.size(); ++i) FUZZ_CHECK(static_cast<unsigned char>(line[i]) >= 0x20);
  // The page sends JSON text, so prompts are valid UTF-8; those parse back exactly.
  if (!tw::base::is_valid_utf8(text)) return 0;
  const auto j = nlohmann::json::parse(line.substr(0, line.size() - 1), nullptr, false);
  FUZZ_CHECK(!j.is_discarded());
  FUZZ_CHECK(j.size() == 2 && j.value("type", "") == "user");
  const auto& message = j.at("message");
  FUZZ_CHECK(message.size() == 2 && message.value("role", "") == "user");
  FUZZ_CHECK(message.at("content").get<std::string>() == text);
  return 0;
}
