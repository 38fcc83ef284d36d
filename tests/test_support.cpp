#include "test_support.h"

#include <fcntl.h>
#include <stdio.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#ifdef _WIN32
#include "platform/utf16.h"
#endif

namespace vorlo::test {
namespace {
constexpr int kStdout = 1;
}  // namespace

ScopedTempDir::ScopedTempDir() {
  auto made = platform::makeUniqueDirectory(
      std::filesystem::temp_directory_path(), "vorlo_test_");
  if (!made) throw std::runtime_error("cannot create a temporary directory");
  path_ = std::move(*made);
  // Passable by other users, so that a service run as root can run its
  // integrations below it as their own users.
  std::error_code ignored;
  // Mode 0711: other users can reach a path they know below the directory but cannot list it.
  std::filesystem::permissions(path_,
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               ignored);
}

ScopedTempDir::~ScopedTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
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

#ifdef _WIN32
std::string missingFileText() {
  return platform::windowsErrorText(ERROR_FILE_NOT_FOUND);
}
std::string directoryAsFileText() {
  return platform::windowsErrorText(ERROR_ACCESS_DENIED);
}
std::filesystem::perms createdFilePerms() {
  return std::filesystem::perms(0666);
}
#else
std::string missingFileText() { return std::strerror(ENOENT); }
std::string directoryAsFileText() { return std::strerror(EISDIR); }
std::filesystem::perms createdFilePerms() {
  return std::filesystem::perms(0644);
}
#endif

StandardOutputCapture::StandardOutputCapture() {
  // Text still buffered from before the capture must leave now, or it would be flushed into the
  // capture file later.
  std::fflush(stdout);
  saved_ = ::dup(kStdout);
  capture_ = std::tmpfile();
  if (saved_ < 0 || capture_ == nullptr) {
    throw std::runtime_error("cannot capture standard output");
  }
  ::dup2(::fileno(capture_), kStdout);
}

StandardOutputCapture::~StandardOutputCapture() { (void)finish(); }

std::string StandardOutputCapture::finish() {
  if (capture_ == nullptr) return {};
  // The run log may have closed stdout; whatever it wrote is in the file.
  std::fflush(stdout);
#ifdef _WIN32
  // stdout cannot be assigned here; reopening the stream on the lowest free
  // descriptor (1, closed by the run log or by the reopening itself) gives
  // it back its descriptor.
  (void)std::freopen("NUL", "wb", stdout);
  ::dup2(saved_, kStdout);
#else
  ::dup2(saved_, kStdout);
  stdout = ::fdopen(kStdout, "w");
#endif
  ::close(saved_);

  std::string text;
  // The duplicated descriptor shares its file offset with capture_, so the writes left it at the
  // end of the text.
  std::rewind(capture_);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, capture_)) > 0;) {
    text.append(chunk, n);
  }
  std::fclose(capture_);
  // Null marks the capture as finished: the destructor's call, or a second one, then returns empty
  // and touches no descriptor.
  capture_ = nullptr;
  return text;
}

bool makeSymbolicLink(const std::filesystem::path& target,
                      const std::filesystem::path& link) {
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(target, ec);
#ifdef _WIN32
  // The C++ library of this toolchain makes no links on Windows.
  DWORD flags = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (!CreateSymbolicLinkW(
          link.c_str(), target.c_str(),
          flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  if (folder) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec &&
         std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec));
#endif
}

std::filesystem::path builtProgram(std::string_view name) {
  return std::filesystem::path(UPDATER_TEST_BINARY_DIR) / name;
}

#ifndef _WIN32
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& args,
                      const std::filesystem::path& workDir) {
  // Owns the argument strings that argv points into, so it must not change once argv is filled.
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
    // Status 126 means workDir could not be entered, 127 that the program could not be started.
    // _exit() keeps the child from flushing stdio buffers copied from the test.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ProgramRun run;
  char buffer[4096];
  ssize_t n;
  // Reads to the end of the pipe before waiting; a child that fills the pipe would otherwise block
  // forever. The end only comes once the parent's write end is closed too.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit(3) gives 3; a child ended by a signal gives -1.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
#endif

}  // namespace vorlo::test
