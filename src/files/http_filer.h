// Files behind HTTP addresses, through libcurl: downloaded whole into memory.
#pragma once

#include <memory>

#include "common/error.h"
#include "files/unifile.h"

namespace vorlo {

// Downloads `input.fileName` whole with one GET and gives it as a
// bufferCloser. Any status's body becomes the content. Errors: "downloading
// file, error: ..." when no response came, "reading from HTTP body, error:
// ..." when the body could not be read to its end.
[[nodiscard]] Result<std::unique_ptr<uniFile>> httpFiler(
    const uniFilerInput& input);

}  // namespace vorlo
