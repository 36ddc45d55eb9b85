#include "commands/sessions/session_log.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/kept_buffers.h"
#include "base/text.h"

namespace tw::commands::sessions {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

void add_saturating(std::uint64_t& sum, std::uint64_t value) {
  if (__builtin_add_overflow(sum, value, &sum)) sum = kU64Max;
}

std::uint64_t sum_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// True when the line holds only white space. ASCII decides almost every line at its first byte.
bool is_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_ascii_space(static_cast<unsigned char>(line[i]))) ++i;
  if (i == line.size()) return true;
  if (static_cast<unsigned char>(line[i]) < 0x80) return false;
  return base::trim(line.substr(i)).empty();
}

// Tracks, over a line seen piece by piece, whether it holds only white space.
class BlankScan {
 public:
  void feed(std::string_view bytes) {
    std::size_t i = 0;
    while (blank_ && i < bytes.size()) {
      if (pending_len_ > 0) {
        pending_[pending_len_++] = bytes[i++];
        char32_t c;
        const std::string_view seq(pending_.data(), pending_len_);
        if (base::decode_utf8(seq, 0, c) == pending_len_) {
          blank_ = base::is_white_space(c);
          pending_len_ = 0;
        } else if (pending_len_ == pending_.size()) {
          blank_ = false;
        }
        continue;
      }
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (b < 0x80) {
        blank_ = is_ascii_space(b);
        ++i;
        continue;
      }
      char32_t c;
      const std::size_t n = base::decode_utf8(bytes, i, c);
      if (n > 0) {
        blank_ = base::is_white_space(c);
        i += n;
      } else if (bytes.size() - i < pending_.size()) {
        // Possibly a sequence cut by the chunk boundary: finish it with the next bytes.
        pending_len_ = bytes.size() - i;
        std::memcpy(pending_.data(), bytes.data() + i, pending_len_);
        i = bytes.size();
      } else {
        blank_ = false;
      }
    }
  }
  bool blank() const { return blank_ && pending_len_ == 0; }

 private:
  bool blank_ = true;
  std::array<char, 4> pending_{};
  std::size_t pending_len_ = 0;
};

// --- KeySet -------------------------------------------------------------------------------------------

using Uuid = std::array<std::uint64_t, 2>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 bytes of a lower-case 8-4-4-4-12 uuid text; upper case or any other text stays a text, so that
// two texts are the same key exactly when they are the same bytes.
std::optional<Uuid> compact_uuid(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  Uuid out{0, 0};
  int nibbles = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    std::uint64_t& half = out[nibbles < 16 ? 0 : 1];
    half = (half << 4) | static_cast<std::uint64_t>(v);
    ++nibbles;
  }
  return out;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t hash_text(std::string_view s) {
  // FNV-1a over 8-byte words, then mixed.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
  }
  std::uint64_t tail = 0;
  if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0x100000001b3ULL;
  return mix(h);
}

}  // namespace

