#include "Preferences.h"

#include <pwd.h>
#include <unistd.h>

#include <QString>
#include <QVariant>
#include <cstdlib>
#include <filesystem>

#include "platform/system/log.h"

namespace {

std::optional<bool> parseBool(const QVariant& value) {
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  const QString text = value.toString().trimmed().toLower();
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

// The value as the file has it: a list, which a comma makes of an unquoted value, joined again.
std::string textOf(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) {
    return value.toStringList().join(", ").toStdString();
  }
  return value.toString().toStdString();
}

// $HOME, or where the user database puts the user's home when HOME is unset or not absolute.
std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  const passwd* entry = getpwuid(getuid());
  if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return entry->pw_dir;
  return "/";
}

}  // namespace

// As the XDG base directories have it: a relative or empty XDG_CONFIG_HOME counts as unset, so
// that the preferences never land under the working folder.
std::string Preferences::defaultFilePath() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path base = configHome && configHome[0] == '/'
                                         ? std::filesystem::path(configHome)
                                         : homeFolder() / ".config";
  return (base / "Lumivane" / "Lumivane.conf").string();
}

Preferences::Preferences(const std::string& filePath)
    : path(filePath), settings(QString::fromStdString(filePath), QSettings::IniFormat) {
  checkFileStatus();
}

std::optional<bool> Preferences::boolForKey(const char* key) {
  settings.sync();  // others may have changed the file since
  checkFileStatus();
  const QVariant value = settings.value(key);
  if (!value.isValid()) return std::nullopt;
  const std::optional<bool> parsed = parseBool(value);
  if (!parsed) {
    reportOnce(std::string("Preferences: \"") + key + "\" in " + path + " is not a boolean (\"" +
               textOf(value) + "\"); its default applies");
  }
  return parsed;
}

void Preferences::setBoolForKey(const char* key, bool value) { settings.setValue(key, value); }

void Preferences::setIntegerForKey(const char* key, int64_t value) {
  settings.setValue(key, qlonglong(value));
}

std::optional<std::string> Preferences::stringForKey(const char* key) {
  settings.sync();
  checkFileStatus();
  const QVariant value = settings.value(key);
  if (!value.isValid()) return std::nullopt;
  return textOf(value);
}

void Preferences::setStringForKey(const char* key, const std::string& value) {
  settings.setValue(key, QString::fromStdString(value));
}

void Preferences::removeKey(const char* key) { settings.remove(key); }

void Preferences::synchronize() {
  settings.sync();
  checkFileStatus();
}

void Preferences::checkFileStatus() {
  switch (settings.status()) {
    case QSettings::NoError:
      return;
    case QSettings::FormatError:
      reportOnce("Preferences: " + path + " is not a valid settings file; defaults apply");
      return;
    case QSettings::AccessError:
      reportOnce("Preferences: cannot read or write " + path);
      return;
  }
}

void Preferences::reportOnce(const std::string& line) {
  if (reported.insert(line).second) lv::platform::logError(line);
}
