// On Windows the private folder's access list: full control for SYSTEM and
// the Administrators group, inherited below, and no other entry. Read from
// the list that is set, since Wine keeps a folder's rights only as mode
// bits (a real Windows machine shows them with icacls).
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>
#include <sddl.h>

#include <set>
#include <string>

#include "platform/private_folder_win32.h"
#include "platform/utf16.h"

namespace vorlo::platform {
namespace {

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string result = utf8FromWide(text);
  LocalFree(text);
  return result;
}

TEST(PrivateFolderRights, SystemAndAdministratorsAlone) {
  auto acl = privateFolderAcl();
  ASSERT_TRUE(acl) << acl.error().message();
  ASSERT_NE(acl->get(), nullptr);
  std::set<std::string> granted;
  for (DWORD i = 0; i < acl->get()->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl->get(), i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_EQ(allowed->Header.AceFlags,
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    granted.insert(sidText(const_cast<DWORD*>(&allowed->SidStart)));
  }
  // SYSTEM and BUILTIN\Administrators.
  EXPECT_EQ(granted, (std::set<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

}  // namespace
}  // namespace vorlo::platform
