#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <compare>
#include <optional>
#include <vector>

namespace lv::ui {

// A release number: one to four dot-separated whole numbers ("0.10.0"; a leading "v" is allowed),
// compared part by part as numbers, a missing part counting as 0.
class Version {
 public:
  static std::optional<Version> parse(const QString& text);

  QString toString() const;
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  std::vector<unsigned> parts;
};

// What the update feed tells: a JSON object
//   {"version": "0.2.0", "downloadPage": "https://...", "releaseNotes": "..."}
struct UpdateInfo {
  Version version;
  QUrl downloadPage;
  QString releaseNotes;
};

// The largest feed read; a larger one is refused unread.
inline constexpr qint64 kLargestUpdateFeed = 1 << 20;

// The feed in `json`, or nothing with a sentence for the user in `error`.
std::optional<UpdateInfo> parseUpdateFeed(const QByteArray& json, QString* error);

}  // namespace lv::ui
