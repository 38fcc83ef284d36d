// The logs behind the locations given to the fleet report: each location is
// a log file or a folder of log files (local, on a share, or one file behind
// an HTTP address). Files are streamed into the reader in pieces, several at
// once, never whole in memory (an HTTP file is held whole while it is read,
// up to the download limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "fleetlogs/log_reader.h"
#include "fleetreport/location.h"

namespace vorlo::fleetreport {

// The login used for share locations.
struct Credentials {
  std::string userName;
  std::string password;
};

// The files of one location, or why it has none. A folder's files are held
// by their names, the folder once: a fleet's folder holds a file per till.
struct LocationFiles {
  Location location;
  // The location is itself its one file (a file, or an HTTP address).
  bool isFile = false;
  // Else the names of the files directly inside the folder, in order.
  std::vector<std::string> names;
  // Folders inside a folder location, not read (local folders only).
  std::size_t subfolders = 0;
  // The location could not be listed; already noted in the reader.
  bool unreadable = false;

  std::size_t count() const { return isFile ? 1 : names.size(); }
  // The file numbered `index`, made when it is opened.
  Location file(std::size_t index) const;
  // Every file, in order.
  std::vector<Location> files() const;
};

// The files a location stands for: the location itself when it names a
// file (or an HTTP address), else the regular files directly inside the
// folder, except those in `skip` (the report's own outputs). A location
// that cannot be listed is noted in `reader` as unreadable.
LocationFiles filesOf(const Location& location, const Credentials& login,
                      const std::vector<Location>& skip,
                      fleetlogs::FleetReader& reader);

// What reading one file gave.
struct FileRead {
  bool opened = false;  // false: noted in the reader as unreadable
  fleetlogs::LogRead read;
};

// How long an HTTP location may take: silent for `stall`, or in all
// `total`.
struct HttpTimes {
  std::chrono::seconds stall{60};
  std::chrono::seconds total{600};
};

// Streams each file into `reader` on up to `threads` threads, reading
// `chunkBytes` at a time; what each gave, in the order of `files`. A file
// that cannot be opened or read to its end (an HTTP reply other than a
// success, a device or FIFO instead of a file) is noted in `reader` as
// unreadable; what was read of it still counts.
std::vector<FileRead> readFiles(const std::vector<Location>& files,
                                const Credentials& login,
                                fleetlogs::FleetReader& reader,
                                unsigned threads,
                                std::size_t chunkBytes = std::size_t{1} << 18,
                                const HttpTimes& http = {});
// The same for the files of each of `locations` in turn, without a list of
// them all: a fleet's folder holds a file per till.
std::vector<FileRead> readFiles(const std::vector<LocationFiles>& locations,
                                const Credentials& login,
                                fleetlogs::FleetReader& reader,
                                unsigned threads,
                                std::size_t chunkBytes = std::size_t{1} << 18,
                                const HttpTimes& http = {});

// Notes in `reader` each location that gave no run, with why (empty, not a
// log, only subfolders, only the report's own outputs), and each folder
// whose subfolders were skipped beside the logs read. `reads` follows the
// files of `locations` in order. Returns whether every location gave runs.
bool noteWhatEachLocationGave(const std::vector<LocationFiles>& locations,
                              const std::vector<FileRead>& reads,
                              fleetlogs::FleetReader& reader);

}  // namespace vorlo::fleetreport
