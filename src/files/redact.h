// Hiding of passwords in the texts the updater shows and writes.
//
// Redaction knows what it hides: it is told the addresses a run uses (the
// update list and the log file, as they were given) and hides their passwords
// wherever they occur in a text, rather than guessing where an address ends
// inside a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/unifile.h"

namespace vorlo {

// The passwords `address` carries, each in the forms a text could show it:
// as written and percent-decoded. The user part of an address lies after its
// scheme and slashes (or a share path's leading backslashes) and before the
// first '/', '?' or '#' (a share path: the first backslash); it ends at an '@',
// and its password is what follows its first ':'. Readers of addresses differ
// on which '@' ends it, so both the first and the last one count; so does
// libcurl's own reading of an HTTP address. Empty when there is none.
std::vector<std::string> addressPasswords(std::string_view address);

class Redactor {
 public:
  // Hides the passwords of `address`; for a share path also
  // `loginPassword`, the password its share is opened with.
  void hideAddress(std::string_view address,
                   std::string_view loginPassword = {});
  // Hides `secret`; an empty text hides nothing.
  void hide(std::string_view secret);

  // `text` with every occurrence of every secret hidden. Each run of hidden
  // bytes becomes "xxxxx", or five of another character that no secret
  // holds when one holds an 'x', so that the result never contains a secret
  // ("http://ann:secret@srv/a" gives "http://ann:xxxxx@srv/a").
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

// `text` with the passwords of `input`'s file name hidden (and, for a share
// path, its login password).
std::string redactFor(const uniFilerInput& input, std::string_view text);

// `error` with its whole text passed through redactFor; the very same error
// when there was nothing to hide.
Error redactError(const uniFilerInput& input, const Error& error);

}  // namespace vorlo
