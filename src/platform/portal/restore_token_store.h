#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the screen-cast portal's restore token is kept between launches, so that the system's
// chooser shows once and not at every launch. A token is good for one session: the portal gives
// a new one with every start, which replaces the old.

namespace lv::platform::portal {

class RestoreTokenStore {
 public:
  // $XDG_STATE_HOME/Lumivane/ScreenCastRestoreToken (default ~/.local/state/Lumivane/...).
  static std::filesystem::path defaultPath();

  explicit RestoreTokenStore(std::filesystem::path path = defaultPath());

  // The stored token; none when there is none or the file does not hold one.
  std::optional<std::string> load() const;
  // Replaces the stored token (the file private to the user); false, with a log line, when it
  // cannot be written.
  bool save(const std::string& token) const;
  void remove() const;

  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

}  // namespace lv::platform::portal
