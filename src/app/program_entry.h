// The steps every program of this project takes before its own work: a
// console that goes away (`... | head`) must not end it, its options are
// read, and -v prints the program's version banner and ends it.
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/identity.h"
#include "platform/platform.h"

namespace vorlo {

// Runs the steps for the program `name` on `args` (its name first).
// `parse(program, arguments, err)` reads the options into a
// std::expected<Options, int> whose error is the exit status of an option
// error or of help; Options has a switch `v`. Returns the options to run
// with, or the exit status to end with (0 after the banner of `banner`).
template <typename Parse>
auto enterProgram(std::string_view name, std::span<const std::string> args,
                  std::ostream& out, std::ostream& err, Parse parse,
                  const std::function<std::string()>& banner)
    -> decltype(parse(std::string_view(), args, err)) {
  platform::ignoreBrokenPipe();
  const std::string program = args.empty() ? std::string(name) : args[0];
  auto options = parse(program, args.empty() ? args : args.subspan(1), err);
  if (!options) return options;
  GetDefaultConfig(name, 0);
  if (options->v) {
    out << banner() << "\n";
    out.flush();
    return std::unexpected(0);
  }
  return options;
}

}  // namespace vorlo
