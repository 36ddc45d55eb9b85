#pragma once
// Large buffers kept for the next call instead of being freed, within a fixed byte bound. The first write to
// fresh memory costs a page fault per page, which for a call that fills megabytes can cost more than the
// call's own work; a buffer that has been written once is cheap to write again.
//
// Only what nobody uses any more may be given: a buffer whose bytes were handed on stays with its reader
// until that reader lets go of it.
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tw::base {

template <class Buffer>
class KeptBuffers {
 public:
  // At most `max_total` bytes are kept over all buffers; `max_items` buffers at most.
  KeptBuffers(std::size_t max_total, std::size_t max_items) : max_total_(max_total), max_items_(max_items) {
    kept_.reserve(max_items);  // so that give never allocates, and never throws where the buffer was freed
  }
  KeptBuffers(const KeptBuffers&) = delete;
  KeptBuffers& operator=(const KeptBuffers&) = delete;

  // The buffer given last whose size lies in [at_least, at_most], or none.
  std::optional<Buffer> take(std::size_t at_least, std::size_t at_most) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->bytes < at_least || it->bytes > at_most) continue;
      std::optional<Buffer> out(std::move(it->buffer));
      total_ -= it->bytes;
      kept_.erase(std::next(it).base());
      return out;
    }
    return std::nullopt;
  }

  // Keeps a buffer of `bytes` (the memory it holds) when it fits within the bound; otherwise it is let go.
  // (A buffer let go is freed on return, outside the lock.)
  void give(Buffer buffer, std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (bytes > max_total_ - total_ || kept_.size() >= max_items_) return;
    kept_.push_back(Kept{std::move(buffer), bytes});
    total_ += bytes;
  }

  std::size_t kept_bytes() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  struct Kept {
    Buffer buffer;
    std::size_t bytes;
  };
  mutable std::mutex mu_;
  std::vector<Kept> kept_;
  std::size_t total_ = 0;
  const std::size_t max_total_, max_items_;
};

}  // namespace tw::base
