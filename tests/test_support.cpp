#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorlo::test {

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

Status EntryRecorder::write(std::string_view entry) {
  std::string_view text = entry.substr(entry.find(' ') + 1);
  if (!keepTab_ && text.starts_with('\t')) text.remove_prefix(1);
  if (text.ends_with('\n')) text.remove_suffix(1);
  entries_.emplace_back(text);
  return {};
}

std::filesystem::path builtProgram(std::string_view name) {
  return std::filesystem::path(UPDATER_TEST_BINARY_DIR) / name;
}

ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& args,
                      const std::filesystem::path& workDir) {
  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string dir = workDir.string();

  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ProgramRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace vorlo::test
