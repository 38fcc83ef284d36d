#include "service/service_options.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "platform/platform.h"
#include "service/run/integration_ids.h"
#include "service/service_defaults.h"

namespace vorlo::service {
namespace {

// The usage text, with the lines that differ by system from `defaults`.
std::string usage(const ServiceDefaults& defaults) {
  return std::string(
             "Usage: installer-service --cert FILE --key FILE [options]\n"
             "\n"
             "Serves the installer interface at https://ADDR:PORT/api/v1/ and "
             "owns\n"
             "the integrations installed below the root directory.\n"
             "\n"
             "Options:\n"
             "  --cert FILE            PEM certificate of the server "
             "(required)\n"
             "  --key FILE             PEM private key of the server "
             "(required)\n") +
         defaults.rootUsage +
         "  --listen ADDR          address to listen on; repeatable\n"
         "                         (default 127.0.0.1 and ::1)\n"
         "  --port N               port (default 7777; 0 picks a free one)\n" +
         defaults.graceUsage +
         "  --max-body-bytes N     largest request body accepted (default "
         "4194304)\n" +
         defaults.allowGroupUsage +
         "  --workers N            worker threads per address (default 64)\n"
         "  --request-deadline-ms N  time for a request's headers and body\n"
         "                         (default 10000)\n"
         "  --max-connections-per-peer N  connections one user may hold\n"
         "                         (default 16)\n"
         "  --refusal-summary-ms N  connections closed for the same peer and\n"
         "                         cause are logged once and then counted in\n"
         "                         one line per this period (default 60000)\n"
         "  --restart-delay-ms N   first delay before an integration that "
         "ended\n"
         "                         on its own is started again; it doubles up "
         "to\n"
         "                         60 times this (default 1000)\n"
         "  --log-max-bytes N      rotate an integration's logs/output.log at\n"
         "                         this size (default 10485760)\n"
         "  --log-keep N           rotated output logs kept (default 3)\n"
         "  --integration-ids FIRST-LAST  user and group ids the integrations\n"
         "                         run as, one each, when the service runs as\n"
         "                         root (default 60100-60999)\n"
         "  --pids-max N           tasks an integration may have unless its "
         "build\n"
         "                         asks for another number (default 512)\n"
         "  --pids-max-bound N     the most tasks a build may ask for "
         "(default\n"
         "                         4096)\n"
         "  --memory-max BYTES     memory an integration may use unless its "
         "build\n"
         "                         asks for another amount (default "
         "536870912)\n"
         "  --memory-max-bound BYTES  the most memory a build may ask for\n"
         "                         (default 2147483648)\n"
         "  --cpu-weight N         an integration's CPU weight, 1-10000, "
         "unless "
         "its\n"
         "                         build asks for another (default 100, as "
         "the\n"
         "                         service's own)\n"
         "  --cpu-weight-bound N   the highest CPU weight a build may ask for\n"
         "                         (default 100)\n"
         "  --lock-wait-ms N       wait for another installer service that "
         "serves\n"
         "                         the root to end before giving up (default\n"
         "                         --grace-ms + 10000)\n"
         "  --ready-file FILE      write the bound port to FILE once "
         "listening\n" +
         defaults.launcherUsage +
         "  --version              print the version and exit\n"
         "  --help                 print this text and exit\n";
}

// A decimal number from `minimum` to `maximum`; nullopt when `text` is not
// one.
std::optional<long long> number(std::string_view text, long long minimum,
                                long long maximum) {
  long long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The empty test comes first because front() needs a character. The minus test also turns away
  // "-0", which would otherwise read as 0 and pass a minimum of 0. The end must be the end of the
  // text, since from_chars stops quietly at the first character that is no digit: "1e3" reads as 1
  // and stops at the e. Numbers too large for long long arrive as an error.
  if (text.empty() || text.front() == '-' || error != std::errc{} ||
      end != text.data() + text.size() || value < minimum || value > maximum) {
    return std::nullopt;
  }
  return value;
}

// Applies the value of one option; false when the value is not valid.
using Setter = std::function<bool(ServiceOptions&, std::string_view)>;

// A setter of a path or text option.
template <typename Field>
Setter text(Field field) {
  return [field](ServiceOptions& options, std::string_view value) {
    field(options) = std::string(value);
    return true;
  };
}

// A setter of a path option: the command line is UTF-8 on every system.
template <typename Field>
Setter pathText(Field field) {
  return [field](ServiceOptions& options, std::string_view value) {
    field(options) = platform::pathFromUtf8(value);
    return true;
  };
}

// A setter of a number option from `minimum` to `maximum`.
Setter count(long long minimum, long long maximum,
             const std::function<void(ServiceOptions&, long long)>& apply) {
  // Captures by copy, because the setter stays in the table long after the arguments of count are
  // gone. When the number is refused `apply` is not called, so the field keeps what it had.
  return [=](ServiceOptions& options, std::string_view value) {
    const auto read = number(value, minimum, maximum);
    if (read) apply(options, *read);
    return read.has_value();
  };
}

const std::map<std::string_view, Setter>& setters() {
  using std::chrono::milliseconds;
  using Options = ServiceOptions;
  static const std::map<std::string_view, Setter> all = {
      {"--cert",
       pathText([](Options & o) -> auto& { return o.server.certFile; })},
      {"--key",
       pathText([](Options & o) -> auto& { return o.server.keyFile; })},
      {"--root", pathText([](Options & o) -> auto& { return o.service.root; })},
      {"--store",
       pathText([](Options & o) -> auto& { return o.service.store; })},
      {"--allow-group",
       text([](Options & o) -> auto& { return o.allowGroup; })},
      {"--ready-file", text([](Options & o) -> auto& { return o.readyFile; })},
      {"--listen",
       [](Options& o, std::string_view value) {
         o.server.addresses.emplace_back(value);
         return true;
       }},
      {"--port", count(0, 65535,
                       [](Options& o, long long n) {
                         o.server.port = static_cast<int>(n);
                       })},
      {"--grace-ms", count(0, 3600000,
                           [](Options& o, long long n) {
                             o.service.grace = milliseconds(n);
                           })},
      {"--max-body-bytes", count(1, 1LL << 32,
                                 [](Options& o, long long n) {
                                   o.server.maxBodyBytes =
                                       static_cast<std::size_t>(n);
                                 })},
      {"--workers", count(1, 1024,
                          [](Options& o, long long n) {
                            o.server.workers = static_cast<std::size_t>(n);
                          })},
      {"--request-deadline-ms", count(1, 3600000,
                                      [](Options& o, long long n) {
                                        o.server.guard.requestDeadline =
                                            milliseconds(n);
                                      })},
      {"--max-connections-per-peer", count(1, 100000,
                                           [](Options& o, long long n) {
                                             o.server.guard.maxPerPeer =
                                                 static_cast<std::size_t>(n);
                                           })},
      {"--refusal-summary-ms", count(1, 86400000,
                                     [](Options& o, long long n) {
                                       o.server.guard.summaryPeriod =
                                           milliseconds(n);
                                     })},
      {"--restart-delay-ms", count(1, 3600000,
                                   [](Options& o, long long n) {
                                     o.service.restart.first = milliseconds(n);
                                     o.service.restart.longest =
                                         milliseconds(n * 60);
                                   })},
      {"--log-max-bytes", count(1, 1LL << 40,
                                [](Options& o, long long n) {
                                  o.service.output.maxBytes =
                                      static_cast<std::size_t>(n);
                                })},
      {"--log-keep", count(0, 100,
                           [](Options& o, long long n) {
                             o.service.output.keep = static_cast<int>(n);
                           })},
      {"--integration-ids",
       [](Options& o, std::string_view value) {
         const auto range = parseIdRange(value);
         if (range) o.service.integrationIds = *range;
         return range.has_value();
       }},
      {"--pids-max", count(1, 1LL << 32,
                           [](Options& o, long long n) {
                             o.service.limits.defaults.pidsMax =
                                 static_cast<std::uint64_t>(n);
                           })},
      {"--pids-max-bound", count(1, 1LL << 32,
                                 [](Options& o, long long n) {
                                   o.service.limits.most.pidsMax =
                                       static_cast<std::uint64_t>(n);
                                 })},
      {"--memory-max", count(1LL << 20, 1LL << 50,
                             [](Options& o, long long n) {
                               o.service.limits.defaults.memoryMax =
                                   static_cast<std::uint64_t>(n);
                             })},
      {"--memory-max-bound", count(1LL << 20, 1LL << 50,
                                   [](Options& o, long long n) {
                                     o.service.limits.most.memoryMax =
                                         static_cast<std::uint64_t>(n);
                                   })},
      {"--cpu-weight", count(1, 10000,
                             [](Options& o, long long n) {
                               o.service.limits.defaults.cpuWeight =
                                   static_cast<std::uint64_t>(n);
                             })},
      {"--cpu-weight-bound", count(1, 10000,
                                   [](Options& o, long long n) {
                                     o.service.limits.most.cpuWeight =
                                         static_cast<std::uint64_t>(n);
                                   })},
      {"--lock-wait-ms",
       count(0, 3600000,
             [](Options& o, long long n) { o.lockWait = milliseconds(n); })},
      {"--notify-fd",
       count(3, static_cast<long long>(serviceDefaults().largestNotifyHandle),
             [](Options& o, long long n) {
               o.notifyHandle = static_cast<std::uintptr_t>(n);
             })},
  };
  if (!serviceDefaults().stopEvent) return all;
  static const std::map<std::string_view, Setter> withEvent = [] {
    auto more = all;
    more.emplace(
        "--stop-event",
        count(1, static_cast<long long>(serviceDefaults().largestNotifyHandle),
              [](Options& o, long long n) {
                o.stopEvent = static_cast<std::uintptr_t>(n);
              }));
    return more;
  }();
  return withEvent;
}

OptionsExit usageError(const std::string& problem) {
  return OptionsExit{
      2, "installer-service: " + problem + "\n\n" + usage(serviceDefaults())};
}

}  // namespace

std::chrono::milliseconds lockWaitFor(const ServiceOptions& options) {
  // Worked out when asked, not while reading, so --grace-ms counts wherever it stands on the
  // command line: a grace of 5000 gives 15000. A given wait of 0 is still a given wait and does
  // not fall back to this sum.
  return options.lockWait.value_or(options.service.grace +
                                   std::chrono::milliseconds(10000));
}

std::expected<ServiceOptions, OptionsExit> readOptions(
    std::span<const char* const> args, std::string_view version) {
  ServiceOptions options;
  options.service.root = serviceDefaults().root;
  options.service.store = serviceDefaults().store;
  bool listenGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    if (option == "--help" || option == "-h") {
      return std::unexpected(OptionsExit{0, usage(serviceDefaults())});
    }
    if (option == "--version") {
      return std::unexpected(
          OptionsExit{0, "installer-service " + std::string(version) + "\n"});
    }
    const auto setter = setters().find(option);
    if (setter == setters().end() || i + 1 >= args.size()) {
      return std::unexpected(
          usageError(std::string(option) + " needs a value or is unknown"));
    }
    const std::string_view value = args[++i];
    // The first --listen replaces the default addresses.
    if (option == "--listen" && !listenGiven) {
      options.server.addresses.clear();
      listenGiven = true;
    }
    if (!setter->second(options, value)) {
      return std::unexpected(usageError("bad option " + std::string(option) +
                                        " " + std::string(value)));
    }
  }
  const auto& limits = options.service.limits;
  if (limits.defaults.pidsMax > limits.most.pidsMax ||
      limits.defaults.memoryMax > limits.most.memoryMax ||
      limits.defaults.cpuWeight > limits.most.cpuWeight) {
    return std::unexpected(
        usageError("a default limit is above its bound (--pids-max, "
                   "--memory-max, --cpu-weight)"));
  }
  if (options.server.certFile.empty() || options.server.keyFile.empty()) {
    return std::unexpected(usageError("--cert and --key are required"));
  }
  return options;
}

}  // namespace vorlo::service