// A zero-filled array straight from the system, in huge pages once it is large: the key tables are probed at
// random, and with small pages nearly every probe of a large table also misses the TLB.
template <class T>
class ZeroedTable {
 public:
  ZeroedTable() = default;
  explicit ZeroedTable(std::size_t count) : count_(count), bytes_((count * sizeof(T) + 4095) / 4096 * 4096) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (bytes_ >= 2 * 1024 * 1024) ::madvise(p, bytes_, MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
  }
  ZeroedTable(ZeroedTable&& other) noexcept { swap(other); }
  ZeroedTable& operator=(ZeroedTable&& other) noexcept {
    ZeroedTable moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~ZeroedTable() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  T& operator[](std::size_t i) { return data_[i]; }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void swap(ZeroedTable& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(count_, other.count_);
    std::swap(bytes_, other.bytes_);
  }
  T* data_ = nullptr;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

struct KeySet::Impl {
  // Open addressing with linear probing, power-of-two tables at most three quarters full, zero meaning a free
  // slot: the all-zero uuid itself is a flag, and a text slot stores its arena offset plus one.
  ZeroedTable<Uuid> uuids;
  std::size_t uuid_count = 0;
  bool has_zero_uuid = false;

  struct TextSlot {
    std::uint64_t offset_plus_one;
    std::uint32_t hash;  // the high half of the text's hash; the low bits pick the slot
    std::uint32_t size;  // texts come from lines of at most 8 MiB
  };
  ZeroedTable<TextSlot> texts;
  std::size_t text_count = 0;
  std::string arena;

  // Empty again, keeping the tables' memory.
  void clear() {
    if (uuid_count > 0) std::memset(&uuids[0], 0, uuids.bytes());
    if (text_count > 0) std::memset(&texts[0], 0, texts.bytes());
    uuid_count = text_count = 0;
    has_zero_uuid = false;
    arena.clear();
  }

  static bool is_free(const Uuid& u) { return u[0] == 0 && u[1] == 0; }
  static std::size_t slot_of(const Uuid& u) { return mix(u[0] ^ mix(u[1])); }

  bool insert_uuid(const Uuid& u) {
    if (is_free(u)) {
      if (has_zero_uuid) return false;
      has_zero_uuid = true;
      return true;
    }
    if ((uuid_count + 1) * 4 > uuids.size() * 3) grow_uuids();
    const std::size_t mask = uuids.size() - 1;
    for (std::size_t i = slot_of(u) & mask;; i = (i + 1) & mask) {
      Uuid& slot = uuids[i];
      if (slot[0] == u[0] && slot[1] == u[1]) return false;
      if (is_free(slot)) {
        slot = u;
        ++uuid_count;
        return true;
      }
    }
  }

  void grow_uuids() {
    ZeroedTable<Uuid> bigger(std::max<std::size_t>(256, uuids.size() * 2));
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t j = 0; j < uuids.size(); ++j) {
      const Uuid& u = uuids[j];
      if (is_free(u)) continue;
      std::size_t i = slot_of(u) & mask;
      while (!is_free(bigger[i])) i = (i + 1) & mask;
      bigger[i] = u;
    }
    uuids = std::move(bigger);
  }

  bool insert_text(std::string_view s) {
    if ((text_count + 1) * 4 > texts.size() * 3) grow_texts();
    const std::uint64_t h = hash_text(s);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = texts.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      TextSlot& slot = texts[i];
      if (slot.offset_plus_one == 0) {
        slot = {arena.size() + 1, tag, static_cast<std::uint32_t>(s.size())};
        arena.append(s);
        ++text_count;
        return true;
      }
      if (slot.hash == tag && slot.size == s.size() && arena.compare(slot.offset_plus_one - 1, slot.size, s) == 0)
        return false;
    }
  }

  void grow_texts() {
    ZeroedTable<TextSlot> bigger(std::max<std::size_t>(256, texts.size() * 2));
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const TextSlot& slot = texts[j];
      if (slot.offset_plus_one == 0) continue;
      const std::string_view text(arena.data() + slot.offset_plus_one - 1, slot.size);
      std::size_t i = hash_text(text) & mask;
      while (bigger[i].offset_plus_one != 0) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    texts = std::move(bigger);
  }
};

namespace {

// Key sets of earlier calls, emptied, with their tables still written once: at most 8 MiB in at most 4 sets
// (a call holds two), none larger than 4 MiB. A later set starts from one instead of growing from nothing.
constexpr std::size_t kKeptKeySetBytes = 4u << 20;

base::KeptBuffers<std::unique_ptr<KeySet::Impl>>& kept_key_sets() {
  static auto* kept = new base::KeptBuffers<std::unique_ptr<KeySet::Impl>>(2 * kKeptKeySetBytes, 4);
  return *kept;
}

}  // namespace

KeySet::KeySet() {
  if (auto kept = kept_key_sets().take(0, kKeptKeySetBytes)) impl_ = std::move(*kept);
  if (!impl_) impl_ = std::make_unique<Impl>();
}

KeySet::~KeySet() {
  const std::size_t bytes = memory_bytes();
  if (bytes > kKeptKeySetBytes) return;
  impl_->clear();
  kept_key_sets().give(std::move(impl_), bytes);
}

bool KeySet::insert(std::string_view text) {
  if (const auto u = compact_uuid(text)) return impl_->insert_uuid(*u);
  return impl_->insert_text(text);
}

std::size_t KeySet::size() const { return impl_->uuid_count + (impl_->has_zero_uuid ? 1 : 0) + impl_->text_count; }

std::size_t KeySet::memory_bytes() const {
  return impl_->uuids.bytes() + impl_->texts.bytes() + impl_->arena.capacity();
}

