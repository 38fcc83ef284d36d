#include "service/launch/self_update.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/format.h"
#include "service/launch/self_update_system.h"
#include "service/store/durable_file.h"
#include "service/store/json_checks.h"
#include "service/store/manifest.h"
#include "service/store/names.h"

namespace vorlo::service {
namespace {

namespace fs = std::filesystem;

// Bounds the record files when they are read, and also what checkReportedVersion collects of a
// program's output.
constexpr std::size_t kMaxRecordBytes = 4096;

// The "version" of a small JSON record file; empty when it is missing or
// not such a record.
std::string versionIn(const fs::path& file) {
  auto text = readWholeFile(file, kMaxRecordBytes);
  const auto json = text ? parseBoundedJson(*text) : std::nullopt;
  // The order matters: operator[] on a const object is undefined for a missing key, and
  // get<std::string>() throws for another type, so both are ruled out first.
  if (!json || !json->is_object() || !json->contains("version") ||
      !(*json)["version"].is_string()) {
    return "";
  }
  return (*json)["version"].get<std::string>();
}

// For v1.1.0 the file holds {"version":"v1.1.0"} and a newline, the form that versionIn reads
// back.
Status writeVersionRecord(const fs::path& file, const std::string& version) {
  const nlohmann::json record = {{"version", version}};
  return writeFileDurably(file, record.dump() + "\n");
}

// The "sha256" of the marker: the digest of the program the swap put in
// place; empty when the marker has none (or is not such a record).
std::string swappedDigest(const fs::path& marker) {
  auto text = readWholeFile(marker, kMaxRecordBytes);
  const auto json = text ? parseBoundedJson(*text) : std::nullopt;
  if (!json || !json->is_object() || !json->contains("sha256") ||
      !(*json)["sha256"].is_string()) {
    return "";
  }
  return (*json)["sha256"].get<std::string>();
}

// The "versions" of refused.json that are strings; empty when it is missing
// or not such a record.
std::vector<std::string> refusedVersions(const fs::path& file) {
  std::vector<std::string> versions;
  auto text = readWholeFile(file, kMaxRecordBytes);
  const auto json = text ? parseBoundedJson(*text) : std::nullopt;
  if (!json || !json->is_object() || !json->contains("versions") ||
      !(*json)["versions"].is_array()) {
    return versions;
  }
  // An entry of another type is skipped without giving up the rest, so one odd entry does not lift
  // the other refusals.
  for (const auto& version : (*json)["versions"]) {
    if (version.is_string()) versions.push_back(version.get<std::string>());
  }
  return versions;
}

// Puts `from` in the place of `to`; a failure names `action` and `named`.
Status renameOver(const fs::path& from, const fs::path& to,
                  std::string_view action, const fs::path& named) {
  if (auto renamed = renameReplacing(from, to); !renamed) {
    return fail(errorf("%s %s: %s", {std::string(action), named.string(),
                                     renamed.error().message()}));
  }
  return {};
}

// Errors are dropped because leftovers are dealt with later: copyInVerified clears the directory
// again, and its mkdir fails if something is still there.
void removeTree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

// For /x/installer-service, `previous` is /x/installer-service.previous, while the other names
// depend on the directory /x alone. Everything lies in one directory, so that renames stay within
// it and syncing it covers each of them.
ProgramFiles::ProgramFiles(const fs::path& path)
    : program(path),
      previous(path.string() + ".previous"),
      incoming(path.parent_path() / ".incoming"),
      marker(path.parent_path() / "update.json"),
      failed(path.parent_path() / "failed.json"),
      refused(path.parent_path() / "refused.json") {}

Result<fs::path> copyInVerified(const fs::path& staged,
                                const ProgramFiles& files,
                                std::string_view publicKeyPem) {
  removeTree(files.incoming);
  // Readable, so that the service's user can run the copy; writable by the
  // launcher alone.
  if (auto created = createProgramFolder(files.incoming); !created) {
    return fail(created.error());
  }
  auto source = loadSignedManifest(staged, publicKeyPem);
  if (!source) return fail(source.error());
  // Only the program is copied: the rest of a service build is not used.
  Manifest program = *source;
  program.files = {{source->binary, source->files.at(source->binary)}};
  if (auto copied = copyVerified(staged, files.incoming, program); !copied) {
    return fail(copied.error().error);
  }
  // From here on only the copy counts: it is read again from the directory
  // that the service cannot write.
  auto copy = loadSignedManifest(files.incoming, publicKeyPem);
  if (!copy) return fail(copy.error());
  const fs::path verified = files.incoming / copy->binary;
  auto digest = sha256OfFile(verified);
  if (!digest) return fail(digest.error());
  if (*digest != copy->files.at(copy->binary)) {
    return fail(errorf("checksum mismatch for file %s", {copy->binary}));
  }
  return verified;
}

Status installCopy(const ProgramFiles& files, const fs::path& source) {
  auto content = readWholeFile(source);
  if (!content) return fail(content.error());
  return writeFileDurably(files.program, *content, 0755);
}

Status swapIn(const ProgramFiles& files, const fs::path& verified,
              const std::string& version) {
  std::error_code ec;
  fs::remove(files.previous, ec);
  // The running program stays reachable under its second name whatever
  // happens to the first, before the marker says a swap is under way.
  fs::create_hard_link(files.program, files.previous, ec);
  if (ec) {
    return fail(
        errorf("keeping %s: %s", {files.program.string(), ec.message()}));
  }
  if (auto synced = syncDirectory(files.program.parent_path()); !synced) {
    return synced;
  }
  // The marker names the program it swaps in, so that a rollback never
  // replaces another.
  auto digest = sha256OfFile(verified);
  if (!digest) return fail(digest.error());
  const nlohmann::json marker = {{"version", version}, {"sha256", *digest}};
  if (auto marked = writeFileDurably(files.marker, marker.dump() + "\n");
      !marked) {
    return marked;
  }
  if (auto renamed =
          renameOver(verified, files.program, "renaming over", files.program);
      !renamed) {
    fs::remove(files.marker, ec);
    return renamed;
  }
  return syncDirectory(files.program.parent_path());
}

// Only the marker's presence counts, not its content: with an unreadable marker this is true while
// pendingVersion is empty.
bool swapPending(const ProgramFiles& files) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(files.marker, ec));
}

