#pragma once
// The keys of a window record: each is checked, and those the program reads become C++ assignments.
#include "generator_support.h"

namespace tw::context_gen {

enum class Kind { Bool, Number, Text, Theme, TitleBar, Color, ScrollBar, Json, Pair };

struct WindowKey {
  const char* json;
  const char* member;  // none: checked, not kept (nothing reads it)
  Kind kind;
};

// The key of that JSON name; none when a window record has no such key.
const WindowKey* find_window_key(std::string_view json);
// The key's value as a C++ expression, or a Failure naming the key.
std::string window_value(const WindowKey& key, const ojson& v);

}  // namespace tw::context_gen
