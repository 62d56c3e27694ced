#pragma once
// The program's version string: the release numbers set in the top-level
// CMakeLists.txt, "+", and the build metadata, by default the first eight hex
// digits of the commit being built ("0.2.176+50697214"); see
// cmake/version_stamp.cmake for the fallbacks. Only the generated source
// that defines it changes between commits.

namespace zanthera {

extern const char kVersion[];

}  // namespace zanthera
