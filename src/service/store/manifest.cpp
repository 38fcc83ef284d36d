#include "service/store/manifest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "common/format.h"
#include "common/utf8.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "service/store/durable_file.h"
#include "service/store/json_checks.h"
#include "service/store/names.h"

namespace vorlo::service {
namespace {

// One SHA-256 computation.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(const void* data, std::size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
  }
  // Finishes the computation, so it can be called once per object and no update may follow it.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) appendHex(text, digest[i], 2);
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Accepts lower case only, so callers pass the text through lowerCase first. A SHA-256 digest is
// 32 bytes, hence 64 digits.
bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The bare unexpected value converts to the result type of both hashAndCopy and copyVerified, so
// one helper serves both. The side tells the caller whether the build being read or the place
// being written is at fault.
std::unexpected<CopyFailure> sourceFault(Error error) {
  return std::unexpected(
      CopyFailure{CopyFailure::Side::kSource, std::move(error)});
}

std::unexpected<CopyFailure> targetFault(Error error) {
  return std::unexpected(
      CopyFailure{CopyFailure::Side::kTarget, std::move(error)});
}

// Writes `size` bytes of `data` at the offset of `out`, leaving each block
// of zeros as a hole (skipped, not written), so that a sparse file stays
// sparse and its holes take no room on the disk. False with errno set when
// a write fails.
bool writeKeepingHoles(int out, const char* data, std::size_t size) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = std::min(kBlock, size - at);
    const char* block = data + at;
    const bool zeros =
        block[0] == 0 && std::memcmp(block, block + 1, length - 1) == 0;
    if (zeros) {
      if (::lseek(out, static_cast<off_t>(length), SEEK_CUR) < 0) return false;
      at += length;
      continue;
    }
    const ssize_t written = ::write(out, block, static_cast<unsigned>(length));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<std::size_t>(written);
  }
  return true;
}

// Reads `path` through, hashing it, and copies it to `copyTo` when that is
// not empty (flushed to the disk). Returns the hex digest.
std::expected<std::string, CopyFailure> hashAndCopy(
    const std::filesystem::path& path, const std::filesystem::path& copyTo,
    mode_t mode, Flush flush) {
  auto in = openFileNoFollow(path);
  if (!in) return sourceFault(in.error());
  platform::UniqueFd out;
  if (!copyTo.empty()) {
    auto created = createFileForWriting(copyTo, mode);
    if (!created) return targetFault(created.error());
    out = std::move(*created);
  }
  Sha256 sha;
  char buffer[65536];
  std::uint64_t size = 0;
  while (true) {
    const ssize_t got = ::read(in->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sourceFault(pathError("reading", path));
    }
    if (got == 0) break;
    sha.update(buffer, static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
    if (out.get() >= 0 &&
        !writeKeepingHoles(out.get(), buffer, static_cast<std::size_t>(got))) {
      return targetFault(pathError("writing", copyTo));
    }
  }
  if (out.get() >= 0) {
    // A file that ends in a hole gets its length here.
    if (!setDescriptorLength(out.get(), size) ||
        (flush == Flush::kYes && !flushDescriptor(out.get())) || !out.close()) {
      return targetFault(pathError("writing", copyTo));
    }
  }
  return sha.hex();
}

// Reads the optional "limits" object into `ask`; an error when it is
// not one of positive whole numbers.
std::optional<Error> readLimits(const nlohmann::json& json, ResourceAsk& ask) {
  const auto limits = json.find("limits");
  if (limits == json.end()) return std::nullopt;
  if (!limits->is_object()) return Error("manifest: limits is not an object");
  for (const auto& [key, field, most] :
       {std::tuple{"pidsMax", &ask.pidsMax, std::uint64_t{1} << 32},
        std::tuple{"memoryMax", &ask.memoryMax, std::uint64_t{1} << 50},
        std::tuple{"cpuWeight", &ask.cpuWeight, std::uint64_t{10000}}}) {
    const auto found = limits->find(key);
    if (found == limits->end()) continue;
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() == 0 ||
        found->get<std::uint64_t>() > most) {
      return errorf("manifest: limits.%s is not a whole number from 1 to %s",
                    {key, std::to_string(most)});
    }
    *field = found->get<std::uint64_t>();
  }
  return std::nullopt;
}

