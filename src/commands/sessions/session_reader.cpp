// The reader: a log file's bytes split into lines for the summary, in one buffer that is reused.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/kept_buffers.h"
#include "base/text.h"
#include "commands/sessions/log_text.h"
#include "commands/sessions/session_log.h"
#include "platform/memory.h"

namespace tw::commands::sessions {

using log_text::BlankScan;

bool is_log_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return base::ascii_iequals(name.substr(dot + 1), "jsonl");
}

LogReader::LogReader(std::size_t chunk_bytes)
    : chunk_(std::max<std::size_t>(chunk_bytes, 1)), buffer_(nullptr, Unmap{0}) {}

void LogReader::Unmap::operator()(char* p) const { platform::unmap_pages(p, size); }

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// Read buffers of earlier readers, for the next one: each keeps only its first 2 MiB resident (what reading
// ordinary lines writes; the rest goes back to the system), at most 2 of them.
constexpr std::size_t kKeptReadBytes = kHugePage;

base::KeptBuffers<std::unique_ptr<char, LogReader::Unmap>>& kept_read_buffers() {
  static auto* kept = new base::KeptBuffers<std::unique_ptr<char, LogReader::Unmap>>(2 * kKeptReadBytes, 2);
  return *kept;
}

// The read buffer: anonymous memory, never touched in advance, in huge pages where the system offers them
// (a first touch of each small page costs more than reading it), or a kept one of the same size. Null when
// no memory is left.
std::unique_ptr<char, LogReader::Unmap> map_buffer(std::size_t size) {
  size = (size + kHugePage - 1) / kHugePage * kHugePage;
  if (auto kept = kept_read_buffers().take(0, kKeptReadBytes); kept && kept->get_deleter().size == size)
    return std::move(*kept);
  void* p = platform::map_zeroed_pages(size);
  if (p == nullptr) return {nullptr, LogReader::Unmap{0}};
  platform::prefer_huge_pages(p, size);
  return {static_cast<char*>(p), LogReader::Unmap{size}};
}

}  // namespace

LogReader::~LogReader() {
  if (!buffer_) return;
  const std::size_t size = buffer_.get_deleter().size;
  if (size > kKeptReadBytes) platform::discard_pages(buffer_.get() + kKeptReadBytes, size - kKeptReadBytes);
  kept_read_buffers().give(std::move(buffer_), std::min(size, kKeptReadBytes));
}

namespace {

// One read, retried on EINTR. -1 on failure.
long read_some(const LogReader::ReadFn& read, char* buffer, std::size_t size) {
  for (;;) {
    const long n = read(buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool LogReader::drain_overlong(const ReadFn& read, SummaryBuilder& builder, std::size_t& pos, std::size_t& end) {
  BlankScan scan;
  scan.feed(std::string_view(buffer_.get() + pos, end - pos));
  pos = end = 0;
  for (;;) {
    const long n = read_some(read, buffer_.get(), chunk_);
    if (n < 0) {
      builder.add_read_failure();
      return false;
    }
    if (n == 0) {
      builder.add_overlong_line(scan.blank());
      return false;
    }
    const auto got = static_cast<std::size_t>(n);
    const void* nl = std::memchr(buffer_.get(), '\n', got);
    if (nl == nullptr) {
      scan.feed(std::string_view(buffer_.get(), got));
      continue;
    }
    const std::size_t at = static_cast<const char*>(nl) - buffer_.get();
    scan.feed(std::string_view(buffer_.get(), at));
    builder.add_overlong_line(scan.blank());
    pos = at + 1;
    end = got;
    return true;
  }
}

void LogReader::read_file(const ReadFn& read, SummaryBuilder& builder) {
  // Room for one line at the limit, its CR and LF, one more chunk and the parser's padding. Allocated once and
  // never filled in advance; reads stay within the first `window` bytes, which grows only for long lines, so
  // only those pages become resident.
  const std::size_t capacity = kMaxSessionLineBytes + 2 + chunk_;
  if (!buffer_) buffer_ = map_buffer(capacity + kLinePadding);
  if (!buffer_) {
    builder.add_read_failure();
    return;
  }
  std::size_t window = std::min(capacity, 4 * chunk_);
  char* const buf = buffer_.get();
  std::size_t pos = 0, end = 0, scanned = 0;  // window [pos, end); no line feed in [pos, scanned)
  bool eof = false;
  for (;;) {
    // Bytes past the data are read by the parser's padding; keep them harmless.
    std::memset(buf + end, ' ', kLinePadding);
    // Every whole line in the window.
    while (scanned < end) {
      const void* nl = std::memchr(buf + scanned, '\n', end - scanned);
      if (nl == nullptr) {
        scanned = end;
        break;
      }
      const std::size_t at = static_cast<const char*>(nl) - buf;
      std::size_t len = at - pos;
      if (len > 0 && buf[at - 1] == '\r') --len;
      builder.add_line(buf + pos, len, capacity + kLinePadding - pos);
      pos = scanned = at + 1;
    }
    if (eof) {
      if (end > pos) builder.add_line(buf + pos, end - pos, capacity + kLinePadding - pos);
      return;
    }
    // A partial line longer than the limit plus its possible carriage return cannot be read: stream past it.
    if (end - pos > kMaxSessionLineBytes + 1) {
      if (!drain_overlong(read, builder, pos, end)) return;
      scanned = pos;
      continue;
    }
    // Read on at the tail; move the partial line to the front only when the tail is used up, and widen the
    // window when that line fills half of it, so each byte is moved a bounded number of times.
    if (window - end < chunk_) {
      std::memmove(buf, buf + pos, end - pos);
      end -= pos;
      scanned -= pos;
      pos = 0;
      if (window - end < chunk_ || end > window / 2)
        window = std::min(capacity, std::max(2 * window, 2 * end + chunk_));
    }
    const long n = read_some(read, buf + end, chunk_);
    if (n < 0) {
      builder.add_read_failure();
      return;
    }
    if (n == 0) {
      eof = true;
    } else {
      end += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace tw::commands::sessions
