/*
 * Asks dpkg-query and a simulated apt-get about packages by parsing their line-based output, and
 * removes a package with the real apt-get as administrator. The questions run with the user's
 * rights through runProgram. Package names are returned without their architecture, so results of
 * different questions can be compared directly.
 */
#include "maintenance/PackageManager.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "maintenance/AdministratorProcess.h"
#include "maintenance/ProgramRun.h"

namespace lv::ui::package_manager {

namespace {

// Run with the administrator's rights: never looked up on the user's PATH.
constexpr const char* kAptGet = "/usr/bin/apt-get";

// The newline that ends the output adds no empty last line, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// "lumivane:amd64" and "lumivane" name the same package.
std::string withoutArchitecture(const std::string& package) {
  return package.substr(0, package.find(':'));
}

}  // namespace

std::optional<std::string> owningPackage(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const ProgramResult result = runProgram("dpkg-query", {"--search", path});
  if (!result.succeeded()) return std::nullopt;
  // "package[, package...]: path", and lines about diversions.
  for (const std::string& line : linesOf(result.output)) {
    // In "lumivane:amd64, other: /usr/bin/x" the first colon followed by a blank ends the owners,
    // so the architecture's colon does not split it. Diversion lines have the same shape and would
    // otherwise pass for an owner.
    const size_t separator = line.find(": ");
    if (separator == std::string::npos || line.rfind("diversion ", 0) == 0) continue;
    // dpkg-query treats its argument as a pattern, so only a line for exactly this path counts.
    if (line.substr(separator + 2) != path) continue;
    const std::string owners = line.substr(0, separator);
    // Where several packages share the path, the first one listed is taken.
    return withoutArchitecture(owners.substr(0, owners.find(", ")));
  }
  return std::nullopt;
}

PackageFiles filesOf(const std::string& package) {
  PackageFiles files;
  const ProgramResult result = runProgram("dpkg-query", {"--listfiles", package});
  // A failed query looks like a package with nothing listed and nothing missing.
  if (!result.succeeded()) return files;
  for (const std::string& line : linesOf(result.output)) {
    // Lines that do not start with a slash are remarks rather than paths, and "/." is the root
    // folder itself.
    if (line.empty() || line[0] != '/' || line == "/.") continue;
    ++files.listed;
    std::error_code error;
    // The link itself is examined, so a dangling link still counts as present. A path that cannot
    // be examined for another reason is not reported as missing.
    if (std::filesystem::symlink_status(line, error).type() ==
        std::filesystem::file_type::not_found) {
      files.missing.push_back(line);
    }
  }
  return files;
}

// `errorDescription` must not be null here, and `removed` keeps its old content on failure.
bool packagesRemovedWith(const std::string& package, std::vector<std::string>* removed,
                         std::string* errorDescription) {
  const ProgramResult result = runProgram("apt-get", {"--simulate", "remove", package});
  if (!result.succeeded()) {
    if (!result.started) {
      *errorDescription = "apt-get could not be started: " + result.startError;
    } else {
      *errorDescription = result.errors.empty() ? "apt-get could not plan the removal of " + package
                                                : result.errors;
    }
    return false;
  }
  // "Remv package [version]" for each package that would go.
  removed->clear();
  for (const std::string& line : linesOf(result.output)) {
    if (line.rfind("Remv ", 0) != 0) continue;
    // "Remv lumivane [1.0]" loses its first five characters, and the next word is the name.
    std::istringstream words(line.substr(5));
    std::string name;
    words >> name;
    removed->push_back(withoutArchitecture(name));
  }
  return true;
}

bool removePackage(const std::string& package, std::string* errorDescription) {
  std::string output;
  // --yes is needed because the program runs with empty input and could not be answered. Nothing
  // is asked about dependent packages, so consult packagesRemovedWith first.
  return runProcessAsAdministrator(kAptGet, {"remove", "--yes", package}, &output,
                                   errorDescription);
}

}  // namespace lv::ui::package_manager
