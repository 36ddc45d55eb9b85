/*
 * Shared helpers for the generator: reading files and JSON with every error turned into a Failure,
 * and rendering bytes, doubles and text lists in the forms the generated C++ source needs.
 */
#include "generator_support.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tw::context_gen {

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  // bad() catches a read error partway through the stream, which the check after opening cannot
  // see.
  if (in.bad()) throw Failure("cannot read " + file.string());
  return std::move(out).str();
}

ojson read_json(const fs::path& file) {
  try {
    // ordered_json keeps object keys in file order, and a parse error is rethrown with the file's
    // name attached.
    return ojson::parse(read_bytes(file));
  } catch (const nlohmann::json::exception& e) {
    throw Failure(file.string() + " is not valid JSON: " + e.what());
  }
}

// A string literal for any bytes: printable ASCII as is, everything else as three-digit octal escapes, split into
// lines so that the compiler never sees one huge token line.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t on_line = 0;
  for (const unsigned char c : bytes) {
    // A line is broken once 120 or more columns are used, so a line can end a few columns past
    // 120.
    if (on_line >= 120) {
      out += "\"\n    \"";
      on_line = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      on_line += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      on_line += 4;
    }
  }
  return out + "\"";
}

std::string number(double v) {
  std::ostringstream s;
  // 17 significant digits let every double read back as the same value.
  s.precision(17);
  s << v;
  std::string t = s.str();
  // An integral value such as 3 prints as "3"; appending ".0" turns it into "3.0", a double
  // literal.
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

std::vector<std::string> strings(const ojson& j, const std::string& what) {
  std::vector<std::string> out;
  // A missing (null) list counts as empty.
  if (j.is_null()) return out;
  if (!j.is_array()) throw Failure(what + " must be a list of texts");
  for (const auto& v : j) {
    if (!v.is_string()) throw Failure(what + " must be a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace tw::context_gen
