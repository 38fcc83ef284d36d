// Openers of the target kinds other than the local disk, used by newUniFiler,
// and their parts. Internal to the files folder and its tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "files/unifile.h"

namespace vorlo {

// The open mode of `input`: read-write, plus create-if-missing when
// `input.create` is set, plus `input.addFlag`.
int openMode(const uniFilerInput& input);

// The parts of a share path "[smb:]\\host\share\path\in\share".
struct sambaPath {
  std::string host;
  std::string share;
  std::string fsPath;  // backslash-separated, relative to the share
};

// Takes a share path apart: trims every leading 's', 'm', 'b' and ':', drops
// the next two characters and splits the rest at backslashes. Fails with
// "getting Samba data, error: parsing a file path, error, this is not a share
// path" when fewer than three parts come out.
Result<sambaPath> sambaData(std::string_view fileName);

// The libsmbclient address of `fsPath` on the share: "smb://host/share/"
// followed by the path with slashes for backslashes. Every byte that the
// library's address parser could take for something else is
// percent-encoded, so host, share and path always stay what they are.
std::string sambaUrl(const std::string& host, const std::string& share,
                     const std::string& fsPath);

class sambaSession;

// A mounted share and the function that releases it: unmount, log off and
// close the connection, ignoring their errors (`shareClose`, which always
// reports success). The share stays usable until shareClose runs.
struct sambaConnection {
  std::shared_ptr<sambaSession> session;
  std::function<Status()> shareClose;
};

// Connects to `host` on port 445, logs in by NTLM with `userName` and
// `password` and mounts `share`, on a connection of its own. Fails with
// "Samba server connection, error: ..."; a failure leaves nothing open.
Result<sambaConnection> sambaConnect(const std::string& host,
                                     const std::string& share,
                                     const std::string& userName,
                                     const std::string& password);

// A file opened on a share, with the `shareClose` of its connection.
struct sambaOpened {
  std::unique_ptr<uniFile> file;
  std::function<Status()> shareClose;
};

// Opens `input.fileName`, a share path, on its own SMB connection with the
// open mode of `input` and permission 0644. Errors: those of sambaData and
// sambaConnect, and "opening a file on Samba share, error: ..." when the file
// cannot be opened (the connection is released first).
Result<sambaOpened> sambaFiler(const uniFilerInput& input);

// Downloads `input.fileName` whole with one GET and gives it as a
// bufferCloser. Any status's body becomes the content. Errors: "downloading
// file, error: ..." when no response came, "reading from HTTP body, error:
// ..." when the body could not be read to its end.
Result<std::unique_ptr<uniFile>> httpFiler(const uniFilerInput& input);

}  // namespace vorlo
