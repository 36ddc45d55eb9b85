// The key set of the summary: uuids in 16 bytes, other texts once in an arena.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "base/kept_buffers.h"
#include "commands/sessions/session_log.h"
#include "platform/memory.h"

namespace tw::commands::sessions {
namespace {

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
    void* p = platform::map_zeroed_pages(bytes_);
    if (p == nullptr) throw std::bad_alloc();
    if (bytes_ >= 2 * 1024 * 1024) platform::prefer_huge_pages(p, bytes_);
    data_ = static_cast<T*>(p);
  }
  ZeroedTable(ZeroedTable&& other) noexcept { swap(other); }
  ZeroedTable& operator=(ZeroedTable&& other) noexcept {
    ZeroedTable moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~ZeroedTable() {
    platform::unmap_pages(data_, bytes_);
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

}  // namespace tw::commands::sessions
