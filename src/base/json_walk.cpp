/*
 * Checks and reads call-argument values from simdjson's on-demand reader. Scalars are checked on
 * their raw tokens, and a number is accepted when it fits a double or is too small for one.
 * Strings are decoded, and a value of the wrong type is read through, with containers stepped over
 * by skip_arg at their depth. The refusal then names the value the way nlohmann prints it.
 */
#include "base/json_walk.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tw::base {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

bool arg_number_reads(std::string_view token) {
  if (!is_json_number(token)) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Otherwise the token failed to convert or is not finite. Its magnitude decides whether it is
  // too small, which reads as zero, or too large, which does not read.
  if (ec == std::errc() && std::isfinite(value)) return true;
  // Out of range one way or the other: the decimal place of its first significant digit tells which.
  const std::size_t sign = token.front() == '-' ? 1 : 0;
  const std::size_t e_at = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(sign, e_at == std::string_view::npos ? e_at : e_at - sign);
  const std::size_t whole = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  // The power of ten of the first nonzero digit: 2 in "123.4" and -3 in "0.004".
  const long place = first < whole ? static_cast<long>(whole - first - 1) : -static_cast<long>(first - whole);
  long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::size_t i = e_at + 1;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    // Clamped at a million, so a long run of exponent digits cannot overflow.
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  // "1e400" has place 0 and exponent 400, so it fails; "0.001e-400" has -3 and -400, so it reads.
  return place + exponent < 0;
}

error_code read_arg_scalar(od::value& v, od::json_type type) {
  const std::string_view token = trim_json_space(v.raw_json_token());
  switch (type) {
    // The whole token is checked, so a malformed atom such as "tru" or "nul" is refused here.
    case od::json_type::number: return arg_number_reads(token) ? SUCCESS : simdjson::NUMBER_ERROR;
    case od::json_type::boolean: return token == "true" || token == "false" ? SUCCESS : simdjson::T_ATOM_ERROR;
    case od::json_type::null: return token == "null" ? SUCCESS : simdjson::N_ATOM_ERROR;
    default: return simdjson::TAPE_ERROR;
  }
}

error_code read_text(od::value& v, std::string& out) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out.assign(s);
  return SUCCESS;
}

error_code mismatch(od::value v, od::json_type type, std::size_t depth, std::string_view expected,
                    std::string& reason) {
  using json = nlohmann::json;
  std::string shown;
  switch (type) {
    case od::json_type::object:
      shown = "map";
      // Containers are stepped over at this depth, so the depth limit and well-formedness still
      // hold for the refused value.
      if (auto e = skip_arg(v, depth)) return e;
      break;
    case od::json_type::array:
      shown = "sequence";
      if (auto e = skip_arg(v, depth)) return e;
      break;
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      shown = "string " + json_quote(s);
      break;
    }
    case od::json_type::number: {
      if (auto e = read_arg_scalar(v, type)) return e;
      // Parsed again with nlohmann so the number shows as it prints it, integer or floating point:
      // the token "7" shows as integer `7`.
      const json number = json::parse(trim_json_space(v.raw_json_token()));
      shown = (number.is_number_float() ? "floating point `" : "integer `") + json_text(number) + "`";
      break;
    }
    case od::json_type::boolean:
      if (auto e = read_arg_scalar(v, type)) return e;
      shown = std::string("boolean `") + (trim_json_space(v.raw_json_token()) == "true" ? "true" : "false") + "`";
      break;
    case od::json_type::null:
      if (auto e = read_arg_scalar(v, type)) return e;
      shown = "null";
      break;
  }
  // Reached only when the value was read through; on an error, reason is left as it was.
  reason = "invalid type: " + shown + ", expected " + std::string(expected);
  return SUCCESS;
}

error_code read_string(od::value v, std::size_t depth, std::string& out, std::string& reason) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  // Cleared first, so success with an empty reason means a string was read.
  reason.clear();
  if (type != od::json_type::string) return mismatch(v, type, depth, "a string", reason);
  return read_text(v, out);
}

}  // namespace tw::base
