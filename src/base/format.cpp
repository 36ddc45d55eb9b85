/*
 * Fills a template's placeholders in order from the arguments, copying every other byte as it
 * stands.
 */
#include "base/format.h"

#include "base/text.h"

namespace tw::base {

std::string format_args(std::string_view tmpl, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size();) {
    const bool plain = tmpl.compare(i, 2, "{}") == 0;
    const bool debug = !plain && tmpl.compare(i, 4, "{:?}") == 0;
    // Placeholders past the last argument are copied as text, and {:?} quotes only text, so
    // format("{:?}", 5) gives "5".
    if ((plain || debug) && next < count) {
      const FormatArg& a = args[next++];
      if (debug && !a.numeric())
        out += quoted(a.text());
      else
        out += a.text();
      i += plain ? 2 : 4;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace tw::base
