#include "service/run/integration_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

#include "common/format.h"
#include "platform/unique_fd.h"
#include "service/store/durable_file.h"
#include "service/store/tree_removal.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

// True when the machine knows a user or a group with the id `id`.
bool knownToMachine(uid_t id) {
  // One buffer serves both lookups, since only whether an entry was found counts and its strings
  // are never read.
  std::vector<char> buffer(16384);
  passwd user{};
  passwd* foundUser = nullptr;
  group groupEntry{};
  group* foundGroup = nullptr;
  ::getpwuid_r(id, &user, buffer.data(), buffer.size(), &foundUser);
  if (foundUser != nullptr) return true;
  ::getgrgid_r(id, &groupEntry, buffer.data(), buffer.size(), &foundGroup);
  return foundGroup != nullptr;
}

bool inRange(gid_t id, IdRange range) {
  return id >= range.first && id <= range.last;
}

// Makes `path` (not followed when a link) owned by `user`:`group` with
// `mode`.
Status own(const fs::path& path, uid_t user, gid_t group, mode_t mode) {
  if (::lchown(path.c_str(), user, group) != 0) {
    return fail(pathError("handing over", path));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return fail(pathError("setting the mode of", path));
  }
  return {};
}

}  // namespace

Result<FoundId> findIntegrationId(const fs::path& integrations,
                                  const std::string& name, IdRange range,
                                  const std::set<uid_t>& reserved) {
  const fs::path own = integrations / name;
  std::set<gid_t> taken(reserved.begin(), reserved.end());
  std::error_code ec;
  for (fs::directory_iterator it(integrations, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat info {};
    // Only a real directory of the service's own user with a group inside `range` counts as a
    // record. A directory whose group lies outside, for example after the range was changed, is
    // treated as having no id yet, and its integration gets a new one.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || !inRange(info.st_gid, range)) {
      continue;
    }
    if (it->path() == own)
      return FoundId{static_cast<uid_t>(info.st_gid), true};
    taken.insert(info.st_gid);
  }
  // The end is tested after the id was tried, so `id` never steps past `range.last`; this needs
  // first <= last, as parseIdRange ensures. With 65534-65536, where the machine knows 65534 and
  // another integration has 65535, the result is 65536.
  for (uid_t id = range.first;; ++id) {
    if (!taken.contains(id) && !knownToMachine(id)) return FoundId{id, false};
    if (id == range.last) break;
  }
  return fail(
      errorf("no user id is left for integration %s in %s-%s",
             {name, std::to_string(range.first), std::to_string(range.last)}));
}

Status giveIntegrationId(const fs::path& integrations, const std::string& name,
                         uid_t id) {
  const fs::path own = integrations / name;
  // An existing directory is fine: its owner, group and mode are set again below, which also makes
  // the mode independent of the umask that mkdir() applies.
  if (::mkdir(own.c_str(), 0750) != 0 && errno != EEXIST) {
    return fail(pathError("creating", own));
  }
  // Qualified because the local path `own` hides the function of that name.
  return vorlo::service::own(own, ::geteuid(), id, 0750);
}

Result<uid_t> integrationId(const fs::path& integrations,
                            const std::string& name, IdRange range) {
  // Nothing holds the id between finding and giving it, and no reserved ids are passed, so calls
  // for different names must not overlap.
  auto found = findIntegrationId(integrations, name, range);
  if (!found) return fail(found.error());
  if (!found->given) {
    if (auto given = giveIntegrationId(integrations, name, found->id); !given) {
      return fail(given.error());
    }
  }
  return found->id;
}

