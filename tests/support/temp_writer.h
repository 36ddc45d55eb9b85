#pragma once
// A writer in another process caught in the middle of writing a temporary file, as the program's writers do it:
// it holds the folder shared while the file exists. kill() ends it as a crash would, leaving the file behind.
#include <filesystem>
#include <string>

namespace tw::test {

class TempWriter {
 public:
  // Returns once the file exists and the folder is held.
  TempWriter(const std::filesystem::path& folder, const std::string& name);
  ~TempWriter();
  TempWriter(const TempWriter&) = delete;

  void kill();  // SIGKILL, then reaped
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  int pid_ = -1;
  int hold_ = -1;  // the child waits until this end is closed
};

}  // namespace tw::test
