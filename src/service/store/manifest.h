// The manifest of a build: which file is the integration's program and the
// SHA-256 of every file the build consists of. Every build in the store
// carries one as manifest.json:
//
//   {"name": "pay-gateway", "version": "v2.3.0",
//    "binary": "run.sh",
//    "files": {"run.sh": "<sha256 hex>", "lib/data.txt": "<sha256 hex>"},
//    "config": {"logLevel": "INFO"},          (optional default configuration)
//    "limits": {"pidsMax": 64, "memoryMax": 268435456, "cpuWeight": 100},
//    "devices": ["/dev/usb/lp0"]}            (optional, see below)
//
// "limits" asks for the integration's share of the machine: how many tasks
// (processes and threads) it may have, how many bytes of memory and its CPU
// weight against the others (1 to 10000, 100 is an even share); the service
// keeps each within the bounds its administrator set. "devices" names the
// device files under /dev the integration may open besides the usual null,
// zero, full, random, urandom and tty (a receipt printer, say).
//
// A build for several systems names the program of each system under
// "binaries", {"windows": "run.exe"}; "binary" is then the program of the
// systems it does not name, and may be left out. This system's program is
// among the files and checked as they are.
//
// A build may be signed: manifest.json.sig beside the manifest holds the
// 64-byte Ed25519 signature over the manifest file's exact bytes. Since the
// manifest carries every file's SHA-256, its integration's name and its
// version, the signature covers the whole build and says what it is: a
// signed build copied into another folder of the store is refused. A service
// built with a signing key (the public half, PEM) refuses any build that is
// unsigned or whose signature does not verify with it.
//
// The service copies builds only through copyVerified and checks installed
// builds with verifyTree, so no file whose checksum did not match is ever
// kept or run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/store/durable_file.h"

namespace vorlo::service {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSignatureName = "manifest.json.sig";
inline constexpr std::string_view kConfigName = "config.json";
inline constexpr std::string_view kLogsName = "logs";
// Largest manifest file read.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{4} * 1024 * 1024;

// The share of the machine a build asks for; nothing: the service's default.
struct ResourceAsk {
  std::optional<std::uint64_t> pidsMax;
  std::optional<std::uint64_t> memoryMax;  // bytes
  std::optional<std::uint64_t> cpuWeight;  // 1..10000
};

// Most device files one manifest may name.
inline constexpr std::size_t kMaxManifestDevices = 32;

struct Manifest {
  std::string name;     // the integration it is a build of; empty: unnamed
  std::string version;  // its version; empty: unnamed
  std::string binary;   // this system's program, a key of `files`
  std::map<std::string, std::string> files;  // relative path -> sha256 hex
  std::string defaultConfig = "{}";          // a JSON object text
  ResourceAsk limits;
  std::vector<std::string> devices;  // absolute paths below /dev/
  std::string text;                  // the manifest as it was read
  std::string signature;             // the raw signature, empty when unsigned
};

// Reads a manifest text. Fails on bad JSON, nesting deeper than
// kMaxJsonNesting, a missing binary, a file path that
// is not a plain relative path (or names manifest.json, config.json or logs),
// a checksum that is not 64 hex digits, limits that are not positive
// numbers (a CPU weight above 10000) or a device that is not a plain path
// below /dev/.
[[nodiscard]] Result<Manifest> parseManifest(std::string_view text);

// Reads `directory`/manifest.json.
[[nodiscard]] Result<Manifest> loadManifest(
    const std::filesystem::path& directory);

// Checks that `signature` is the Ed25519 signature of `text` by the key
// `publicKeyPem` (a PEM public key).
[[nodiscard]] Status verifySignature(std::string_view text,
                                     std::string_view signature,
                                     std::string_view publicKeyPem);

// Reads `directory`/manifest.json and, when `publicKeyPem` is not empty,
// requires manifest.json.sig to be its signature by that key.
[[nodiscard]] Result<Manifest> loadSignedManifest(
    const std::filesystem::path& directory, std::string_view publicKeyPem);

// Succeeds when `manifest` names the integration `name` and the version
// `version` it was asked for under; a manifest that names neither passes
// unless `required` (a signed store, where the signature must say what it
// signs).
[[nodiscard]] Status checkBuildIdentity(const Manifest& manifest,
                                        std::string_view name,
                                        std::string_view version,
                                        bool required);

// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

// Lower-case hex SHA-256 of the file's content.
[[nodiscard]] Result<std::string> sha256OfFile(
    const std::filesystem::path& path);

// Why a copy of a build failed: a file of the source was missing, unreadable
// or did not match its checksum (kSource: the build is not good), or the
// copy could not be written (kTarget: a full disk, say; the source may be
// good).
struct CopyFailure {
  enum class Side { kSource, kTarget };
  Side side = Side::kSource;
  Error error;
};
using CopyStatus = std::expected<void, CopyFailure>;

// Copies every file of `manifest` from `from` into `to` (created with its
// parents), checking the SHA-256 of the bytes written, and writes the
// manifest (and its signature, when it has one) beside them. The binary becomes
// executable. With Flush::kYes all files and directories are flushed to the
// disk; a copy that is verified again before use (the download cache) may skip
// that. Fails at the first missing file, checksum mismatch or write error; the
// caller removes `to` then.
[[nodiscard]] CopyStatus copyVerified(const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      const Manifest& manifest,
                                      Flush flush = Flush::kYes);

// Checks the SHA-256 of every file of `manifest` inside `directory`.
[[nodiscard]] Status verifyTree(const std::filesystem::path& directory,
                                const Manifest& manifest);

}  // namespace vorlo::service
