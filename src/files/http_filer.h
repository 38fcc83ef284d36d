// Files behind HTTP addresses, through libcurl: downloaded whole into memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/error.h"
#include "files/unifile.h"

namespace vorlo {

// What a download may take: a transfer that receives nothing for `stall`
// (while connecting, waiting for the reply or reading its body) ends, and so
// does one whose body, unpacked, grows beyond `maxBody` bytes; the body is
// never held beyond that size. A transfer still going after `total` (when
// not zero) ends as well, however steadily bytes trickle in. `clock` tells
// the time, so tests need not wait for a stall.
struct httpLimits {
  std::chrono::seconds stall{60};
  std::chrono::seconds total{0};
  std::size_t maxBody = std::size_t{256} << 20;
  // A reply whose status is not 2xx is an error ("HTTP status 404") instead
  // of content.
  bool successOnly = false;
  std::reference_wrapper<Clock> clock = systemClock();
};

// Downloads `input.fileName` whole with one GET and gives it as a
// bufferCloser. Any status's body becomes the content unless
// `limits.successOnly`. Errors: "downloading file, error: ..." when no
// response came, a limit of `limits` ended the transfer or the status was
// refused, "reading from HTTP body, error: ..." when the body could not be
// read to its end.
[[nodiscard]] Result<std::unique_ptr<uniFile>> httpFiler(
    const uniFilerInput& input, const httpLimits& limits = {});

}  // namespace vorlo
