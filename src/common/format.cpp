/*
 * Expands message forms in one pass from left to right, used for plain texts and errors alike.
 * Inserted text goes straight to the output and isn't scanned again, so a percent sign in an
 * argument stays as it is.
 */
#include "common/format.h"

#include <span>

namespace vorlo {
namespace {

// Fills %s, %v and %d from `args` in order and %w with `wrapped`.
std::string fill(std::string_view form, std::span<const std::string_view> args,
                 std::string_view wrapped) {
  std::string out;
  out.reserve(form.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    // A percent sign at the very end has no verb after it and is copied.
    if (c != '%' || i + 1 == form.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = form[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
    } else if (verb == 'w') {
      out.append(wrapped);
      ++i;
    } else if (verb == 's' || verb == 'v' || verb == 'd') {
      if (next < args.size()) {
        out.append(args[next++]);
      } else {
        out.append(form.substr(i, 2));
      }
      ++i;
    } else {
      // Writes just the percent sign; the next round copies the character after it, so "%x" stays
      // "%x".
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string fillForm(std::string_view form,
                     std::initializer_list<std::string_view> args) {
  // Giving "%w" as the wrapped text leaves that verb as it stands.
  return fill(form, std::span(args.begin(), args.size()), "%w");
}

Error errorf(Form form, std::initializer_list<std::string_view> args) {
  return Error(fillForm(form.text(), args));
}

Error wrapError(Form form, const Error& cause,
                std::initializer_list<std::string_view> args) {
  return Error(
      fill(form.text(), std::span(args.begin(), args.size()), cause.message()),
      cause);
}

}  // namespace vorlo