// --- Time ---------------------------------------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m <= 2 ? m + 9 : m - 3;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::string> format_utc_timestamp(std::optional<std::int64_t> millis) {
  if (!millis) return std::nullopt;
  const std::int64_t s = floor_div(*millis, 1000);
  const std::int64_t days = floor_div(s, 86400);
  const std::int64_t sod = s - days * 86400;
  // The inverse of days_from_civil.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  // Four places at least, the sign counted, as a zero-padded signed field.
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%03lld", static_cast<long long>(-year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  char out[192];
  std::snprintf(out, sizeof out, "%s-%02lld-%02lldT%02lld:%02lld:%02lldZ", buf, static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
  return std::string(out);
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  const std::string_view s = base::trim(text);
  const std::size_t n = s.size();
  if (n < 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_digit(s[i])) return std::nullopt;
  const int year = two_digits(s, 0) * 100 + two_digits(s, 2);
  const int month = two_digits(s, 5), day = two_digits(s, 8);
  const int hour = two_digits(s, 11), minute = two_digits(s, 14), second = two_digits(s, 17);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t p = 19;
  std::int64_t ms = 0;
  if (n > 19 && (s[19] == '.' || s[19] == ',')) {
    if (n < 21 || !is_digit(s[20])) return std::nullopt;
    p = 20;
    int taken = 0;
    while (p < n && is_digit(s[p])) {
      if (taken < 3) {
        ms = ms * 10 + (s[p] - '0');
        ++taken;
      }
      ++p;
    }
    for (; taken < 3; ++taken) ms *= 10;
  }

  std::int64_t offset = 0;
  if (p < n && s[p] != 'Z' && s[p] != 'z') {
    const char sign = s[p];
    if (sign != '+' && sign != '-') return std::nullopt;
    if (p + 3 > n || !is_digit(s[p + 1]) || !is_digit(s[p + 2])) return std::nullopt;
    const int oh = two_digits(s, p + 1);
    int om = 0;
    if (p + 3 < n) {
      if (s[p + 3] == ':') {
        if (p + 6 > n || !is_digit(s[p + 4]) || !is_digit(s[p + 5])) return std::nullopt;
        om = two_digits(s, p + 4);
      } else if (is_digit(s[p + 3])) {
        if (p + 5 > n || !is_digit(s[p + 4])) return std::nullopt;
        om = two_digits(s, p + 3);
      }
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (sign == '+' ? 1 : -1);
  }
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offset;
  return seconds * 1000 + ms;
}

std::string_view model_key(std::optional<std::string_view> model) {
  if (!model || model->empty() || model->size() > kModelNameLimit) return kUnrecognisedModel;
  for (const char c : *model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' ||
                    c == ':' || c == '@' || c == '_';
    if (!ok) return kUnrecognisedModel;
  }
  return *model;
}

bool is_log_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return base::ascii_iequals(name.substr(dot + 1), "jsonl");
}

// --- SummaryBuilder -----------------------------------------------------------------------------------

SummaryBuilder::SummaryBuilder() = default;

void SummaryBuilder::begin_file() {
  ++totals_.files_seen;
  events_.clear();
}

void SummaryBuilder::join_file() { ++totals_.files_seen; }

void SummaryBuilder::add_overlong_line(bool blank) {
  if (!blank) ++totals_.lines_skipped;
}

void SummaryBuilder::add_line(const char* data, std::size_t len, std::size_t readable) {
  const std::string_view line(data, len);
  if (is_blank(line)) return;
  if (len > kMaxSessionLineBytes) {
    ++totals_.lines_skipped;
    return;
  }
  if (readable < len + kLinePadding) {
    scratch_.resize(len + kLinePadding);
    std::memcpy(scratch_.data(), data, len);
    std::memset(scratch_.data() + len, ' ', kLinePadding);
    data = scratch_.data();
  }
  // Invalid UTF-8 and anything but one JSON object fail here; both count one skipped line.
  if (!parser_.parse(data, len, facts_)) {
    ++totals_.lines_skipped;
    return;
  }
  count_line(facts_);
}

