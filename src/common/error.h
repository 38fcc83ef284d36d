// Error values shared by every layer of the updater and the installer service.
//
// An Error carries the text that is shown to the user and, optionally, the
// error that caused it. Errors that stand for one fixed condition are made once
// and handed out as the same value; `sameAs` tells such a value apart from an
// error that merely has the same text. Operations return
// `Result<T>` (`std::expected<T, Error>`) or `Status` for no value.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorlo {

class Error {
 public:
  explicit Error(std::string message);
  // An error whose text is `message` and which keeps `cause` attached.
  Error(std::string message, const Error& cause);

  // The full text of the error, the cause's text included where the message
  // was formed from it.
  const std::string& message() const { return impl_->message; }
  // The error this one was built from, or nullptr.
  const Error* cause() const { return impl_->cause.get(); }
  // True when both are copies of the very same error value.
  bool sameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("text");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& error) {
  return std::unexpected<Error>(error);
}

}  // namespace vorlo
