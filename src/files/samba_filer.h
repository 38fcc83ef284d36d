// Files on SMB shares, through libsmbclient (loaded when a share is first
// opened). Each opened file has a connection of its own, released by the
// file's Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "files/unifile.h"

namespace vorlo {

class sambaSession;

// A mounted share and the function that releases it: unmount, log off and
// close the connection, ignoring their errors (`shareClose`, which always
// reports success). The share stays usable until shareClose runs.
struct sambaConnection {
  std::shared_ptr<sambaSession> session;
  std::function<Status()> shareClose;
};

// Connects to `host` on port 445, logs in by NTLM with `userName` and
// `password` and mounts `share`, on a connection of its own. With
// `denyWriters`, files are opened on it with a share mode that lets others
// read but not write. Fails with "Samba server connection, error: ..."; a
// failure leaves nothing open.
[[nodiscard]] Result<sambaConnection> sambaConnect(const std::string& host,
                                                   const std::string& share,
                                                   const std::string& userName,
                                                   const std::string& password,
                                                   bool denyWriters = false);

// How an entry appended to a file on a share waits while another writer holds
// that file: pauses of random length, growing, until `limit` has been spent
// waiting. `clock` makes the pauses.
struct shareAppendPolicy {
  std::chrono::milliseconds limit{10000};
  std::reference_wrapper<Clock> clock = systemClock();
};

// The pauses between attempts to open a file that another writer holds. Each
// pause is drawn at random between 1 ms and a ceiling that doubles from 2 ms
// up to 100 ms, so writers that collided spread out; the pauses add up to
// `limit` at most. next() gives nothing once the limit is spent.
class busyBackoff {
 public:
  busyBackoff(std::chrono::milliseconds limit, std::uint32_t seed);
  std::optional<std::chrono::milliseconds> next();

 private:
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds spent_{0};
  std::chrono::milliseconds ceiling_{1};
  std::uint32_t state_;
};

// A file opened on a share, with the `shareClose` of its connection.
struct sambaOpened {
  std::unique_ptr<uniFile> file;
  std::function<Status()> shareClose;
};

// Opens `input.fileName`, a share path, on its own SMB connection with the
// open mode of `input` and permission 0644. Errors: those of sambaData and
// sambaConnect, and "opening a file on Samba share, error: ..." when the file
// cannot be opened (the connection is released first).
//
// A file opened for appending is shared by every process that logs to it, on
// any number of machines. The server alone knows where its end is, so each
// Write opens the file afresh with write access while denying other writers
// (readers may go on), takes the end of file from the server, writes the
// whole entry there and closes it. A writer that finds the file held waits as
// `policy` says and tries again; when the limit is spent, the Write fails.
// Opening checks (and creates) the file the same way and keeps no handle.
// Reading such a file is not supported.
[[nodiscard]] Result<sambaOpened> sambaFiler(
    const uniFilerInput& input, const shareAppendPolicy& policy = {});

}  // namespace vorlo
