#pragma once
// The embedded interface: Brotli-compressed files keyed by path, their script digests, and the serving of the
// application's origin from them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/csp.h"

namespace tw::host {

struct AssetEntry {
  std::string_view key;     // "/assets/app.js": "/"-separated, one leading "/", compared byte for byte
  std::string_view stored;  // one complete Brotli stream
  std::size_t served_size;  // bytes once decompressed
};

struct DocumentDigests {
  std::string_view key;
  std::span<const CspDigest> digests;  // the page's inline scripts
};

// Constant data made by the build; entries and documents are sorted by key (byte order).
struct AssetRecord {
  std::span<const AssetEntry> entries;
  std::span<const CspDigest> script_digests;  // one per script file
  std::span<const DocumentDigests> documents;
};

// The file's bytes, decompressed anew; none when the key is absent or its stream does not decode.
std::optional<std::string> lookup_asset(const AssetRecord& record, std::string_view key);

// Takes back a body that serve_app_asset answered with, once nothing reads it any more, so that a later answer
// can reuse its memory (large bodies only, within a small bound; any other body is simply freed).
void give_back_asset_body(std::string body);

// The script digests followed by the page's own (none for a key the lists do not hold).
std::vector<CspDigest> asset_csp_digests(const AssetRecord& record, std::string_view page_key);

// Every key with its stored (still compressed) bytes.
std::vector<std::pair<std::string_view, std::string_view>> iterate_assets(const AssetRecord& record);

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (exact name), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Answers one request to the application's origin: the path after `app_origin` (cut at "?" or "#", one trailing
// "/" removed, percent-decoded) is tried as "/p", "/p.html", "/p/index.html", then "/index.html". `policy` empty
// means no policy header.
AssetResponse serve_app_asset(const AssetRecord& record, std::span<const CspDirective> policy,
                              std::string_view app_origin, std::string_view url,
                              std::string_view requesting_origin);

// The content type of an answer: from the body's signature (except for ".svg" paths), else the path's extension.
std::string_view asset_content_type(std::string_view path, std::string_view body);

}  // namespace tw::host
