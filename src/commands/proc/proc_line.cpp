#include "commands/proc/proc_line.h"

#include "base/json_text.h"
#include "base/text.h"

namespace tw::commands::proc {

// Written directly, since every output line of every run passes here: a JSON tree per line cost more than the
// runner's own work. The text is valid UTF-8 already (lines are decoded lossily).
std::string proc_line_json(const ProcLine& line) {
  std::string out;
  out.reserve(line.text.size() + 48);
  out += "{\"seq\":";
  out += std::to_string(line.seq);
  out += line.stream == ProcStream::Stdout ? ",\"stream\":\"stdout\",\"text\":" : ",\"stream\":\"stderr\",\"text\":";
  base::append_json_string(out, line.text);
  out += '}';
  return out;
}

namespace {
// Output is mostly ASCII: test eight bytes at a time before any UTF-8 decoding.
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

std::string_view without_trailing_cr(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}
}  // namespace

std::string line_text(std::string_view raw) {
  std::string text;
  assign_line_text(text, raw);
  return text;
}

void assign_line_text(std::string& text, std::string_view raw) {
  raw = without_trailing_cr(raw);
  if (all_ascii(raw) || base::is_valid_utf8(raw))
    text.assign(raw);
  else
    text = base::lossy_utf8(raw);
}

EventLineSink::EventLineSink(std::shared_ptr<app::App> app, std::string event_name)
    : app_(std::move(app)), event_name_(std::move(event_name)) {}

void EventLineSink::on_line(const ProcLine& line) {
  // A line that cannot be written or emitted is dropped; nobody is told.
  try {
    if (app_) app_->emit(event_name_, proc_line_json(line));
  } catch (...) {
  }
}

void EventLineSink::flush() {
  if (app_) app_->wait_events_sent();
}

}  // namespace tw::commands::proc
