/*
 * Converts text between UTF-8 and UTF-16 with the Win32 calls and turns Windows error codes into
 * UTF-8 messages. Each conversion calls the system twice, first without a buffer to learn the
 * length and then to fill a string of that size.
 */
#include <windows.h>

#include <string>

#include "platform/utf16.h"

namespace vorlo::platform {

std::wstring wideFromUtf8(std::string_view text) {
  // The system call reports a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  // Without MB_ERR_INVALID_CHARS a byte that is not UTF-8 becomes U+FFFD.
  const int size = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

std::string utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  // The length was passed explicitly, so `size` counts no terminator: one UTF-16 unit for "é"
  // gives 2 bytes.
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      narrow.data(), size, nullptr, nullptr);
  return narrow;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer through this argument,
  // hence the cast; LocalFree must release it.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return "Windows error " + std::to_string(code);
  }
  std::wstring text(buffer, length);
  LocalFree(buffer);
  // Spaces and full stops go too: "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                           text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return utf8FromWide(text);
}

}  // namespace vorlo::platform
