// Removing a folder tree on Windows without following a link: a reparse
// point (a junction, a symbolic link to a folder or a file) is removed as
// itself, never entered. The tree is walked with a list of folders rather
// than by recursion, so its depth does not matter.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/utf16.h"
#include "service/store/tree_removal.h"

namespace vorlo::service {

namespace fs = std::filesystem;

namespace {

Error removalError(std::string_view action, const fs::path& path, DWORD code) {
  return Error(std::string(action) + " " + platform::pathToUtf8(path) + ": " +
               platform::windowsErrorText(code));
}

bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Removes the entry `path` that is not a folder to enter (a file, or a
// reparse point of any kind) with the attributes `attributes`.
Status removeEntry(const fs::path& path, DWORD attributes) {
  const std::wstring wide = path.wstring();
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wide.c_str(),
                         attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  // A link to a folder is a folder entry itself: removed as a folder, which
  // removes the link and leaves its target alone.
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? ::RemoveDirectoryW(wide.c_str())
                           : ::DeleteFileW(wide.c_str());
  if (!removed && !missing(::GetLastError())) {
    return fail(removalError("removing", path, ::GetLastError()));
  }
  return {};
}

// Removes what `folder` holds that is not a folder to enter, and returns
// the folders in it that are.
Result<std::vector<fs::path>> clearFiles(const fs::path& folder) {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = (folder / L"*").wstring();
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (missing(code) || code == ERROR_NO_MORE_FILES) {
      return std::vector<fs::path>{};
    }
    return fail(removalError("reading", folder, code));
  }
  std::vector<fs::path> folders;
  Status outcome;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const fs::path entry = folder / name;
    const DWORD attributes = found.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      folders.push_back(entry);
    } else if (auto gone = removeEntry(entry, attributes); !gone && outcome) {
      outcome = std::move(gone);
    }
  } while (::FindNextFileW(search, &found));
  const DWORD code = ::GetLastError();
  ::FindClose(search);
  if (code != ERROR_NO_MORE_FILES) {
    return fail(removalError("reading", folder, code));
  }
  if (!outcome) return fail(outcome.error());
  return folders;
}

}  // namespace

Status removeTreeNoFollow(const fs::path& path) {
  if (path.empty() || !path.has_filename()) {
    return fail(Error("cannot remove \"" + platform::pathToUtf8(path) + "\""));
  }
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (missing(code)) return {};
    return fail(removalError("removing", path, code));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return removeEntry(path, attributes);
  }
  // Folders are emptied on the way down and removed on the way back up.
  struct Level {
    fs::path folder;
    std::vector<fs::path> below;
  };
  std::vector<Level> levels;
  auto first = clearFiles(path);
  if (!first) return fail(first.error());
  levels.push_back(Level{path, std::move(*first)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.below.empty()) {
      const fs::path next = std::move(level.below.back());
      level.below.pop_back();
      auto inner = clearFiles(next);
      if (!inner) return fail(inner.error());
      levels.push_back(Level{next, std::move(*inner)});
      continue;
    }
    const fs::path done = level.folder;
    levels.pop_back();
    if (auto gone = removeEntry(done, FILE_ATTRIBUTE_DIRECTORY); !gone) {
      return gone;
    }
  }
  return {};
}

}  // namespace vorlo::service
