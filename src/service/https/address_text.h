// The text of an IP address given as its bytes, as certificates hold it:
// dotted decimal for IPv4, the shortest form (RFC 5952) for IPv6. The
// system's own formatter writes it, so that it reads as the system's
// resolver and tools write the same address.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace vorlo::service {

// The text of the 4 (IPv4) or 16 (IPv6) bytes `address`; nullopt for any
// other length.
std::optional<std::string> addressText(std::span<const unsigned char> address);

}  // namespace vorlo::service
