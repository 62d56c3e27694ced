#pragma once
// TempDir: a per-test temporary directory, and whole-file reads and writes
// for test fixtures.
//
//   testsupport::TempDir dir;
//   std::string sock = dir / "agent.sock";

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zanthera::testsupport {

// A fresh directory under /tmp, removed with everything in it when the value
// ends. The path is short, so unix sockets fit inside it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/za-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: cannot create a temporary directory");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file (empty when it cannot be read).
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces a file's content (test fixtures only: no safety checks).
inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace zanthera::testsupport
