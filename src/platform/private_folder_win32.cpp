// The folder's access list is replaced, not added to, and marked protected
// so that the rights of %ProgramData% (where users may create folders) do
// not flow in.
#include "platform/private_folder_win32.h"

// After windows.h.
#include <aclapi.h>

#include <system_error>

#include "platform/platform.h"
#include "platform/private_folder.h"
#include "platform/utf16.h"

namespace vorlo::platform {

Result<LocalAcl> privateFolderAcl() {
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  DWORD administratorsSize = sizeof administrators;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                          &administratorsSize)) {
    return fail(windowsErrorText(GetLastError()));
  }
  EXPLICIT_ACCESS_W entries[2]{};
  PSID sids[2] = {system, administrators};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<wchar_t*>(sids[i]);
  }
  PACL acl = nullptr;
  if (const DWORD made = SetEntriesInAclW(2, entries, nullptr, &acl);
      made != ERROR_SUCCESS) {
    return fail(windowsErrorText(made));
  }
  return LocalAcl(acl);
}

Status makePrivateFolder(const std::filesystem::path& folder) {
  const std::string context =
      "making the private folder " + pathToUtf8(folder) + ": ";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return fail(context +
                windowsErrorText(static_cast<unsigned long>(error.value())));
  }
  auto acl = privateFolderAcl();
  if (!acl) return fail(context + acl.error().message());
  std::wstring path = folder.wstring();
  const DWORD set = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, acl->get(), nullptr);
  if (set != ERROR_SUCCESS) return fail(context + windowsErrorText(set));
  return {};
}

}  // namespace vorlo::platform
