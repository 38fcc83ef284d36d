#include "service/https/address_text.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vorlo::service {
namespace {

TEST(AddressTextTest, FormsOfTheAddresses) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{127, 0, 0, 1}, "127.0.0.1"},
      {{10, 200, 3, 255}, "10.200.3.255"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
       "2001:db8::10"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d,
        0x5e},
       "fe80::21a:2bff:fe3c:4d5e"},
      {{}, std::nullopt},
      {{1, 2, 3}, std::nullopt},
      {std::vector<unsigned char>(17, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(addressText(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace vorlo::service
