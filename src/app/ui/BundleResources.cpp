/*
 * Looks a file name up in the build tree's data folder, the folder beside the executable's prefix
 * and the install folder, in that order, and returns the first regular file.
 */
#include "ui/BundleResources.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace lv::ui {

std::string bundleResourcePath(std::string_view fileName) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  const fs::path buildTree = LUMIVANE_BUILD_DIR;

  std::vector<fs::path> folders;
  // With /b as build tree, /b/bin/app gives "bin/app", inside; /usr/bin/app gives a path starting
  // with "..", outside.
  const bool inBuildTree = !error &&
                           executable.lexically_relative(buildTree).native().rfind("..", 0) != 0 &&
                           !executable.lexically_relative(buildTree).empty();
  if (inBuildTree) folders.push_back(LUMIVANE_BUILD_DATADIR);
  if (!error) folders.push_back(executable.parent_path().parent_path() / "share" / "lumivane");
  folders.push_back(LUMIVANE_INSTALL_DATADIR);

  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / fileName;
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  return {};
}

}  // namespace lv::ui