namespace {

// Calls `visit(directory, name, info)` for every entry of the open
// directory `directory`, read without following any link.
template <typename Visit>
Status forEachEntry(int directory, const fs::path& shown, const Visit& visit) {
  // closedir() closes the descriptor given to fdopendir(), so the list gets a copy and `directory`
  // stays usable for fstatat(). The copy shares its read position with the original, so a
  // descriptor can be listed just once this way.
  const int copy = ::dup(directory);
  if (copy < 0) return fail(pathError("reading", shown));
  DIR* list = ::fdopendir(copy);
  if (list == nullptr) {
    ::close(copy);
    return fail(pathError("reading", shown));
  }
  const auto closeList = [list] { ::closedir(list); };
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // The names are complete before the first visit, so changes made by `visit` cannot disturb the
  // listing, and a recursive visit does not keep a list open at each level.
  closeList();
  for (const std::string& name : names) {
    struct stat info {};
    // An entry that vanished since the listing is skipped, whereas a failed visit ends the walk.
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (auto visited = visit(name, info); !visited) return visited;
  }
  return {};
}

// Makes every entry below the open directory `directory` owned by
// `user`:`group`: directories get `directoryMode`, regular files keep their
// owner's bits in `fileMask`, links and other entries change owner only.
// Nothing is followed; `skip` (at the top only) is left alone.
Status ownTree(int directory, const fs::path& shown, uid_t user, gid_t group,
               mode_t directoryMode, mode_t fileMask, const std::string& skip) {
  return forEachEntry(
      directory, shown,
      [&](const std::string& name, const struct stat& info) -> Status {
        if (name == skip) return Status{};
        const fs::path path = shown / name;
        if (S_ISDIR(info.st_mode)) {
          platform::UniqueFd inner(
              ::openat(directory, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!inner) return fail(pathError("opening", path));
          // The directory changes hands before its entries are listed. When program files are
          // closed, the former owner can then no longer add or rename entries in it during the
          // walk.
          if (::fchown(inner.get(), user, group) != 0 ||
              ::fchmod(inner.get(), directoryMode) != 0) {
            return fail(pathError("handing over", path));
          }
          // No entry has an empty name, so the empty `skip` skips nothing further down: a nested
          // "logs" folder is treated like any other.
          return ownTree(inner.get(), path, user, group, directoryMode,
                         fileMask, {});
        }
        if (S_ISREG(info.st_mode)) {
          // A file with a second name elsewhere is never handed over.
          if (info.st_nlink != 1 && user != ::geteuid()) return Status{};
          // The entry may have been replaced since it was listed. O_NONBLOCK keeps the open from
          // waiting on a FIFO, O_NOCTTY from acquiring a terminal, and fstat() then confirms that
          // a regular file was opened.
          platform::UniqueFd file(::openat(
              directory, name.c_str(),
              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
          struct stat opened {};
          if (!file || ::fstat(file.get(), &opened) != 0 ||
              !S_ISREG(opened.st_mode)) {
            return fail(pathError("opening", path));
          }
          // The mask only takes bits away, set-id bits included: with 0755, 0777 becomes 0755 and
          // 0664 becomes 0644; with 0700, 0640 becomes 0600.
          if (::fchown(file.get(), user, group) != 0 ||
              ::fchmod(file.get(), opened.st_mode & fileMask) != 0) {
            return fail(pathError("handing over", path));
          }
          return Status{};
        }
        if (user != ::geteuid()) return Status{};  // links are not handed over
        if (::fchownat(directory, name.c_str(), user, group,
                       AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(pathError("handing over", path));
        }
        return Status{};
      });
}

}  // namespace

Status closeProgramFiles(const fs::path& directory) {
  auto opened = openDirectoryNoFollow(directory);
  if (!opened) return fail(opened.error());
  if (::fchown(opened->get(), ::geteuid(), ::getegid()) != 0 ||
      ::fchmod(opened->get(), 0755) != 0) {
    return fail(pathError("closing", directory));
  }
  return ownTree(opened->get(), directory, ::geteuid(), ::getegid(), 0755, 0755,
                 std::string(kLogsFolder));
}

Status giveLogsToIntegration(const fs::path& directory, uid_t id) {
  auto opened = openDirectoryNoFollow(directory);
  if (!opened) return fail(opened.error());
  const fs::path logs = directory / kLogsFolder;
  if (::mkdirat(opened->get(), kLogsFolder, 0700) != 0 && errno != EEXIST) {
    return fail(pathError("creating", logs));
  }
  // EEXIST above also covers a link or a file named like the folder; this open refuses both, so
  // nothing behind a link changes owner.
  platform::UniqueFd logsFd(
      ::openat(opened->get(), kLogsFolder,
               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logsFd) return fail(pathError("opening", logs));
  if (::fchown(logsFd.get(), id, id) != 0 || ::fchmod(logsFd.get(), 0700)) {
    return fail(pathError("handing over", logs));
  }
  return ownTree(logsFd.get(), logs, id, id, 0700, 0700, {});
}

Result<fs::path> dataDirectory(const fs::path& data, const std::string& name,
                               uid_t id) {
  std::error_code ec;
  fs::create_directories(data, ec);
  // The result of create_directories is not looked at; whether `data` can be used is decided by
  // this open.
  auto opened = openDirectoryNoFollow(data);
  if (!opened) return fail(opened.error());
  const fs::path own = data / name;
  if (::mkdirat(opened->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(pathError("creating", own));
  }
  platform::UniqueFd ownFd(
      ::openat(opened->get(), name.c_str(),
               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!ownFd) return fail(pathError("opening", own));
  // Only the directory itself changes hands, not what it already holds: files kept from an earlier
  // id stay with that id.
  if (::fchown(ownFd.get(), id, id) != 0 || ::fchmod(ownFd.get(), 0700) != 0) {
    return fail(pathError("handing over", own));
  }
  return own;
}

namespace {

// Removes the entries of `id` in the open directory `directory`, and looks
// into the directories below it that every user may write to as well (no
// others: only there can a user's files lie in a directory not its own).
// Goes on past a failure, keeping the first in `failed`.
void removeEntriesOfUser(uid_t id, int directory, const fs::path& shown,
                         int depth, RemovedFiles& removed) {
  const auto note = [&removed](Status status) {
    if (!status && removed.outcome) removed.outcome = std::move(status);
  };
  note(forEachEntry(
      directory, shown,
      [&](const std::string& name, const struct stat& info) -> Status {
        const fs::path path = shown / name;
        if (info.st_uid == id) {
          if (auto gone = removeTreeAt(directory, name, path); !gone) {
            note(gone);
          } else {
            ++removed.entries;
          }
        } else if (S_ISDIR(info.st_mode) && (info.st_mode & S_IWOTH) != 0 &&
                   depth < 8) {
          platform::UniqueFd inner(
              ::openat(directory, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          // Gone or swapped for something else since it was looked at.
          if (inner) {
            removeEntriesOfUser(id, inner.get(), path, depth + 1, removed);
          }
        }
        return Status{};
      }));
}

}  // namespace

RemovedFiles removeFilesOfUser(uid_t id, std::span<const char* const> places) {
  RemovedFiles removed;
  for (const char* place : places) {
    auto opened = openDirectoryNoFollow(place);
    if (!opened) continue;  // a machine without it
    removeEntriesOfUser(id, opened->get(), place, 0, removed);
  }
  return removed;
}

}  // namespace vorlo::service
