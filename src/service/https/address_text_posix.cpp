#include <arpa/inet.h>

#include "service/https/address_text.h"

namespace vorlo::service {

std::optional<std::string> addressText(std::span<const unsigned char> address) {
  const int family = address.size() == 4    ? AF_INET
                     : address.size() == 16 ? AF_INET6
                                            : 0;
  if (family == 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address.data(), text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace vorlo::service
