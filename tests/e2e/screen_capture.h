#pragma once
// A PNG of the virtual display the e2e window runs on, for screenshots the tests keep.
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tw::test {

struct CaptureStats {
  int width = 0, height = 0;
  // Distinct colours among the sampled pixels, and the share of pixels that differ from the most common one.
  std::size_t colours = 0;
  double not_background = 0.0;
};

// Saves what the display shows (cropped to where it differs from the bare display) as a PNG and returns what
// it holds.
Result<CaptureStats, std::string> capture_display(const std::filesystem::path& png);

}  // namespace tw::test