void SummaryBuilder::count_line(const LineFacts& f) {
  enum class Class { Ignored, Human, Agent };
  Class cls = Class::Ignored;
  if (f.type) {
    const std::string_view type = *f.type;
    if (type == "user") {
      if (f.is_meta) {
        cls = Class::Ignored;
      } else if (f.is_sidechain) {
        cls = Class::Agent;
      } else if (f.content == ContentKind::ToolResult) {
        cls = Class::Agent;
      } else if (f.content == ContentKind::Text) {
        cls = Class::Human;
      }
    } else if (type == "assistant" || type == "system" || type == "tool_use" || type == "tool_result" ||
               type == "progress") {
      cls = Class::Agent;
    }
  }
  const std::optional<std::int64_t> ts = f.timestamp ? parse_timestamp(*f.timestamp) : std::nullopt;
  if (!ts || cls == Class::Ignored) {
    ++totals_.lines_skipped;
    return;
  }
  if (f.uuid && !uuids_.insert(*f.uuid)) {
    ++totals_.lines_skipped;
    return;
  }
  ++totals_.lines_parsed;
  totals_.window_start = totals_.window_start ? std::min(*totals_.window_start, *ts) : *ts;
  totals_.window_end = totals_.window_end ? std::max(*totals_.window_end, *ts) : *ts;
  const bool agent = cls == Class::Agent;
  if (!agent) ++totals_.prompt_count;
  events_.push_back(*ts * 2 + (agent ? 1 : 0));

  if (!f.has_usage) return;
  const std::optional<std::string_view> key = f.message_id ? f.message_id : f.request_id;
  if (key && !usage_keys_.insert(*key)) return;
  const std::uint64_t input = sum_saturating(f.input_tokens, f.cache_creation_input_tokens);
  add_saturating(totals_.tokens_input, input);
  add_saturating(totals_.tokens_output, f.output_tokens);
  add_saturating(totals_.tokens_cache_read, f.cache_read_input_tokens);
  const std::string_view model = model_key(f.model);
  auto it = totals_.tokens_by_model.find(model);
  if (it == totals_.tokens_by_model.end())
    it = totals_.tokens_by_model.emplace(std::string(model), ModelTokens{}).first;
  add_saturating(it->second.input, input);
  add_saturating(it->second.output, f.output_tokens);
}

void SummaryBuilder::end_file() {
  if (events_.empty()) return;
  // Timestamps are even after the shift, so comparing the halves keeps equal times in reading order.
  const auto earlier = [](std::int64_t a, std::int64_t b) { return (a >> 1) < (b >> 1); };
  if (!std::is_sorted(events_.begin(), events_.end(), earlier))
    std::stable_sort(events_.begin(), events_.end(), earlier);
  ++totals_.session_count;
  ++totals_.touchpoint_count;
  for (std::size_t i = 1; i < events_.size(); ++i) {
    const std::int64_t gap = (events_[i] >> 1) - (events_[i - 1] >> 1);
    if (events_[i] & 1) {
      add_saturating(totals_.claude_ms, static_cast<std::uint64_t>(std::min(gap, kClaudeGapCapMs)));
    } else {
      add_saturating(totals_.human_ms, static_cast<std::uint64_t>(std::min(gap, kHumanGapCapMs)));
      if (gap >= kTouchpointGapMs) ++totals_.touchpoint_count;
    }
  }
  events_.clear();
}

nlohmann::ordered_json SummaryBuilder::to_json(std::string_view dir) const {
  const SessionTotals& t = totals_;
  nlohmann::ordered_json by_model = nlohmann::ordered_json::object();
  for (const auto& [model, tokens] : t.tokens_by_model) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["input"] = tokens.input;
    entry["output"] = tokens.output;
    by_model[model] = std::move(entry);
  }
  const auto stamp = [](std::optional<std::int64_t> ms) -> nlohmann::ordered_json {
    if (auto text = format_utc_timestamp(ms)) return *text;
    return nullptr;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dir"] = std::string(dir);
  out["sessionCount"] = t.session_count;
  out["promptCount"] = t.prompt_count;
  out["touchpointCount"] = t.touchpoint_count;
  out["claudeSeconds"] = t.claude_ms / 1000;
  out["humanSeconds"] = t.human_ms / 1000;
  out["tokensInput"] = t.tokens_input;
  out["tokensOutput"] = t.tokens_output;
  out["tokensCacheRead"] = t.tokens_cache_read;
  out["tokensByModel"] = std::move(by_model);
  out["windowStart"] = stamp(t.window_start);
  out["windowEnd"] = stamp(t.window_end);
  out["filesSeen"] = t.files_seen;
  out["filesSkipped"] = t.files_skipped;
  out["linesParsed"] = t.lines_parsed;
  out["linesSkipped"] = t.lines_skipped;
  return out;
}

// --- LogReader ----------------------------------------------------------------------------------------

LogReader::LogReader(std::size_t chunk_bytes)
    : chunk_(std::max<std::size_t>(chunk_bytes, 1)), buffer_(nullptr, Unmap{0}) {}

void LogReader::Unmap::operator()(char* p) const { ::munmap(p, size); }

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
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {nullptr, LogReader::Unmap{0}};
  ::madvise(p, size, MADV_HUGEPAGE);
  return {static_cast<char*>(p), LogReader::Unmap{size}};
}

}  // namespace

LogReader::~LogReader() {
  if (!buffer_) return;
  const std::size_t size = buffer_.get_deleter().size;
  if (size > kKeptReadBytes) ::madvise(buffer_.get() + kKeptReadBytes, size - kKeptReadBytes, MADV_DONTNEED);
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
