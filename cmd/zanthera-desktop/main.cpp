// zanthera-desktop: the desktop shell. Everything lives in apps/desktop.
#include <string>
#include <vector>

#include "apps/desktop/shell.h"

int main(int argc, char** argv) { return zanthera::desktop::DesktopMain(std::vector<std::string>(argv, argv + argc)); }
