// Loading libsmbclient. The shares themselves are tested against a real
// Samba server (files/samba_filer_test.cpp).
#include "platform/smbclient_api.h"

#include <gtest/gtest.h>

namespace vorlo::platform {
namespace {

TEST(SmbClientLibrary, MissingLibraryIsALoadError) {
  auto api = loadSmbClientApi("libvorlo-no-such-library.so.0");
  ASSERT_FALSE(api);
  EXPECT_TRUE(api.error().message().starts_with(
      "loading libvorlo-no-such-library.so.0: "))
      << api.error().message();
}

}  // namespace
}  // namespace vorlo::platform
