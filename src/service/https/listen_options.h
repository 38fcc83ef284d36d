// The options of the sockets the interface listens on: one service alone
// listens on its port. On POSIX that is SO_REUSEADDR (a restarted service
// binds at once despite connections of the last one in TIME_WAIT) and not
// httplib's SO_REUSEPORT, with which a second process of the same user binds
// the same port and takes a share of the connections. On Windows it is
// SO_EXCLUSIVEADDRUSE alone, which keeps every other socket off the port;
// httplib's default adds SO_REUSEADDR before it, which Wine then refuses
// to combine.
#pragma once

#include <cstdint>
#include <string>

namespace vorlo::service {

// Sets the options of the listening socket `socket` before it is bound.
void setListenOptions(std::uintptr_t socket);

// True when binding `address` port `port` failed because another socket
// holds the port, not because the address is missing here. Asked right
// after the failure: on POSIX `bindErrno` (errno then) tells; on Windows,
// where the library's error is gone by then, a bind of the same address
// and port with the same options is tried once more.
bool portTaken(int bindErrno, const std::string& address, int port);

}  // namespace vorlo::service
