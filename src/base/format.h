#pragma once
// Message templates: {} inserts a value as plain text, {:?} in its quoted form.
#include <concepts>
#include <string>
#include <string_view>

namespace tw::base {

class FormatArg {
 public:
  FormatArg(std::string_view s) : text_(s) {}
  FormatArg(const std::string& s) : text_(s) {}
  FormatArg(const char* s) : text_(s) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I n) : owned_(std::to_string(n)), text_(owned_), numeric_(true) {}
  FormatArg(const FormatArg&) = delete;

  std::string_view text() const { return text_; }
  bool numeric() const { return numeric_; }

 private:
  std::string owned_;
  std::string_view text_;
  bool numeric_ = false;
};

std::string format_args(std::string_view tmpl, const FormatArg* args, std::size_t count);

// format("{} is not usable: {:?}", label, value). Placeholders without a value stay as written.
template <class... A>
std::string format(std::string_view tmpl, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return format_args(tmpl, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return format_args(tmpl, list, sizeof...(A));
  }
}

}  // namespace tw::base
