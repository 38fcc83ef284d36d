// The program's entry point, kept in the platform layer.
//
// entry_posix.cpp (main) and entry_win32.cpp (wmain) make the command line
// UTF-8 texts and ready the standard streams, then call programMain, which
// the program itself defines. Standard output and standard error carry the
// program's bytes unchanged: LF line ends on every system.
#pragma once

#include <string>
#include <vector>

namespace vorlo {

// The program, given its arguments (the program name first) in UTF-8.
// Returns the exit status.
int programMain(const std::vector<std::string>& args);

}  // namespace vorlo
