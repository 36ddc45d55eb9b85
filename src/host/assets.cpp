/*
 * Serves the application's embedded files from a build-made record of Brotli streams sorted by
 * key. A request URL is reduced to a path and tried under several key spellings. The hit is
 * decoded, for large bodies into a buffer that may come from a small process-wide pool. It is then
 * labelled with a content type from the body's signature or the extension, and HTML pages also get
 * a Content-Security-Policy built from the shared and per-page script digests. Bodies handed back
 * through give_back_asset_body refill that pool, while lookup_asset always decodes into a fresh
 * string.
 */
#include "host/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/kept_buffers.h"
#include "base/text.h"

namespace tw::host {
namespace {

template <class T>
const T* find_by_key(std::span<const T> sorted, std::string_view key) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                   [](const T& e, std::string_view k) { return e.key < k; });
  return it != sorted.end() && it->key == key ? &*it : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte 0xXY; a "%" without two hex digits stays as written. Invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // `i + 2 < size` makes sure both hex digits exist. For "a%41b", i=1 reads '4' and '1', appends
    // byte 0x41 ('A') and skips to 'b'. A "%4" at the very end is copied as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Escapes such as "%FF" can produce bytes that are not UTF-8, so the decoded path is repaired
  // before it is used as a key or in a message.
  return base::is_valid_utf8(bytes) ? bytes : base::lossy_utf8(bytes);
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// The signatures this shell recognises; plain text has none.
std::optional<std::string_view> sniff(std::string_view body) {
  std::string_view b = body;
  // The byte-order mark and leading whitespace are skipped only for the markup checks. The binary
  // signatures below are matched against the untouched `body`.
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  const auto ws = b.find_first_not_of(" \t\r\n\f");
  const std::string_view markup = ws == std::string_view::npos ? std::string_view{} : b.substr(ws);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    // The tag must be followed by '>' or whitespace, so "<header" does not count as "<head" and
    // "<htmlx" does not count as "<html".
    if (starts_with_icase(markup, tag) && markup.size() > tag.size() &&
        (markup[tag.size()] == '>' || markup[tag.size()] == ' ' || markup[tag.size()] == '\t' ||
         markup[tag.size()] == '\n' || markup[tag.size()] == '\r'))
      return "text/html";
  }
  if (markup.starts_with("<?xml")) return "text/xml";
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (body.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The length check guarantees four bytes at offset 8 before comparing them with "WEBP".
  if (body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
  // The length is given explicitly because the signature holds NUL bytes, which would cut a plain
  // literal short. The same holds for the wasm check.
  if (body.starts_with(std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
  if (body.starts_with("%PDF-")) return "application/pdf";
  if (body.starts_with("PK\x03\x04")) return "application/zip";
  if (body.starts_with("\x1F\x8B")) return "application/gzip";
  if (body.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  return std::nullopt;
}

std::string_view type_from_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  // With no dot the whole path is compared as the extension. Matching is case-sensitive, so
  // "app.JS" or "LICENSE" finds no entry.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Mapping {
    std::string_view ext, type;
  };
  static constexpr Mapping kTypes[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& m : kTypes)
    if (m.ext == ext) return m.type;
  // Anything not in the table, for example "docs" or "archive.gz", is labelled text/html.
  return "text/html";
}

// Bodies below this come from the allocator's own heap, which stays warm; above it, from fresh pages.
constexpr std::size_t kKeptBodyMinBytes = 128 * 1024;

// Served bodies handed back once their reader let go of them: at most 4 MiB in at most 4 buffers, room for the
// main script (2 MiB) of two page loads at once; the source map (8 MiB) is never kept. Never freed, since
// bodies may come back while the program exits.
base::KeptBuffers<std::string>& kept_bodies() {
  static auto* kept = new base::KeptBuffers<std::string>(4u << 20, 4);
  return *kept;
}

// A buffer to decode a body of `size` bytes into: a kept one of about that size, else an empty one.
std::string body_buffer(std::size_t size) {
  // Smaller bodies never touch the pool. For a 1 MiB body, `take` is given the bounds 1 MiB and 2
  // MiB.
  if (size >= kKeptBodyMinBytes)
    if (auto kept = kept_bodies().take(size, 2 * size)) return std::move(*kept);
  return {};
}

// The entry's bytes decompressed into `out`, which is resized to the served size; false when the stream does
// not decode to exactly that size.
bool decode_entry(const AssetEntry& entry, std::string& out) {
  // Brotli writes into the caller's buffer, and `size` goes in as its capacity and comes back as
  // the number of bytes written. A stream that would exceed served_size fails, and a shorter one
  // fails the size comparison.
  out.resize(entry.served_size);
  std::size_t size = out.size();
  const auto result =
      BrotliDecoderDecompress(entry.stored.size(), reinterpret_cast<const std::uint8_t*>(entry.stored.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  return result == BROTLI_DECODER_RESULT_SUCCESS && size == entry.served_size;
}

// The body of `key` in a reused buffer where one is kept; none when the key is absent or does not decode.
std::optional<std::string> decode_body(const AssetRecord& record, std::string_view key) {
  const AssetEntry* entry = find_by_key(record.entries, key);
  if (entry == nullptr) return std::nullopt;
  std::string out = body_buffer(entry->served_size);
  if (!decode_entry(*entry, out)) {
    // A buffer that may have come from the pool is returned there even when decoding fails.
    give_back_asset_body(std::move(out));
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> lookup_asset(const AssetRecord& record, std::string_view key) {
  const AssetEntry* entry = find_by_key(record.entries, key);
  if (entry == nullptr) return std::nullopt;
  // Unlike the serving path, this never borrows from the pool.
  std::string out;
  if (!decode_entry(*entry, out)) return std::nullopt;
  return out;
}

void give_back_asset_body(std::string body) {
  // Capacity is what the pool measures, because it reflects the allocation that a later answer
  // could reuse. Bodies under 128 KiB are simply freed when `body` goes out of scope.
  const std::size_t bytes = body.capacity();
  if (bytes >= kKeptBodyMinBytes) kept_bodies().give(std::move(body), bytes);
}

std::vector<CspDigest> asset_csp_digests(const AssetRecord& record, std::string_view page_key) {
  // The shared script digests always come first. A page absent from `documents` adds nothing.
  std::vector<CspDigest> out(record.script_digests.begin(), record.script_digests.end());
  if (const DocumentDigests* doc = find_by_key(record.documents, page_key))
    out.insert(out.end(), doc->digests.begin(), doc->digests.end());
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> iterate_assets(const AssetRecord& record) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(record.entries.size());
  // The pairs are views into the record's constant data, so the vector holds no copy of any file.
  for (const auto& e : record.entries) out.emplace_back(e.key, e.stored);
  return out;
}

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  // The first header with exactly this name wins, and the comparison is case-sensitive.
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::string_view asset_content_type(std::string_view path, std::string_view body) {
  // An SVG often begins with "<?xml", which the sniffer would label text/xml, so its extension
  // decides instead.
  if (!path.ends_with(".svg"))
    if (const auto sniffed = sniff(body)) return *sniffed;
  return type_from_extension(path);
}

AssetResponse serve_app_asset(const AssetRecord& record, std::span<const CspDirective> policy,
                              std::string_view app_origin, std::string_view url,
                              std::string_view requesting_origin) {
  // find_first_of gives npos when there is no "?" or "#", and min turns that into the full length.
  std::string_view rest = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  rest = rest.starts_with(app_origin) ? rest.substr(app_origin.size()) : std::string_view{};
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = percent_decode(rest);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  AssetResponse response;
  std::string hit_key;
  std::optional<std::string> body;
  static constexpr std::string_view kSuffixes[] = {"", ".html", "/index.html"};
  // For "docs" the keys tried are "/docs", "/docs.html" and "/docs/index.html", stopping at the
  // first that decodes.
  for (const std::string_view suffix : kSuffixes) {
    hit_key.assign(1, '/').append(path).append(suffix);
    if ((body = decode_body(record, hit_key))) break;
  }
  // Any path that matches no key falls back to the main page.
  if (!body) {
    hit_key = "/index.html";
    body = decode_body(record, hit_key);
  }
  // Status 500 with a plain-text message, sent only when even "/index.html" is missing or fails to
  // decode.
  if (!body) {
    response.status = 500;
    response.body = "asset not found: " + path;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Access-Control-Allow-Origin", std::string(requesting_origin)}};
    return response;
  }
  response.body = std::move(*body);
  response.headers.reserve(3);
  // The type comes from the request path, not from the key that hit. "docs" served from
  // "/docs/index.html" has no extension in the table, yet is still sniffed or defaulted to
  // text/html.
  response.headers.emplace_back("Content-Type", std::string(asset_content_type(path, response.body)));
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(requesting_origin));
  // The policy is attached only when the served key ends in ".html" and a policy exists. Its
  // digests are looked up by that served key.
  if (hit_key.ends_with(".html") && !policy.empty()) {
    if (!base::is_valid_utf8(response.body)) response.body = base::lossy_utf8(response.body);
    response.headers.emplace_back("Content-Security-Policy",
                                  csp_header_text(policy, asset_csp_digests(record, hit_key)));
  }
  return response;
}

}  // namespace tw::host
