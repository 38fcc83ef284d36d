// The one JSON writer of the project: the string writer of the installer
// interface (requests, the installer service's replies, rewritten
// configurations) and the member writer the interface's records and the
// fleet report's document are written with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo {

// `text` as a JSON string literal, quotes included. <, >, &, U+2028 and
// U+2029 are written as \u escapes, control characters as short or \u
// escapes, and invalid UTF-8 as U+FFFD.
std::string quoteJsonString(std::string_view text);
// Appends quoteJsonString(text) to `out`.
void appendJsonString(std::string& out, std::string_view text);

// Writes JSON into a string in document order: open('{'), key(...) then a
// value, ..., close('}'). Commas are placed by the writer. The string must
// outlive the writer; it may be taken and replaced between two values (a
// document written in pieces).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(&out) {}

  // Starts the member `name`; its value comes next.
  JsonWriter& key(std::string_view name);
  void text(std::string_view value);
  void number(std::uint64_t value);
  void integer(std::int64_t value);
  void boolean(bool value);
  // `value` written as it stands: a JSON value made elsewhere.
  void raw(std::string_view value);
  // An array of strings.
  void texts(const std::vector<std::string>& values);
  void open(char bracket);   // '{' or '['
  void close(char bracket);  // '}' or ']'

  // Members that are left out when empty.
  void textIfSet(std::string_view name, std::string_view value);
  void textsIfSet(std::string_view name,
                  const std::vector<std::string>& values);

 private:
  // A comma before every value or key that is not the first of its object
  // or array, and none right after a key.
  void comma();

  std::string* out_;
  bool fresh_ = true;
};

}  // namespace vorlo
