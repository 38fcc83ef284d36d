// The writer of the example update list: the installed integrations of this
// host in the layout of an update list, ready to be edited.
//
// The layout is fixed byte for byte (four spaces before "- name: ", six
// before "version: ", LF line ends, no folding), which no YAML emitter
// produces, so the few lines are written here by hand. Each text is written
// so that a YAML reader gives back exactly that text: bare where that is
// safe, in double quotes where a bare word would read as something else (a
// number, a boolean, null) or needs escapes, in single quotes where YAML's
// syntax does not allow it bare.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "runlog/logger.h"
#include "wire/records.h"

namespace vorlo {

// `text` as a YAML scalar that reads back as `text`. Fails when `text` is not
// valid UTF-8, which YAML cannot carry.
[[nodiscard]] Result<std::string> yamlScalar(std::string_view text);

// The example document for `host`: one line "<host>:" and two lines per
// integration, or the one line "<host>: []" when there are none.
[[nodiscard]] Result<std::string> exampleDocument(std::string_view host,
                                                  const Integrations& apps);

// "update_<host>.yaml". Slashes and backslashes of the host name become
// underscores, so the file always lies in the current directory.
std::string exampleFileNameFor(std::string_view host);

// Writes the example document of `apps` for `host` into
// exampleFileNameFor(host) in the current directory, replacing an existing
// file whole. Failures become detail entries of `log`.
void writeExampleFile(const Integrations& apps, logger& log,
                      std::string_view host);

}  // namespace vorlo
