#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lv::ui {

// What the Debian package manager knows of an installed copy of Lumivane. The questions go to
// dpkg-query and a simulated apt-get run, which need no administrator rights; the removal itself
// is the administrator's (apt-get through pkexec).
namespace package_manager {

// The package that the package database names as the owner of `path`, also after the file was
// removed by hand; none where no package owns it or there is no package manager.
std::optional<std::string> owningPackage(const std::string& path);

// The files and folders that the package database lists for `package`, and those of them that
// are no longer there.
struct PackageFiles {
  size_t listed = 0;
  std::vector<std::string> missing;
};
PackageFiles filesOf(const std::string& package);

// The packages that `apt-get remove package` would remove: the package itself and every package
// that depends on it. False, with the package manager's message, when it cannot tell.
bool packagesRemovedWith(const std::string& package, std::vector<std::string>* removed,
                         std::string* errorDescription);

// Removes `package` with apt-get as the administrator. False with the package manager's message
// (or kAdministratorPasswordRequired) when nothing was removed.
bool removePackage(const std::string& package, std::string* errorDescription);

}  // namespace package_manager
}  // namespace lv::ui
