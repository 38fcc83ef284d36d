#include "test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorlo::testing {

ScopedTempDir::ScopedTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vorlo_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

StandardOutputCapture::StandardOutputCapture() {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  capture_ = std::tmpfile();
  if (saved_ < 0 || capture_ == nullptr) {
    throw std::runtime_error("cannot capture standard output");
  }
  ::dup2(::fileno(capture_), STDOUT_FILENO);
}

StandardOutputCapture::~StandardOutputCapture() { (void)finish(); }

std::string StandardOutputCapture::finish() {
  if (capture_ == nullptr) return {};
  // The run log may have closed stdout; whatever it wrote is in the file.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  stdout = ::fdopen(STDOUT_FILENO, "w");

  std::string text;
  std::rewind(capture_);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, capture_)) > 0;) {
    text.append(chunk, n);
  }
  std::fclose(capture_);
  capture_ = nullptr;
  return text;
}

}  // namespace vorlo::testing