std::string pendingVersion(const ProgramFiles& files) {
  return versionIn(files.marker);
}

// files.previous stays, so the program before this swap remains on disk until the next swapIn
// replaces it.
void confirmSwap(const ProgramFiles& files) {
  std::error_code ignored;
  fs::remove(files.marker, ignored);
  removeTree(files.incoming);
  (void)syncDirectory(files.program.parent_path());
}

Result<RollBack> rollBack(const ProgramFiles& files) {
  std::error_code ec;
  // A marker without a digest (or none readable) comes from before the
  // swap's rename or from an older launcher: the previous program goes back.
  const std::string swapped = swappedDigest(files.marker);
  RollBack outcome = RollBack::kPutBack;
  if (!swapped.empty() && fs::exists(files.program, ec)) {
    auto digest = sha256OfFile(files.program);
    if (!digest) return fail(digest.error());
    if (*digest != swapped) outcome = RollBack::kKept;
  }
  if (outcome == RollBack::kPutBack && fs::exists(files.previous, ec)) {
    if (auto put = renameOver(files.previous, files.program, "putting back",
                              files.previous);
        !put) {
      return fail(put.error());
    }
  }
  fs::remove(files.marker, ec);
  removeTree(files.incoming);
  if (auto synced = syncDirectory(files.program.parent_path()); !synced) {
    return fail(synced.error());
  }
  return outcome;
}

Status recordFailure(const ProgramFiles& files, const std::string& version) {
  const std::string failed = failedVersion(files.program.parent_path());
  const auto order = compareVersions(version, failed);
  // With v1.1.0 recorded, v1.0.5 changes nothing and v1.2.0 replaces it. A version that cannot be
  // compared also leaves the record as it is; success is returned either way.
  if (!failed.empty() && !(order && *order > 0)) return {};
  return writeVersionRecord(files.failed, version);
}

Status recordRefusal(const ProgramFiles& files, const std::string& version) {
  std::vector<std::string> versions = refusedVersions(files.refused);
  // A repeated refusal keeps its old place in the list, so it does not count as newer when the
  // oldest are dropped.
  if (std::ranges::find(versions, version) != versions.end()) return {};
  versions.push_back(version);
  // The record stays small: the oldest refusals go first.
  constexpr std::size_t kKept = 16;
  if (versions.size() > kKept) {
    // With 17 entries, end - 16 is the second one, so just the first is erased.
    versions.erase(versions.begin(),
                   versions.end() - static_cast<std::ptrdiff_t>(kKept));
  }
  const nlohmann::json record = {{"versions", versions}};
  return writeFileDurably(files.refused, record.dump() + "\n");
}

std::string failedVersion(const fs::path& programDirectory) {
  // The file name "program" is a placeholder: the path of failed.json depends only on the
  // directory.
  return versionIn(ProgramFiles(programDirectory / "program").failed);
}

// Refusals are looked up first, so a build that is in both records is reported as kRefusedBefore.
Blocked blockedBuild(const fs::path& programDirectory,
                     const std::string& version) {
  const ProgramFiles files(programDirectory / "program");
  const std::vector<std::string> refused = refusedVersions(files.refused);
  if (std::ranges::find(refused, version) != refused.end()) {
    return Blocked::kRefusedBefore;
  }
  const std::string failed = versionIn(files.failed);
  if (failed.empty()) return Blocked::kNo;
  const auto order = compareVersions(version, failed);
  // With v1.0.5 recorded, v1.0.5 itself compares equal and is blocked, while v1.1.0 is free. A
  // version that cannot be compared is blocked too, as nothing shows it to be newer.
  return order && *order > 0 ? Blocked::kNo : Blocked::kFailedBefore;
}

bool mayApply(const fs::path& programDirectory, const std::string& version) {
  return blockedBuild(programDirectory, version) == Blocked::kNo;
}

std::optional<std::string> versionInAnswer(std::string_view said) {
  constexpr std::string_view kPrefix = "installer-service ";
  if (!said.starts_with(kPrefix) || !said.ends_with('\n')) return std::nullopt;
  std::string version(
      said.substr(kPrefix.size(), said.size() - kPrefix.size() - 1));
  if (!isCanonicalVersion(version)) return std::nullopt;
  return version;
}

}  // namespace vorlo::service
