#pragma once
// Walking values of simdjson's on-demand reader: through the members and elements of a container, over a value
// that is not kept (proving it well-formed), and reading the call arguments' strings with the refusals the
// shell's JSON reader words.
#include <simdjson.h>

#include <any>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tw::base {

// A member's key as the reader decodes it (which refuses an escaped surrogate without its other half).
struct DecodedKey {
  static simdjson::error_code key(simdjson::simdjson_result<simdjson::ondemand::field>& field,
                                  std::string_view& out) {
    return field.unescaped_key().get(out);
  }
};

// Calls on_member(key, value) for each member of obj in order, each key read by KeyReader::key; the first
// error ends the walk.
template <class KeyReader = DecodedKey, class OnMember>
simdjson::error_code each_member(simdjson::ondemand::object& obj, OnMember&& on_member) {
  for (auto field : obj) {
    std::string_view key;
    if (auto e = KeyReader::key(field, key)) return e;
    simdjson::ondemand::value child;
    if (auto e = field.value().get(child)) return e;
    if (auto e = on_member(key, child)) return e;
  }
  return simdjson::SUCCESS;
}

// The policy's own KeyReader, DecodedKey when it names none.
template <class Policy>
struct KeyReaderOf {
  using type = DecodedKey;
};
template <class Policy>
  requires requires { typename Policy::KeyReader; }
struct KeyReaderOf<Policy> {
  using type = typename Policy::KeyReader;
};

// Calls on_element(value) for each element of arr in order; the first error ends the walk.
template <class OnElement>
simdjson::error_code each_element(simdjson::ondemand::array& arr, OnElement&& on_element) {
  for (auto element : arr) {
    simdjson::ondemand::value child;
    if (auto e = element.get(child)) return e;
    if (auto e = on_element(child)) return e;
  }
  return simdjson::SUCCESS;
}

inline constexpr std::size_t kUnlimitedDepth = std::numeric_limits<std::size_t>::max();

// Walks over a value that is not kept, proving it well-formed. The policy says how deep containers may nest
// and how the leaves are checked:
//   static constexpr std::size_t kMaxDepth;                          containers deeper fail; kUnlimitedDepth
//   static error_code string(ondemand::value&);                      checks a string and steps over it
//   static error_code scalar(ondemand::value&, ondemand::json_type);  checks a number, boolean or null
//   using KeyReader = ...;                                           optional: how keys are read (each_member)
// A string must be consumed by the policy, not stepped over: the reader's own skip takes a string followed by
// ':' for a key and steps over the ':' too, accepting {"a":"b":"c"}.
template <class Policy>
simdjson::error_code walk_over(simdjson::ondemand::value v, std::size_t depth) {
  namespace od = simdjson::ondemand;
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if constexpr (Policy::kMaxDepth != kUnlimitedDepth)
        if (depth > Policy::kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      return each_member<typename KeyReaderOf<Policy>::type>(
          obj, [depth](std::string_view, od::value child) { return walk_over<Policy>(child, depth + 1); });
    }
    case od::json_type::array: {
      if constexpr (Policy::kMaxDepth != kUnlimitedDepth)
        if (depth > Policy::kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      return each_element(arr, [depth](od::value child) { return walk_over<Policy>(child, depth + 1); });
    }
    case od::json_type::string: return Policy::string(v);
    default: return Policy::scalar(v, type);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The call arguments: read as the shell's JSON reader reads them, at most kMaxArgsDepth deep, strings decoded
// and numbers within a double. A depth counts the value's own first level as 1.

// Whether a number's token reads: well-formed, and within a double (integers past 64 bits read as doubles
// too); a number too small for a double reads as zero.
bool arg_number_reads(std::string_view token);

// A number, boolean or null that reads.
simdjson::error_code read_arg_scalar(simdjson::ondemand::value& v, simdjson::ondemand::json_type type);

struct ArgsWalk {
  static constexpr std::size_t kMaxDepth = kMaxArgsDepth;
  static simdjson::error_code string(simdjson::ondemand::value& v) {
    std::string_view s;
    return v.get_string().get(s);
  }
  static simdjson::error_code scalar(simdjson::ondemand::value& v, simdjson::ondemand::json_type type) {
    return read_arg_scalar(v, type);
  }
};

// Reads through an argument value that is not kept.
inline simdjson::error_code skip_arg(simdjson::ondemand::value v, std::size_t depth) {
  return walk_over<ArgsWalk>(v, depth);
}

// A string value's decoded text.
simdjson::error_code read_text(simdjson::ondemand::value& v, std::string& out);

// The reason a value of another type than expected is refused, naming it as the shell's JSON reader writes
// it (a number as it prints the number it read, a string escaped); reads the value through.
simdjson::error_code mismatch(simdjson::ondemand::value v, simdjson::ondemand::json_type type, std::size_t depth,
                              std::string_view expected, std::string& reason);

// A string value, or the reason another value is refused.
simdjson::error_code read_string(simdjson::ondemand::value v, std::size_t depth, std::string& out,
                                 std::string& reason);

// What a family's reader makes of one argument of its own shape.
struct ShapeReading {
  std::string reason;  // why the value cannot be read; empty when it can
  // A fault refused only once every argument reads (a key an entry names twice); set once and kept when the
  // argument is given again.
  std::string late_reason;
  std::any value;  // the decoded value when it reads
};

// A family's reader of one argument: the value, its JSON type and depth. An error means the text is unreadable.
using ShapeReader = simdjson::error_code (*)(simdjson::ondemand::value v, simdjson::ondemand::json_type type,
                                             std::size_t depth, ShapeReading& out);

}  // namespace tw::base
