// UTF-8 and UTF-16 conversions for the Windows parts of the platform layer.
// Windows only: every text that crosses a Windows call is UTF-16 there.
#pragma once

#include <string>
#include <string_view>

namespace vorlo::platform {

// `text` (UTF-8) in UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring wideFromUtf8(std::string_view text);
// `text` (UTF-16) in UTF-8; unpaired surrogates become U+FFFD.
std::string utf8FromWide(std::wstring_view text);
// The system's text for the error code `code` (GetLastError, WNet and
// other Windows codes), in UTF-8, without a line break at its end.
std::string windowsErrorText(unsigned long code);

}  // namespace vorlo::platform
