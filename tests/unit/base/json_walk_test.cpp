/*
 * Checks walk_over, which visits a simdjson on-demand value recursively under a policy type that
 * sets the depth limit and decides which strings and scalars are accepted. It also checks the JSON
 * writers, which replace invalid UTF-8 with the replacement character. ArgsWalk keeps its own
 * depth limit and number rule, and GrammarWalk below accepts any depth.
 */
#include "base/json_walk.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::base {
namespace {

namespace od = simdjson::ondemand;

// Containers as deep as the parser allows, numbers by grammar alone: what the session log's walk accepts.
struct GrammarWalk {
  static constexpr std::size_t kMaxDepth = kUnlimitedDepth;
  static simdjson::error_code string(od::value& v) {
    od::raw_json_string consumed;
    return v.get_raw_json_string().get(consumed);
  }
  // The number check looks only at the token's spelling, so 1e400 and 18446744073709551616 pass
  // even though neither fits a double or 64 bits.
  static simdjson::error_code scalar(od::value& v, od::json_type type) {
    const std::string_view token = trim_json_space(v.raw_json_token());
    const bool reads = type == od::json_type::number ? is_json_number(token)
                                                     : token == "true" || token == "false" || token == "null";
    // Any error code other than SUCCESS stops the walk; TAPE_ERROR stands for a token that is not
    // a valid literal.
    return reads ? simdjson::SUCCESS : simdjson::TAPE_ERROR;
  }
};

// Walks the whole text as one value, as the dispatcher and the session log do.
template <class Policy>
bool walks(const std::string& text) {
  const simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  if (parser.iterate(padded).get(doc)) return false;
  od::value v;
  if (doc.get_value().get(v)) return false;
  // The top value starts at depth 1, so nested(kMaxArgsDepth) reaches the ArgsWalk limit exactly
  // and one more bracket passes it. An object key's value counts one level deeper.
  if (walk_over<Policy>(v, 1)) return false;
  const char* rest = nullptr;
  // After the walk the document must be at its end: current_location fails once nothing follows
  // the value, so any trailing text makes walks return false.
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonWalk, EachPolicyKeepsItsOwnDepthAndNumbers) {
  const struct {
    std::string text;
    bool args, grammar;
  } cases[] = {
      {nested(kMaxArgsDepth), true, true},
      {nested(kMaxArgsDepth + 1), false, true},
      {"{\"a\": " + nested(kMaxArgsDepth - 1) + "}", true, true},
      {"{\"a\": " + nested(kMaxArgsDepth) + "}", false, true},
      {"[1e400]", false, true},  // beyond a double
      {"[-1e-400, 0.5E+3, 18446744073709551616]", true, true},
      {R"({"a": "b": "c"})", false, false},  // a string followed by ':' is not a key
      {R"({"a": ["x\n", {"b": null}, true]})", true, true},
      {"[tru]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walks<ArgsWalk>(c.text), c.args) << c.text.substr(0, 40);
    EXPECT_EQ(walks<GrammarWalk>(c.text), c.grammar) << c.text.substr(0, 40);
  }
}

TEST(JsonText, WritesTheWireAndStoreForms) {
  EXPECT_EQ(json_quote("a\"\xFF/"), "\"a\\\"\xEF\xBF\xBD/\"");
  // ordered_json keeps insertion order, so "b" is written before "a" in both forms.
  const nlohmann::ordered_json value = {{"b", {1, "\xC3"}}, {"a", nullptr}};
  EXPECT_EQ(json_text(value), "{\"b\":[1,\"\xEF\xBF\xBD\"],\"a\":null}");
  EXPECT_EQ(json_text_indented(value), "{\n  \"b\": [\n    1,\n    \"\xEF\xBF\xBD\"\n  ],\n  \"a\": null\n}");
}

}  // namespace
}  // namespace tw::base
