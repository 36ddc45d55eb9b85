// Serving the application's origin: any request URL gets one answer; the decoded path is valid UTF-8 and
// only ever names an entry of the table.
#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "host/assets.h"

namespace {

using namespace tw::host;

constexpr std::string_view kOrigin = "tw://localhost";

// Compresses the bytes with Brotli at default settings. The buffer starts at the encoder's
// worst-case size and is cut down to the size the encoder writes back.
std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A four-entry asset record. Each body is stored Brotli-compressed, and each entry pairs its path
// with the compressed bytes and the uncompressed length.
struct Table {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFiles{{
      {"/a b/\xC3\xA9.js", "console.log(1)"},
      {"/assets/app.js", "export {}"},
      {"/docs/index.html", "<html><body>docs</body></html>"},
      {"/index.html", "<!doctype html><title>home</title>"},
  }};
  std::array<std::string, 4> stored;
  std::array<AssetEntry, 4> entries;
  Table() {
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
      stored[i] = brotli(kFiles[i].second);
      entries[i] = {kFiles[i].first, stored[i], kFiles[i].second.size()};
    }
  }
  AssetRecord record() const { return {entries, {}, {}}; }
};

const CspDirective kPolicy[] = {{"default-src", "'self'"}, {"script-src", "'self'"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the table is built and compressed once rather than for every input.
  static const Table table;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Mostly URLs on the origin; the input as a whole URL too, which may name another origin.
  for (const std::string& url : {std::string(kOrigin) + std::string(input), std::string(input)}) {
    // With an empty record, every URL must fail with status 500 and a UTF-8 "asset not found"
    // body, and must still carry the allow-origin header.
    const AssetResponse empty = serve_app_asset(AssetRecord{}, kPolicy, kOrigin, url, "tw://localhost");
    FUZZ_CHECK(empty.status == 500);
    FUZZ_CHECK(empty.body.starts_with("asset not found: "));
    FUZZ_CHECK(tw::base::is_valid_utf8(empty.body));
    FUZZ_CHECK(empty.header("Access-Control-Allow-Origin") == "tw://localhost");

    // With the table, every URL must get status 200 and exactly one of the four uncompressed
    // bodies, so no other bytes can be served.
    const AssetResponse found = serve_app_asset(table.record(), kPolicy, kOrigin, url, "tw://localhost");
    FUZZ_CHECK(found.status == 200);
    bool known = false;
    for (const auto& [key, body] : Table::kFiles) known = known || found.body == body;
    FUZZ_CHECK(known);
    const auto type = found.header("Content-Type");
    FUZZ_CHECK(type.has_value() && !type->empty());
    // Any body containing "html" must carry a Content-Security-Policy header; among these bodies
    // that means the two HTML pages.
    if (found.body.find("html") != std::string::npos) FUZZ_CHECK(found.header("Content-Security-Policy"));
  }
  return 0;
}
