/*
 * Loads the interface folder into sorted, Brotli-compressed asset records and draws the window
 * icon. load_interface reads every regular file, keys it by its slash-rooted relative path and
 * compresses each one on a small thread pool through compress. After that, it scans each HTML page
 * with inline_scripts and hashes every inline script with digest_source. window_icon stands apart
 * and returns raw RGBA pixels.
 */
#include "interface_files.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "host/app_context.h"

namespace tw::context_gen {

std::string digest_source(std::string_view bytes) {
  const auto d = base::sha256(bytes);
  // Yields the quoted form of a Content-Security-Policy hash source: 'sha256- followed by the
  // Base64 digest and a closing quote.
  return "'sha256-" + base::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

// The texts of the page's inline script elements (those without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  // Matching runs on a lowercased copy, while bodies are cut from the original html at the same
  // offsets, which relies on ascii_lower keeping every byte in place.
  const std::string lower = base::ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    // Only "<script" followed by whitespace, / or > starts a tag, so "<scripts" or "<script-x" is
    // skipped.
    if (i < lower.size() && std::string_view(" \t\r\n\f/>").find(lower[i]) == std::string_view::npos) {
      pos = i;
      continue;
    }
    bool has_src = false;
    char quote = 0;
    std::string name;
    // Attribute names build up one character at a time, and quoted values are skipped whole, so a
    // > or "src" inside quotes does not count.
    for (; i < lower.size(); ++i) {
      const char c = lower[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') {
        // A name ends at any delimiter: in <script src=a.js> the = ends "src" and marks the script
        // as external.
        has_src = has_src || name == "src";
        name.clear();
        if (c == '>') break;
      } else {
        name += c;
      }
    }
    // An open tag with no > ends the whole scan.
    if (i >= lower.size()) break;
    const std::size_t body = i + 1;
    const std::size_t end = lower.find("</script", body);
    // An unclosed script runs to the end of the page, and scanning resumes at the closing tag.
    const std::size_t stop = end == std::string::npos ? lower.size() : end;
    if (!has_src) out.push_back(html.substr(body, stop - body));
    pos = stop;
  }
  return out;
}

std::string compress(const std::string& bytes, const std::string& key) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // A zero bound means Brotli could not bound the input size, so a guess is used and the encoder
  // returns failure if the buffer proves too small.
  if (size == 0) size = bytes.size() + 1024;
  std::string out(std::max<std::size_t>(size, 64), '\0');
  size = out.size();
  // Maximum quality with a window of 2^22 bytes.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failure("cannot compress " + key);
  out.resize(size);
  // Check the round trip now rather than at the first request.
  std::string back(bytes.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || back != bytes)
    throw Failure("the compressed stream of " + key + " does not decode to the file");
  return out;
}

std::vector<AssetFile> load_interface(const fs::path& dir) {
  if (!fs::is_directory(dir)) throw Failure("the interface folder " + dir.string() + " does not exist");
  std::vector<AssetFile> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    AssetFile f;
    // Two steps: g++ 12 warns falsely (-Wrestrict) on a literal + a temporary string.
    f.key = "/";
    f.key += fs::relative(it->path(), dir).generic_string();
    if (!base::is_valid_utf8(f.key)) throw Failure("the file name " + it->path().string() + " is not UTF-8");
    f.bytes = read_bytes(it->path());
    f.script = f.key.ends_with(".js") || f.key.ends_with(".mjs");
    f.page = f.key.ends_with(".html");
    files.push_back(std::move(f));
  }
  // Sorting by key makes the returned order independent of the directory iteration order.
  std::sort(files.begin(), files.end(), [](const AssetFile& a, const AssetFile& b) { return a.key < b.key; });
  if (std::none_of(files.begin(), files.end(), [](const AssetFile& f) { return f.key == "/index.html"; }))
    throw Failure("the interface folder " + dir.string() + " has no index.html");

  // Compressing at the highest quality is the slow part of the build; spread it over a few threads.
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(files.size());
  // hardware_concurrency may return 0, which the clamp turns into one worker, and at most four
  // workers run.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      // The atomic counter hands each index to exactly one thread, so files[i] and errors[i] are
      // written without locking, and a worker stops once the counter passes the last file.
      for (std::size_t i; (i = next++) < files.size();) {
        try {
          files[i].stored = compress(files[i].bytes, files[i].key);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      }
    });
  for (auto& t : pool) t.join();
  // Errors are raised only after every thread has joined, and the first one in key order wins.
  for (const auto& e : errors)
    if (!e.empty()) throw Failure(e);
  for (auto& f : files)
    if (f.page)
      for (const auto& s : inline_scripts(f.bytes)) f.inline_digests.push_back(digest_source(s));
  return files;
}

// The 32x32 window icon: an ink tile with rounded corners carrying a "T" in the window's ground colour.
std::string window_icon() {
  constexpr int n = tw::host::kWindowIconSize;
  std::string rgba(n * n * 4, '\0');
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Clamping the pixel centre to the inner square [6, n-6] gives the nearest point of that
      // square, so d is 6 minus the distance to it, which yields a tile with corners rounded at
      // radius 6.
      const double cx = std::clamp(x + 0.5, 6.0, n - 6.0), cy = std::clamp(y + 0.5, 6.0, n - 6.0);
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double d = 6.0 - std::sqrt(dx * dx + dy * dy);  // > 0 inside the tile
      // cover smooths the edge over about one pixel. For example, pixel (0,0) lies about 7.78 from
      // the square, so d is about -1.78 and alpha is 0, while a central pixel has d = 6 and alpha
      // 255.
      const double cover = std::clamp(d + 0.5, 0.0, 1.0);
      // The T is a bar four rows high across columns 8 to 23 and a stem four columns wide below
      // it, down to row 24; these bounds are fixed and do not scale with n.
      const bool bar = y >= 8 && y < 12 && x >= 8 && x < 24;
      const bool stem = y >= 12 && y < 25 && x >= 14 && x < 18;
      // Pixels are stored row-major, top row first, four bytes each in R, G, B, A order.
      const auto p = static_cast<std::size_t>((y * n + x) * 4);
      const bool mark = bar || stem;
      rgba[p + 0] = static_cast<char>(mark ? 250 : 31);
      rgba[p + 1] = static_cast<char>(mark ? 247 : 42);
      rgba[p + 2] = static_cast<char>(mark ? 242 : 54);
      rgba[p + 3] = static_cast<char>(static_cast<int>(cover * 255.0 + 0.5));
    }
  return rgba;
}

}  // namespace tw::context_gen
