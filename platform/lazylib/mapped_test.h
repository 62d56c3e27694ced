#pragma once
// Whether this process has mapped a shared library, by a part of its file
// name ("/libldns.so").

#include <fstream>
#include <string>
#include <string_view>

namespace zanthera::lazylib {

inline bool LibraryMapped(std::string_view part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zanthera::lazylib
