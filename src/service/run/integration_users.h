// The users the integrations run as. A service running as root gives each
// integration a user id of its own from a configured range (the same number
// serves as its group id), so integrations cannot read or change each
// other's files, the service's files, or ask the service for anything (the
// access check refuses their ids like any other unprivileged caller's).
//
// The ids are numbers only: no account is created. The record of which
// integration has which id is the group of its directory
// (integrations/<name>/, owned by the service, group the integration's id,
// mode 0750), so it survives restarts and goes with the directory.
//
// What is whose: an installed version's program files (its build,
// manifest.json, config.json) are root's and read-only to the integration;
// config.json is group-readable by its id alone (0640). The integration
// writes only its logs (integrations/<name>/<version>/logs/, its own, 0700)
// and its data directory (data/<name>/ below the service's root, its own,
// 0700, its HOME). The data directory and the id outlive the versions:
// removing a version leaves both, so that the next version finds what the
// last one kept; they go only when the integration is purged, and its id
// last, once nothing of it is left.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "service/run/integration_ids.h"

namespace vorlo::service {

// The id of the integration `name` whose directories lie below
// `integrations`: the one it was given before (`given`), or the lowest id of
// `range` that no other integration has, that `reserved` (ids being given
// meanwhile) does not hold and that no user or group of the machine has.
// Only reads. Fails when the range is used up.
struct FoundId {
  uid_t id = 0;
  bool given = false;
};
Result<FoundId> findIntegrationId(const std::filesystem::path& integrations,
                                  const std::string& name, IdRange range,
                                  const std::set<uid_t>& reserved = {});

// Gives `id` to the directory of `name` below `integrations` (made when
// missing): its group, root its owner, mode 0750.
Status giveIntegrationId(const std::filesystem::path& integrations,
                         const std::string& name, uid_t id);

// Both at once: the id of `name`, given to its directory.
Result<uid_t> integrationId(const std::filesystem::path& integrations,
                            const std::string& name, IdRange range);

// The folder of a version directory that is the integration's own: its
// logs (logs/output.log receives its output).
inline constexpr const char* kLogsFolder = "logs";

// Makes the version directory `directory` and every file of it but its logs
// root's and read-only to everyone else (directories 0755, files keep their
// execute bits, no write bit but the owner's). Nothing is followed: the
// directory is opened one element at a time, its entries through
// descriptors.
Status closeProgramFiles(const std::filesystem::path& directory);

// Makes the logs folder of the version directory `directory` (created when
// missing) and what lies in it the integration's: owned by `id`, 0700.
// Nothing is followed.
Status giveLogsToIntegration(const std::filesystem::path& directory, uid_t id);

// The integration's own data directory `data`/`name`, created when missing
// and made `id`'s (0700); its HOME. It outlives its versions and goes when
// the integration is purged.
Result<std::filesystem::path> dataDirectory(const std::filesystem::path& data,
                                            const std::string& name, uid_t id);

// The directories every user may write to, where a removed integration's
// files could outlive it.
inline constexpr std::array<const char*, 4> kSharedWritable = {
    "/tmp", "/var/tmp", "/dev/shm", "/run/lock"};

// What removeFilesOfUser removed, and the first removal that failed.
struct RemovedFiles {
  std::size_t entries = 0;
  Status outcome;
};

// Removes every entry owned by `id` in `places` and in the directories
// below them that every user may write to (nothing followed; a directory of
// another owner that is not open to all cannot hold a file the integration
// made there), so that no file of a removed integration is left for the
// next integration given its id. Its processes must have ended. Goes on past
// a failure and reports the first.
RemovedFiles removeFilesOfUser(
    uid_t id, std::span<const char* const> places = kSharedWritable);

}  // namespace vorlo::service
