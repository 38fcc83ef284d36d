// The logs behind the locations given to the fleet report: each location is
// a log file or a folder of log files (local, on a share, or one file behind
// an HTTP address). Files are streamed into the reader in pieces, several at
// once, never whole in memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report/log_reader.h"

namespace vorlo::fleet {

// The login used for share locations.
struct Credentials {
  std::string userName;
  std::string password;
};

// The files a location stands for, each a location of its own: the location
// itself when it names a file (or an HTTP address), else the regular files
// directly inside the folder. A location that cannot be listed is noted in
// `reader` as unreadable and gives nothing.
std::vector<std::string> filesOf(const std::string& location,
                                 const Credentials& login,
                                 report::FleetReader& reader);

// Streams each file into `reader` on up to `threads` threads, reading
// `chunkBytes` at a time. A file that cannot be opened or read to its end is
// noted in `reader` as unreadable; what was read of it still counts.
void readFiles(const std::vector<std::string>& files, const Credentials& login,
               report::FleetReader& reader, unsigned threads,
               std::size_t chunkBytes = std::size_t{1} << 18);

}  // namespace vorlo::fleet
