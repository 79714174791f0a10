/*
 * Reads version numbers and checks a JSON update description before any of it is used.
 * parseUpdateFeed goes from size to syntax to single fields and stops at the first problem with a
 * sentence for the user; Version supplies the parsing and the ordering by which two releases can
 * be compared. Fields it does not know are ignored.
 */
#include "maintenance/UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QStringList>

namespace lv::ui {

std::optional<Version> Version::parse(const QString& text) {
  // One to four parts of up to nine digits: the largest, 999999999, fits a 32-bit unsigned, so
  // toUInt cannot overflow. "v1.2.3" gives 1, 2, 3, while "1..2" is refused.
  static const QRegularExpression pattern(QStringLiteral("^v?(\\d{1,9})(\\.\\d{1,9}){0,3}$"));
  if (!pattern.match(text).hasMatch()) return std::nullopt;
  Version version;
  const QString digits = text.startsWith(u'v') ? text.mid(1) : text;
  for (const QString& part : digits.split(u'.')) version.parts.push_back(part.toUInt());
  return version;
}

// Writes the numbers, not the original text: "v1.02" comes back as "1.2".
QString Version::toString() const {
  QStringList text;
  for (unsigned part : parts) text << QString::number(part);
  return text.join(u'.');
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  const std::size_t count = std::max(parts.size(), other.parts.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Parts that are absent count as 0, so 1.2 equals 1.2.0. Parts compare as numbers, so 1.10 is
    // later than 1.9.
    const unsigned mine = i < parts.size() ? parts[i] : 0;
    const unsigned theirs = i < other.parts.size() ? other.parts[i] : 0;
    if (mine != theirs) return mine <=> theirs;
  }
  return std::strong_ordering::equal;
}

std::optional<UpdateInfo> parseUpdateFeed(const QByteArray& json, QString* error) {
  // `error` may be null, and is left untouched on success.
  auto fail = [error](const QString& reason) -> std::optional<UpdateInfo> {
    if (error) *error = reason;
    return std::nullopt;
  };
  // Checked before parsing, so an oversized answer costs no parsing. The sentence spells out the
  // limit and must change with kLargestUpdateFeed.
  if (json.size() > kLargestUpdateFeed) {
    return fail(QStringLiteral("The update information is larger than 1 MiB and was not read."));
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    return fail(QStringLiteral("The update information is not valid JSON (%1 at byte %2).")
                    .arg(parseError.errorString())
                    .arg(parseError.offset));
  }
  if (!document.isObject()) {
    return fail(QStringLiteral("The update information is not a JSON object."));
  }
  const QJsonObject feed = document.object();
  const QJsonValue versionValue = feed.value(QStringLiteral("version"));
  if (!versionValue.isString()) {
    return fail(QStringLiteral("The update information gives no \"version\"."));
  }
  const std::optional<Version> version = Version::parse(versionValue.toString());
  if (!version) {
    return fail(
        QStringLiteral("The update information gives \"%1\", which is not a version number.")
            .arg(versionValue.toString().left(80)));
  }
  const QUrl downloadPage(feed.value(QStringLiteral("downloadPage")).toString(), QUrl::StrictMode);
  const QString scheme = downloadPage.scheme();
  if (!downloadPage.isValid() || downloadPage.host().isEmpty() ||
      (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
    return fail(QStringLiteral("The update information gives no web address to download from."));
  }
  const QJsonValue notes = feed.value(QStringLiteral("releaseNotes"));
  // Release notes may be absent and are then empty text, but an explicit JSON null is neither
  // absent nor text and is refused.
  if (!notes.isUndefined() && !notes.isString()) {
    return fail(QStringLiteral("The update information has release notes that are not text."));
  }
  return UpdateInfo{*version, downloadPage, notes.toString()};
}

}  // namespace lv::ui
