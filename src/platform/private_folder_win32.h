// The access list of a private folder on Windows, apart from the folder so
// that a test reads what is set: Wine keeps a folder's rights only as mode
// bits and reads back a list of its own. Windows only.
#pragma once

#include <windows.h>

#include "common/error.h"

namespace vorlo::platform {

// Owns an access list that LocalFree releases.
class LocalAcl {
 public:
  explicit LocalAcl(PACL acl) : acl_(acl) {}
  ~LocalAcl() {
    if (acl_ != nullptr) LocalFree(acl_);
  }
  LocalAcl(LocalAcl&& other) noexcept : acl_(other.acl_) {
    other.acl_ = nullptr;
  }
  LocalAcl& operator=(LocalAcl&&) = delete;
  LocalAcl(const LocalAcl&) = delete;
  LocalAcl& operator=(const LocalAcl&) = delete;
  PACL get() const { return acl_; }

 private:
  PACL acl_;
};

// Full control for SYSTEM and the Administrators group, inherited by
// folders and files below; nothing else.
[[nodiscard]] Result<LocalAcl> privateFolderAcl();

}  // namespace vorlo::platform
