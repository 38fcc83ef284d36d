#include "fleetreport/log_files.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "files/folder.h"
#include "files/http_filer.h"
#include "files/redact.h"
#include "files/unifile.h"
#include "platform/file.h"
#include "platform/platform.h"

namespace vorlo::fleetreport {
namespace {

constexpr unsigned kMostHttpFilesAtOnce = 4;

uniFilerInput inputFor(const Location& location, const Credentials& login) {
  uniFilerInput input;
  input.fileName = location.text;
  input.userName = login.userName;
  input.password = login.password;
  input.readOnly = true;
  return input;
}

void noteUnreadable(fleetlogs::FleetReader& reader, const uniFilerInput& input,
                    const Error& error) {
  reader.addUnreadable(redactFor(input, input.fileName) + ": " +
                       redactError(input, error).message());
}

Result<std::unique_ptr<uniFile>> openLog(const Location& file,
                                         const uniFilerInput& input,
                                         const HttpTimes& times) {
  switch (file.kind) {
    case LocationKind::local:
      return platform::openRegularFileForReading(file.text);
    case LocationKind::http: {
      httpLimits limits;
      limits.stall = times.stall;
      limits.total = times.total;
      limits.successOnly = true;
      return httpFiler(input, limits);
    }
    case LocationKind::share:
      break;
  }
  return newUniFiler(input);
}

FileRead readOne(const Location& file, const Credentials& login,
                 fleetlogs::FleetReader& reader, std::span<char> buffer,
                 const HttpTimes& times) {
  const uniFilerInput input = inputFor(file, login);
  auto opened = openLog(file, input, times);
  if (!opened) {
    noteUnreadable(reader, input, opened.error());
    return {};
  }
  const auto stream = reader.openLog(redactFor(input, file.text));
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
  FileRead result{.opened = true, .read = stream->end()};
  // A file opened for reading has nothing to lose at close.
  (void)(*opened)->Close();
  return result;
}

// The last part of a path, after its last "/" or "\\".
std::string_view lastPart(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// Whether `file` is one of `skip`: the same text, or the same local file.
// Only a file of the same name is looked up on the disk, so a folder of
// many logs costs no look-up per log; another name for an output (a link)
// is still told by its first line.
bool isSkipped(const Location& file, const std::vector<Location>& skip) {
  return std::ranges::any_of(skip, [&](const Location& other) {
    if (other == file) return true;
    if (other.kind != LocationKind::local || file.kind != LocationKind::local) {
      return false;
    }
    if (!sameIgnoringAsciiCase(lastPart(other.text), lastPart(file.text))) {
      return false;
    }
    std::error_code error;
    return std::filesystem::equivalent(platform::pathFromUtf8(other.text),
                                       platform::pathFromUtf8(file.text),
                                       error);
  });
}

std::string countOf(std::size_t count, std::string_view one,
                    std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Why `location`, read as `reads`, gave no run; empty when that is told
// already (the one file could not be read).
std::string whyNoRun(const LocationFiles& location,
                     std::span<const FileRead> reads) {
  std::size_t opened = 0, notLogs = 0, ownReports = 0;
  for (const FileRead& read : reads) {
    if (!read.opened) continue;
    ++opened;
    if (read.read.notLog) ++notLogs;
    if (read.read.ownReport) ++ownReports;
  }
  const std::size_t files = reads.size();
  const bool single = location.isFile;
  if (files == 0) {
    if (location.subfolders > 0) {
      return "no files, only " +
             countOf(location.subfolders, "subfolder", "subfolders") +
             " (subfolders are not read: name them as locations)";
    }
    return "an empty folder";
  }
  // A file that could not be read is named with its reason already.
  if (opened == 0) return single ? "" : "none of its files could be read";
  if (single) {
    if (ownReports > 0) return "the report's own output, not a run log";
    if (notLogs > 0) return "not a run log";
    return "no run in it";
  }
  std::string why = "no run in its " + countOf(files, "file", "files");
  if (notLogs > 0) why += ", " + countOf(notLogs, "is", "are") + " no run log";
  if (ownReports > 0) {
    why += ", " + countOf(ownReports, "is", "are") + " the report's own output";
  }
  if (location.subfolders > 0) {
    why += "; " + countOf(location.subfolders, "subfolder", "subfolders") +
           " not read";
  }
  return why;
}

}  // namespace

Location LocationFiles::file(std::size_t index) const {
  return isFile ? location : childOf(location, names[index]);
}

std::vector<Location> LocationFiles::files() const {
  std::vector<Location> each;
  each.reserve(count());
  for (std::size_t i = 0; i < count(); ++i) each.push_back(file(i));
  return each;
}

LocationFiles filesOf(const Location& location, const Credentials& login,
                      const std::vector<Location>& skip,
                      fleetlogs::FleetReader& reader) {
  LocationFiles result;
  result.location = location;
  const uniFilerInput input = inputFor(location, login);
  if (location.kind == LocationKind::http) {
    result.isFile = true;
    return result;
  }
  const auto folder = location.kind == LocationKind::local
                          ? isLocalFolder(location.text)
                          : isFolder(input);
  if (!folder) {
    noteUnreadable(reader, input, folder.error());
    result.unreadable = true;
    return result;
  }
  if (!*folder) {
    result.isFile = true;
    return result;
  }
  Result<FolderListing> listing;
  if (location.kind == LocationKind::local) {
    listing = listLocalFolder(location.text);
  } else if (auto names = listFolder(input)) {
    listing = FolderListing{std::move(*names), 0};
  } else {
    listing = std::unexpected(names.error());
  }
  if (!listing) {
    noteUnreadable(reader, input, listing.error());
    result.unreadable = true;
    return result;
  }
  result.subfolders = listing->subfolders;
  result.names.reserve(listing->files.size());
  for (std::string& name : listing->files) {
    if (!isSkipped(childOf(location, name), skip)) {
      result.names.push_back(std::move(name));
    }
  }
  return result;
}

namespace {

// The files to read: how many, each made when it is opened, and the kinds
// among them.
struct FilesToRead {
  std::size_t count = 0;
  std::function<Location(std::size_t)> file;
  bool onShare = false;
  bool overHttp = false;
};

std::vector<FileRead> readEach(const FilesToRead& files,
                               const Credentials& login,
                               fleetlogs::FleetReader& reader, unsigned threads,
                               std::size_t chunkBytes, const HttpTimes& http) {
  std::vector<FileRead> reads(files.count);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::vector<char> buffer(chunkBytes);
    for (std::size_t i = next++; i < files.count; i = next++) {
      reads[i] = readOne(files.file(i), login, reader, buffer, http);
    }
  };
  unsigned most = std::max(threads, 1U);
  // The SMB client library keeps state that is not safe to use from several
  // threads at once (two connections made in parallel crash it), so logs on
  // shares are read one at a time.
  if (files.onShare) most = 1;
  // A file behind an HTTP address is held whole while it is read: a few at
  // once at most, whatever the cores.
  if (files.overHttp) most = std::min(most, kMostHttpFilesAtOnce);
  const std::size_t count = std::min<std::size_t>(most, files.count);
  {
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < count; ++i) pool.emplace_back(work);
    work();
  }
  return reads;
}

}  // namespace

std::vector<FileRead> readFiles(const std::vector<Location>& files,
                                const Credentials& login,
                                fleetlogs::FleetReader& reader,
                                unsigned threads, std::size_t chunkBytes,
                                const HttpTimes& http) {
  const auto any = [&](LocationKind kind) {
    return std::ranges::any_of(
        files, [&](const Location& file) { return file.kind == kind; });
  };
  return readEach({.count = files.size(),
                   .file = [&](std::size_t i) { return files[i]; },
                   .onShare = any(LocationKind::share),
                   .overHttp = any(LocationKind::http)},
                  login, reader, threads, chunkBytes, http);
}

std::vector<FileRead> readFiles(const std::vector<LocationFiles>& locations,
                                const Credentials& login,
                                fleetlogs::FleetReader& reader,
                                unsigned threads, std::size_t chunkBytes,
                                const HttpTimes& http) {
  // Where the files of each location begin among all.
  std::vector<std::size_t> starts;
  starts.reserve(locations.size());
  std::size_t count = 0;
  for (const LocationFiles& location : locations) {
    starts.push_back(count);
    count += location.count();
  }
  const auto any = [&](LocationKind kind) {
    return std::ranges::any_of(locations, [&](const LocationFiles& location) {
      return location.location.kind == kind && location.count() > 0;
    });
  };
  const auto file = [&](std::size_t i) {
    const auto at = std::ranges::upper_bound(starts, i) - 1;
    return locations[static_cast<std::size_t>(at - starts.begin())].file(i -
                                                                         *at);
  };
  return readEach({.count = count,
                   .file = file,
                   .onShare = any(LocationKind::share),
                   .overHttp = any(LocationKind::http)},
                  login, reader, threads, chunkBytes, http);
}

// "N files gave no run: a.log, b.log" for the files of a folder that were
// read, are run logs or empty, and gave no run (an empty log, one whose
// every start names no time), so that no till's file goes unsaid; "" when
// there are none. Names the first few.
std::string filesWithoutRuns(const LocationFiles& location,
                             std::span<const FileRead> reads) {
  constexpr std::size_t kNamed = 5;
  std::size_t count = 0;
  std::string names;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const fleetlogs::LogRead& read = reads[i].read;
    if (!reads[i].opened || read.runs > 0 || read.notLog || read.ownReport) {
      continue;
    }
    if (++count > kNamed) continue;
    const std::string text = location.file(i).text;
    const auto slash = text.find_last_of("/\\");
    names += (count > 1 ? ", " : "") +
             (slash == std::string::npos ? text : text.substr(slash + 1));
  }
  if (count == 0) return "";
  if (count > kNamed) names += ", ...";
  return countOf(count, "file", "files") + " gave no run: " + names;
}

bool noteWhatEachLocationGave(const std::vector<LocationFiles>& locations,
                              const std::vector<FileRead>& reads,
                              fleetlogs::FleetReader& reader) {
  bool allGave = true;
  std::size_t at = 0;
  for (const LocationFiles& location : locations) {
    const std::span<const FileRead> own(reads.data() + at, location.count());
    at += location.count();
    if (location.unreadable) {
      allGave = false;
      continue;
    }
    const uniFilerInput input = inputFor(location.location, {});
    std::string shown = redactFor(input, location.location.text) + ": ";
    if (std::ranges::any_of(
            own, [](const FileRead& read) { return read.read.runs > 0; })) {
      if (location.subfolders > 0) {
        reader.addNotice(
            shown + countOf(location.subfolders, "subfolder", "subfolders") +
            " skipped (only the files directly inside are read)");
      }
      if (const std::string none = filesWithoutRuns(location, own);
          !none.empty()) {
        reader.addNotice(shown + none);
      }
      continue;
    }
    allGave = false;
    if (const std::string why = whyNoRun(location, own); !why.empty()) {
      shown += why;
      reader.addUnreadable(std::move(shown));
    }
  }
  return allGave;
}

}  // namespace vorlo::fleetreport
