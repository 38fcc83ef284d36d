/*
 * Cleans and joins paths as text, without asking the filesystem, and derives a new version's logs
 * directory from the old working directory. Cleaning first splits off a drive or share, then
 * resolves the remaining elements on a stack and puts them together again. Joining ends in that
 * cleaning, and the logs path is built by joining, so results have one kind of separator and no
 * leftover "." elements apart from a lone current directory.
 */
#include "update/paths.h"

#include <vector>

#include "common/format.h"

namespace vorlo {
namespace {

bool isSeparator(char c, char separator) {
  return c == separator || (separator == '\\' && c == '/');
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the drive ("C:") or share ("\\host\share") that begins `path`;
// 0 when there is none or the separator is not a backslash.
std::size_t volumeLength(std::string_view path, char separator) {
  if (separator != '\\') return 0;
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
  // Exactly two separators must lead: a third one makes the path an ordinary rooted one.
  const bool unc = path.size() > 2 && isSeparator(path[0], separator) &&
                   isSeparator(path[1], separator) &&
                   !isSeparator(path[2], separator);
  if (!unc) return 0;
  std::size_t i = 2;
  while (i < path.size() && !isSeparator(path[i], separator)) ++i;  // host
  // A host without a share name is no volume. For "\\srv\share\pos" the host ends at index 5 and
  // the share at 11, so 11 is returned.
  if (i + 1 >= path.size() || isSeparator(path[i + 1], separator)) return 0;
  ++i;
  while (i < path.size() && !isSeparator(path[i], separator)) ++i;  // share
  return i;
}

bool isVolumeOnly(std::string_view path, char separator) {
  // Without the first test an empty path would count as a volume, since both lengths are 0.
  return !path.empty() && volumeLength(path, separator) == path.size();
}

}  // namespace

std::string cleanPath(std::string_view path, char separator) {
  const std::size_t volumeLen = volumeLength(path, separator);
  std::string out;
  for (char c : path.substr(0, volumeLen)) {
    out.push_back(isSeparator(c, separator) ? separator : c);
  }
  const std::string_view rest = path.substr(volumeLen);
  // "C:pos" has a drive but no root, so its leading ".." elements are kept, while "C:\..\pos"
  // loses them.
  const bool rooted = !rest.empty() && isSeparator(rest.front(), separator);

  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end], separator)) ++end;
    const std::string_view element = rest.substr(start, end - start);
    if (element.empty() || element == ".") {
      // nothing to keep
    } else if (element == "..") {
      // A kept ".." must not be removed by the next one. For "..\a\..\..\b" the second ".."
      // removes "a" and the third is added, giving "..\..\b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
    } else {
      elements.push_back(element);
    }
    start = end + 1;
  }

  if (rooted) out.push_back(separator);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(elements[i]);
  }
  if (!rooted && elements.empty() && volumeLen <= 2) {
    // Nothing left after an optional drive: its current directory. A share
    // ("\\host\share") stands for itself.
    out.push_back('.');
  }
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts,
                     char separator) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // The test matters at the root: "\" joined to "v1.4.0" and "logs" with a second backslash
    // would begin like a share, with "v1.4.0" as its host.
    if (!joined.empty() && !isSeparator(joined.back(), separator)) {
      joined.push_back(separator);
    }
    joined.append(part);
  }
  // cleanPath would turn the empty text into ".".
  if (joined.empty()) return joined;
  return cleanPath(joined, separator);
}

Result<std::string> newServiceLogsPath(std::string_view workingDir,
                                       std::string_view versionText,
                                       char separator) {
  std::size_t lastSepIndex = std::string_view::npos;
  for (std::size_t i = 0; i < workingDir.size(); ++i) {
    if (isSeparator(workingDir[i], separator)) lastSepIndex = i;
  }
  if (lastSepIndex == std::string_view::npos) {
    return std::unexpected(errorf(
        "the working directory \"%s\" has no parent directory", {workingDir}));
  }
  std::string_view parent = workingDir.substr(0, lastSepIndex);
  // joinPath skips empty parts, so for "/v1.3.0" an empty parent would give the relative
  // "v1.4.0/logs". Taking the separator along gives "/v1.4.0/logs".
  if (parent.empty() || isVolumeOnly(parent, separator)) {
    parent = workingDir.substr(0, lastSepIndex + 1);
  }
  return joinPath({parent, versionText, "logs"}, separator);
}

}  // namespace vorlo
