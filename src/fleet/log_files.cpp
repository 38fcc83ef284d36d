#include "fleet/log_files.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include "files/folder.h"
#include "files/redact.h"
#include "files/unifile.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace vorlo::fleet {
namespace {

uniFilerInput inputFor(const std::string& location, const Credentials& login) {
  uniFilerInput input;
  input.fileName = location;
  input.userName = login.userName;
  input.password = login.password;
  input.readOnly = true;
  return input;
}

// `folder` joined with a file name, with the separator its kind uses.
std::string joinName(const std::string& folder, const std::string& name) {
  const char separator = detectTargetType(folder) == osType::samba
                             ? '\\'
                             : platform::pathSeparator();
  if (!folder.empty() && (folder.back() == separator || folder.back() == '/')) {
    return folder + name;
  }
  return folder + separator + name;
}

void noteUnreadable(report::FleetReader& reader, const uniFilerInput& input,
                    const Error& error) {
  reader.addUnreadable(redactFor(input, input.fileName) + ": " +
                       redactError(input, error).message());
}

void readOne(const std::string& file, const Credentials& login,
             report::FleetReader& reader, std::span<char> buffer) {
  const uniFilerInput input = inputFor(file, login);
  auto opened = newUniFiler(input);
  if (!opened) {
    noteUnreadable(reader, input, opened.error());
    return;
  }
  const auto stream = reader.openLog(redactFor(input, file));
  for (;;) {
    const auto read = (*opened)->Read(buffer);
    if (!read) {
      if (!read.error().sameAs(endOfFile())) {
        noteUnreadable(reader, input, read.error());
      }
      break;
    }
    if (*read == 0) break;
    stream->feed(std::string_view(buffer.data(), *read));
  }
  stream->end();
  // A file opened for reading has nothing to lose at close.
  (void)(*opened)->Close();
}

}  // namespace

std::vector<std::string> filesOf(const std::string& location,
                                 const Credentials& login,
                                 report::FleetReader& reader) {
  const uniFilerInput input = inputFor(location, login);
  if (detectTargetType(location) == osType::http) return {location};
  const auto folder = isFolder(input);
  if (!folder) {
    noteUnreadable(reader, input, folder.error());
    return {};
  }
  if (!*folder) return {location};
  const auto names = listFolder(input);
  if (!names) {
    noteUnreadable(reader, input, names.error());
    return {};
  }
  std::vector<std::string> files;
  files.reserve(names->size());
  for (const std::string& name : *names) {
    files.push_back(joinName(location, name));
  }
  return files;
}

void readFiles(const std::vector<std::string>& files, const Credentials& login,
               report::FleetReader& reader, unsigned threads,
               std::size_t chunkBytes) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::vector<char> buffer(chunkBytes);
    for (std::size_t i = next++; i < files.size(); i = next++) {
      readOne(files[i], login, reader, buffer);
    }
  };
  // The SMB client library keeps state that is not safe to use from several
  // threads at once (two connections made in parallel crash it), so logs on
  // shares are read one at a time.
  const bool onShare = std::ranges::any_of(files, [](const std::string& file) {
    return detectTargetType(file) == osType::samba;
  });
  const std::size_t count =
      std::min<std::size_t>(onShare ? 1U : std::max(threads, 1U), files.size());
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < count; ++i) pool.emplace_back(work);
  work();
}

}  // namespace vorlo::fleet
