/*
 * Finds an embedded web file by its exact name, scanning the assets and returning an uncopied
 * view.
 */
#include "worker/files/home_files.h"

namespace zanthera::workerfiles {

std::optional<std::string_view> HomeFile(std::string_view name) {
  for (const auto& f : HomeAssets()) {
    if (f.Name == name) return std::string_view(reinterpret_cast<const char*>(f.Bytes.data()), f.Bytes.size());
  }
  return std::nullopt;
}

}  // namespace zanthera::workerfiles
