#include "service/run/integration_users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <vector>

#include "common/format.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

std::optional<uid_t> parseId(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 4294967294UL) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

// True when the machine knows a user or a group with the id `id`.
bool knownToMachine(uid_t id) {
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

Result<IdRange> parseIdRange(std::string_view text) {
  const auto dash = text.find('-');
  const auto first = dash == std::string_view::npos
                         ? std::nullopt
                         : parseId(text.substr(0, dash));
  const auto last = dash == std::string_view::npos
                        ? std::nullopt
                        : parseId(text.substr(dash + 1));
  if (!first || !last || *first > *last) {
    return fail(
        errorf("\"%s\" is not a range of ids FIRST-LAST", {std::string(text)}));
  }
  return IdRange{*first, *last};
}

Result<uid_t> integrationId(const fs::path& integrations,
                            const std::string& name, IdRange range) {
  const fs::path own = integrations / name;
  std::set<gid_t> taken;
  std::error_code ec;
  for (fs::directory_iterator it(integrations, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || !inRange(info.st_gid, range)) {
      continue;
    }
    if (it->path() == own) return static_cast<uid_t>(info.st_gid);
    taken.insert(info.st_gid);
  }
  for (uid_t id = range.first;; ++id) {
    if (!taken.contains(id) && !knownToMachine(id)) {
      if (::mkdir(own.c_str(), 0750) != 0 && errno != EEXIST) {
        return fail(pathError("creating", own));
      }
      if (auto owned = vorlo::service::own(own, ::geteuid(), id, 0750);
          !owned) {
        return fail(owned.error());
      }
      return id;
    }
    if (id == range.last) break;
  }
  return fail(
      errorf("no user id is left for integration %s in %s-%s",
             {name, std::to_string(range.first), std::to_string(range.last)}));
}

Status giveToIntegration(const fs::path& directory, uid_t id) {
  const uid_t service = ::geteuid();
  if (auto owned = own(directory, id, id, 0700); !owned) return owned;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(directory, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || info.st_uid != service) {
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      if (auto owned = own(it->path(), id, id, 0700); !owned) return owned;
    } else if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
      // Its own files only: the owner keeps its permission bits, others
      // lose theirs.
      if (auto owned = own(it->path(), id, id, info.st_mode & 0700); !owned) {
        return owned;
      }
    }
  }
  if (ec)
    return fail(
        errorf("handing over %s: %s", {directory.string(), ec.message()}));
  return {};
}

}  // namespace vorlo::service
