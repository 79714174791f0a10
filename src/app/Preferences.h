#pragma once

#include <QSettings>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The application's preferences in its settings file ($XDG_CONFIG_HOME/Lumivane/
// Lumivane.conf, keys in [General]). A value that is not of its key's type counts as absent: the
// default applies and one line says so. Writing a key leaves every other key of the file as it
// was. Main thread only.
class Preferences {
 public:
  static constexpr char kEnableCrashReporting[] = "enableCrashReporting";
  static constexpr char kWorkOutsideFaceTime[] = "WorkOutsideFaceTime";
  static constexpr char kPreferredDisplay[] = "PreferredDisplay";
  // The identity of the window shared last (see lv::platform::ShareableWindow); absent while a
  // display is.
  static constexpr char kPreferredWindow[] = "PreferredWindow";

  // $XDG_CONFIG_HOME (or ~/.config) followed by Lumivane/Lumivane.conf.
  static std::string defaultFilePath();

  explicit Preferences(const std::string& filePath = defaultFilePath());
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  const std::string& filePath() const { return path; }

  // The boolean stored under `key`, read from the file as it is now; none when absent or not a
  // boolean.
  std::optional<bool> boolForKey(const char* key);
  void setBoolForKey(const char* key, bool value);
  void setIntegerForKey(const char* key, int64_t value);
  // The text stored under `key`, read from the file as it is now; none when absent.
  std::optional<std::string> stringForKey(const char* key);
  void setStringForKey(const char* key, const std::string& value);
  void removeKey(const char* key);

  // Writes what was set and takes in what others changed in the file.
  void synchronize();

 private:
  void reportOnce(const std::string& line);
  void checkFileStatus();

  const std::string path;
  QSettings settings;
  std::set<std::string> reported;
};
