// Filling of the program's fixed message forms.
//
// The forms are printf-like templates whose verbs (%s, %v, %d, %w) each take
// the next argument as text, unchanged; "%%" is a percent sign. Outside texts
// (error texts, file names, installer messages) are always passed as
// arguments, never as the form, so a percent sign in them is kept as it is.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlo {

// A form: a template that is a constant of the program. The constructor is
// consteval, so a text that arrives at run time cannot become a form.
class Form {
 public:
  template <std::size_t N>
  consteval Form(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// `form` with each verb replaced by the next of `args`. A verb without an
// argument is written as it stands; surplus arguments are dropped.
std::string fillForm(std::string_view form,
                     std::initializer_list<std::string_view> args);

// An error whose text is `form` filled with `args`.
Error errorf(Form form, std::initializer_list<std::string_view> args);

// An error whose text is `form` filled with `args` and the cause's text for
// the %w verb, keeping `cause` attached. `form` holds exactly one %w, after
// any other verbs.
Error wrapError(Form form, const Error& cause,
                std::initializer_list<std::string_view> args = {});

}  // namespace vorlo
