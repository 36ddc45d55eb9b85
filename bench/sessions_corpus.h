#pragma once
// A seeded, realistic corpus of session logs for the session-metrics benchmark.
#include <cstdint>
#include <filesystem>

namespace tw::bench {

struct CorpusStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

// Writes about `target_bytes` of logs as *.jsonl files into `folder` (created; existing logs are replaced).
// The same seed and size give the same bytes.
CorpusStats generate_session_corpus(const std::filesystem::path& folder, std::uint64_t target_bytes,
                                    std::uint64_t seed);

}  // namespace tw::bench
