#pragma once
// Byte and white-space tests the session-log files share.
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace tw::commands::sessions::log_text {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// True when the line holds only white space. ASCII decides almost every line at its first byte.
inline bool is_blank(std::string_view line) {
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

}  // namespace tw::commands::sessions::log_text
