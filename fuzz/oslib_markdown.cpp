// The library index's document rules: front matter, headings outside fences, the title; the reply written
// by hand parses back to the same entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "commands/oslib/oslib_rules.h"
#include "fuzz_check.h"

namespace to = tw::commands::oslib;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the document's relative path, the rest its text (both valid UTF-8, as read).
  const std::string input = tw::base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::size_t cut = input.find('\n');
  const std::string rel_path = cut == std::string::npos ? "docs/a.md" : input.substr(0, cut);
  const std::string document = cut == std::string::npos ? input : input.substr(cut + 1);

  const to::LibraryEntry e = to::library_entry(rel_path, document, 42);
  FUZZ_CHECK(e.path == rel_path && e.bytes == 42);
  bool known_section = e.section == "root";
  for (const std::string_view s : to::kLibrarySections) known_section = known_section || e.section == s;
  FUZZ_CHECK(known_section);
  // The body is the end of the document; the rest is a byte-order mark and the front matter.
  FUZZ_CHECK(document.ends_with(e.text));
  const to::LibraryHeading* first_h1 = nullptr;
  for (const to::LibraryHeading& h : e.headings) {
    FUZZ_CHECK(h.depth >= 1 && h.depth <= 6);
    FUZZ_CHECK(!h.text.empty() && tw::base::trim(h.text) == h.text);
    FUZZ_CHECK(e.text.find(h.text) != std::string::npos);
    if (h.depth == 1 && !first_h1) first_h1 = &h;
  }
  if (first_h1) FUZZ_CHECK(e.title == first_h1->text);
  if (e.description) FUZZ_CHECK(!tw::base::trim(*e.description).empty());
  FUZZ_CHECK(tw::base::is_valid_utf8(e.title));

  // The hand-written reply is JSON and carries the same texts.
  const std::string reply = to::to_json("/r", to::RepoHead{}, {e}, {rel_path});
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  const auto& entry = parsed.at("entries").at(0);
  FUZZ_CHECK(entry.at("path") == e.path && entry.at("title") == e.title && entry.at("text") == e.text);
  FUZZ_CHECK(entry.at("headings").size() == e.headings.size());
  FUZZ_CHECK(parsed.at("skipped").at(0) == rel_path);
  std::string escaped;
  tw::base::append_json_string(escaped, document);
  FUZZ_CHECK(escaped == nlohmann::json(document).dump());

  // Unquoting takes at most one pair of quotes off the trimmed value.
  const std::string unquoted = to::unquote_front_matter_value(document);
  const std::string_view trimmed = tw::base::trim(document);
  FUZZ_CHECK(unquoted == trimmed ||
             (trimmed.size() >= 2 && unquoted == trimmed.substr(1, trimmed.size() - 2)));
  return 0;
}
