// Writes the fleet report page of a report document: render_page REPORT.json
// PAGE.html. The browser tests render their fixture with it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fleet/page/html_page.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: render_page REPORT.json PAGE.html\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string report{std::istreambuf_iterator<char>(in), {}};
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << vorlo::fleet::htmlPage(report);
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
