// The reader of update list files.
//
// An update list is one YAML document: a mapping from host names (and "All")
// to lists of items, each item a mapping with the texts "name" and "version".
// A list may serve a whole fleet, so the reader walks the document as a
// stream of parser events and keeps only what a run needs: the list of one
// host and the list of "All". Everything else is checked as it passes (the
// shapes of every entry, keys repeated in any mapping, aliases) and dropped,
// so memory stays small however many hosts the file holds. Only anchored
// nodes are kept whole, because a later alias may need them.
//
// Every key and value is read as the text written (1.10 stays "1.10", true
// stays "true"); null and empty values give the empty text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "files/unifile.h"
#include "update/required_apps.h"

namespace vorlo {

// What a host needs from an update list: its own entry and the entry "All",
// each absent when the document has no such key.
struct HostLists {
  std::optional<requiredApps> host;
  std::optional<requiredApps> all;
};

// The error "no updates": the list has neither this host nor "All". One value
// for the whole program.
const Error& noUpdates();

// Reads the first YAML document of `file` to its end. Keeps the list under
// the key equal to `host` (exact, case-sensitive) and the list under "All";
// with no host only the document is checked. A file with no document fails
// with "EOF"; any other flaw of the document, with "yaml: line L, column C:
// <problem>", or with the file's own error when reading it fails.
[[nodiscard]] Result<HostLists> readHostLists(
    uniFile& file, std::optional<std::string_view> host);

// The list for `host` in `file`: its own entry, else "All", else
// noUpdates(). A document that cannot be read fails with the reader's error
// first; then a host name that could not be had fails with its error.
[[nodiscard]] Result<requiredApps> pickHostList(
    uniFile& file, const Result<std::string>& host);

}  // namespace vorlo
