// A fresh folder under the system's temporary folder, removed with its contents at the end: the
// state folder of a machine or a registry store that a test or benchmark must not share with the
// build's own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace testsupport {

class TempFolder {
 public:
  // Named `prefix`-<process id>-<count>, so that parallel test programs never meet.
  explicit TempFolder(const std::string& prefix) {
    static std::atomic<unsigned> next{0};
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
