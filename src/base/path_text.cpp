/*
 * A path's native form as text, through lossy_utf8.
 */
#include "base/path_text.h"

#include "base/text.h"

namespace tw::base {

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace tw::base