// A plain absolute path below /dev/: no empty, "." or ".." part.
bool isDevicePath(std::string_view path) {
  if (!path.starts_with("/dev/") || path.size() > 256) return false;
  std::string_view rest = path.substr(5);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// Reads the optional "devices" list into `devices`; an error when it
// is not a list of device paths.
std::optional<Error> readDevices(const nlohmann::json& json,
                                 std::vector<std::string>& devices) {
  const auto list = json.find("devices");
  if (list == json.end()) return std::nullopt;
  if (!list->is_array() || list->size() > kMaxManifestDevices) {
    return errorf("manifest: devices is not a list of at most %s paths",
                  {std::to_string(kMaxManifestDevices)});
  }
  for (const auto& device : *list) {
    if (!device.is_string() || !isDevicePath(device.get<std::string>()) ||
        !isValidUtf8(device.get<std::string>())) {
      return errorf("manifest: device %s is not a path below /dev/",
                    {device.dump()});
    }
    devices.push_back(device.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.hex();
}

Result<std::string> sha256OfFile(const std::filesystem::path& path) {
  // The empty target means that nothing is written, so the mode and the flush setting have no
  // effect here.
  auto digest = hashAndCopy(path, {}, 0, Flush::kNo);
  if (!digest) return fail(digest.error().error);
  return *digest;
}

Result<Manifest> parseManifest(std::string_view text) {
  if (nestedDeeperThan(text)) {
    return fail("manifest is nested too deeply");
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail("manifest is not a JSON object");
  }
  Manifest manifest;
  manifest.text = std::string(text);
  for (const auto& [key, field] : {std::pair{"name", &manifest.name},
                                   std::pair{"version", &manifest.version}}) {
    if (const auto found = json.find(key); found != json.end()) {
      if (!found->is_string()) {
        return fail(errorf("manifest: %s is not a string", {key}));
      }
      *field = found->get<std::string>();
    }
  }
  // A build for several systems names the program of each under
  // "binaries"; "binary" is the program of every other system.
  const std::string system(platform::systemName());
  const auto binaries = json.find("binaries");
  const auto binary = json.find("binary");
  if (binaries != json.end() && !binaries->is_object()) {
    return fail("manifest: binaries is not an object");
  }
  if (binaries != json.end() && binaries->contains(system)) {
    if (!(*binaries)[system].is_string()) {
      return fail(
          errorf("manifest: the binary for %s is not a string", {system}));
    }
    manifest.binary = (*binaries)[system].get<std::string>();
  } else if (binary != json.end() && binary->is_string()) {
    manifest.binary = binary->get<std::string>();
  } else if (binaries != json.end()) {
    return fail(errorf("manifest names no binary for %s", {system}));
  } else {
    return fail("manifest names no binary");
  }
  const auto files = json.find("files");
  if (files == json.end() || !files->is_object()) {
    return fail("manifest lists no files");
  }
  for (const auto& [name, digest] : files->items()) {
    if (auto checked = checkRelativePath(name); !checked) {
      return fail(errorf("manifest: %s", {checked.error().message()}));
    }
    const std::string first = name.substr(0, name.find('/'));
    if (first == kManifestName || first == kSignatureName ||
        first == kConfigName || first == kLogsName) {
      return fail(errorf("manifest: file name %s is reserved", {name}));
    }
    if (!digest.is_string() ||
        !isHexDigest(lowerCase(digest.get<std::string>()))) {
      return fail(
          errorf("manifest: the checksum of %s is not a SHA-256 "
                 "hex digest",
                 {name}));
    }
    manifest.files[name] = lowerCase(digest.get<std::string>());
  }
  if (!manifest.files.contains(manifest.binary)) {
    return fail(errorf("manifest: binary %s is not among the files",
                       {manifest.binary}));
  }
  if (const auto config = json.find("config"); config != json.end()) {
    if (!config->is_object()) {
      return fail("manifest: the default configuration is not an object");
    }
    manifest.defaultConfig = config->dump();
  }
  if (auto refused = readLimits(json, manifest.limits)) return fail(*refused);
  if (auto refused = readDevices(json, manifest.devices)) return fail(*refused);
  return manifest;
}

Status checkBuildIdentity(const Manifest& manifest, std::string_view name,
                          std::string_view version, bool required) {
  // Only a manifest with neither name nor version passes as unidentified. One that gives just a
  // name is compared in full and fails against any non-empty version.
  if (manifest.name.empty() && manifest.version.empty() && !required) {
    return {};
  }
  if (manifest.name != name || manifest.version != version) {
    return fail(
        errorf("the manifest is of %s %s, not of %s %s",
               {manifest.name.empty() ? "(no name)" : manifest.name,
                manifest.version.empty() ? "(no version)" : manifest.version,
                name, version}));
  }
  return {};
}

Result<Manifest> loadManifest(const std::filesystem::path& directory) {
  auto text = readWholeFile(directory / kManifestName, kMaxManifestBytes);
  if (!text) return fail(text.error());
  return parseManifest(*text);
}

Status verifySignature(std::string_view text, std::string_view signature,
                       std::string_view publicKeyPem) {
  // The BIO reads from the caller's bytes without copying them, so publicKeyPem must stay alive
  // until the key has been read.
  const std::unique_ptr<BIO, decltype(&BIO_free)> pem(
      BIO_new_mem_buf(publicKeyPem.data(),
                      static_cast<int>(publicKeyPem.size())),
      &BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      pem ? PEM_read_bio_PUBKEY(pem.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return fail("the signing key is not an Ed25519 public key");
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself: no separate digest, one-shot verify.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr,
                                       key.get()) != 1) {
    return fail("the signature cannot be checked");
  }
  // Only 1 means that the signature matches. A mismatch gives 0 and other errors may give a
  // negative value, so a test for non-zero would accept some failures.
  if (EVP_DigestVerify(context.get(),
                       reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(),
                       reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
    return fail("the manifest's signature does not verify");
  }
  return {};
}

Result<Manifest> loadSignedManifest(const std::filesystem::path& directory,
                                    std::string_view publicKeyPem) {
  auto text = readWholeFile(directory / kManifestName, kMaxManifestBytes);
  if (!text) return fail(text.error());
  std::string signature;
  // Without a key no signature is looked for, and the manifest's signature stays empty, which
  // makes copyVerified write none.
  if (!publicKeyPem.empty()) {
    // An Ed25519 signature is 64 bytes; anything much larger is not one.
    auto read = readWholeFile(directory / kSignatureName, 1024);
    if (!read) return fail("the build is not signed");
    signature = std::move(*read);
    if (auto verified = verifySignature(*text, signature, publicKeyPem);
        !verified) {
      return fail(verified.error());
    }
  }
  // Parsing comes after verification and uses the buffer that was verified, not a second read of
  // the file, so a change on disk in between has no effect.
  auto manifest = parseManifest(*text);
  if (manifest) manifest->signature = std::move(signature);
  return manifest;
}

// The listed files go first and the manifest last, so a call that fails on a file has not written
// a manifest for an incomplete copy. Files copied before the failure stay in the target.
CopyStatus copyVerified(const std::filesystem::path& from,
                        const std::filesystem::path& to,
                        const Manifest& manifest, Flush flush) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) {
    return targetFault(errorf("creating %s: %s", {to.string(), ec.message()}));
  }
  for (const auto& [name, expected] : manifest.files) {
    const std::filesystem::path target = to / name;
    // Names may contain directories: "lib/a.so" needs lib created below the target first, while a
    // plain name needs nothing more.
    if (target.parent_path() != to) {
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) {
        return targetFault(errorf(
            "creating %s: %s", {target.parent_path().string(), ec.message()}));
      }
    }
    const mode_t mode = name == manifest.binary ? 0755 : 0644;
    auto digest = hashAndCopy(from / name, target, mode, flush);
    if (!digest) return std::unexpected(digest.error());
    // The digest was computed from the same bytes that were written, so the source is not read
    // twice. A mismatch counts as a source fault, because the write itself succeeded.
    if (*digest != expected) {
      return sourceFault(errorf("checksum mismatch for file %s", {name}));
    }
  }
  if (!manifest.signature.empty()) {
    if (auto written = writeFileDurably(to / kSignatureName, manifest.signature,
                                        0644, flush);
        !written) {
      return targetFault(written.error());
    }
  }
  if (auto written =
          writeFileDurably(to / kManifestName, manifest.text, 0644, flush);
      !written) {
    return targetFault(written.error());
  }
  if (flush == Flush::kYes) {
    if (auto synced = syncDirectory(to); !synced) {
      return targetFault(synced.error());
    }
  }
  return {};
}

// Goes by the manifest's list: a listed file that is missing or unreadable fails through
// sha256OfFile, while files that are not listed are not looked at.
Status verifyTree(const std::filesystem::path& directory,
                  const Manifest& manifest) {
  for (const auto& [name, expected] : manifest.files) {
    auto digest = sha256OfFile(directory / name);
    if (!digest) return fail(digest.error());
    if (*digest != expected) {
      return fail(errorf("checksum mismatch for file %s", {name}));
    }
  }
  return {};
}

}  // namespace vorlo::service
