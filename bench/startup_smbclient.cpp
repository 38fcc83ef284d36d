// A program that links libsmbclient at build time and does nothing else: what
// start-up would cost if the updater linked the library instead of loading it
// when a share is opened.
#include <libsmbclient.h>

#include <cstdio>

int main(int argc, char**) {
  // Referencing a function keeps the library among the program's needs.
  if (argc > 99)
    std::printf("%p\n", reinterpret_cast<void*>(&smbc_new_context));
  return 0;
}
