#pragma once
// The fake child program installed as `git` and `claude` in a temp folder put first on PATH.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tw::test {

// The fake child's own file (see fake_child.cpp for its steps).
std::filesystem::path fake_child_program();

// Copies the fake child into `folder` under `name` (made executable).
std::filesystem::path install_fake_child(const std::filesystem::path& folder, std::string_view name);

// Steps for the fake child through FAKE_CHILD_STEPS, joined by the byte 0x1F.
std::string fake_steps(std::initializer_list<std::string_view> steps);

class FakeBin {
 public:
  FakeBin();  // git and claude in a fresh folder, first on PATH for the object's life
  const std::filesystem::path& dir() const { return dir_; }

 private:
  TempDir temp_;
  std::filesystem::path dir_;
  std::optional<ScopedEnv> path_;
};

}  // namespace tw::test
