/*
 * Turns either the page's JSON dialog options or a host DialogRequest into a ChooserRequest. The
 * JSON form copies each member only when it has the expected type and otherwise keeps the field's
 * default.
 */
#include "shell/chooser_request.h"

namespace tw::shell {

using Json = nlohmann::json;

ChooserRequest chooser_request(const Json& options, bool save) {
  ChooserRequest r;
  r.save = save;
  if (!options.is_object()) return r;
  if (auto t = options.find("title"); t != options.end() && t->is_string()) r.title = t->get<std::string>();
  // A save dialog never picks folders or several files, so directory and multiple stay false
  // whenever save is set, whatever the page asks.
  if (auto d = options.find("directory"); d != options.end() && d->is_boolean()) r.directory = !save && d->get<bool>();
  if (auto m = options.find("multiple"); m != options.end() && m->is_boolean()) r.multiple = !save && m->get<bool>();
  if (auto p = options.find("defaultPath"); p != options.end() && p->is_string()) r.default_path = p->get<std::string>();
  if (auto f = options.find("filters"); f != options.end() && f->is_array()) {
    for (const Json& filter : *f) {
      // Filters that are not objects are skipped and extensions that are not text are dropped. An
      // object filter with neither member is still added, with an empty name and no extensions.
      if (!filter.is_object()) continue;
      app::FileFilter ff;
      if (auto n = filter.find("name"); n != filter.end() && n->is_string()) ff.name = n->get<std::string>();
      if (auto e = filter.find("extensions"); e != filter.end() && e->is_array())
        for (const Json& ext : *e)
          if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
      r.filters.push_back(std::move(ff));
    }
  }
  return r;
}

// In the host form save and multiple keep their false defaults, and the start folder is given in
// its native form.
ChooserRequest chooser_request(const app::DialogRequest& request) {
  ChooserRequest r;
  r.title = request.title;
  r.directory = request.folder;
  r.filters = request.filters;
  if (request.start_folder) r.default_path = request.start_folder->native();
  return r;
}

}  // namespace tw::shell
