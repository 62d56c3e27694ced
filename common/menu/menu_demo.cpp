// Runs one menu and writes its outcome to a file, for tests that drive it
// from a real terminal.
//
//   clientmenu_demo <result-file> <rows>
//
// The rows are "item 1", "item 2", ...; the second one has a submenu. The
// result file gets "<row> <ok> interactive=<0|1>\n".

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/menu/menu.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: clientmenu_demo <result-file> <rows>\n");
    return 2;
  }
  int rows = std::atoi(argv[2]);
  std::vector<zanthera::clientmenu::Entry> entries;
  for (int i = 0; i < rows; ++i) entries.push_back({"item " + std::to_string(i + 1), i == 1});
  bool interactive = zanthera::clientmenu::Interactive();
  auto [row, ok] = zanthera::clientmenu::Select("Demo menu", "pick one", entries);
  std::FILE* f = std::fopen(argv[1], "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%d %s interactive=%d\n", row, ok ? "true" : "false", interactive ? 1 : 0);
  std::fclose(f);
  return 0;
}
