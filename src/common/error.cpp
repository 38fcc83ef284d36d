/*
 * Builds the immutable state that copies of an Error share, and whose address sameAs() compares; a
 * cause is copied into it.
 */
#include "common/error.h"

#include <utility>

namespace vorlo {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : impl_(std::make_shared<const Impl>(
          Impl{std::move(message), std::make_shared<const Error>(cause)})) {}

}  // namespace vorlo
