#pragma once

#include <QString>
#include <QStringList>

// The interface texts of the application's own pages and dialogs in the five supported
// languages. An instance is bound to one language; lookups never fall back to another.
class AppLocalizations final {
public:
    // Language codes in the order the application offers them; the first is the fallback.
    static const QStringList &supportedLanguages();
    // True when the canonical form of the language code is one of the five; any country
    // code the caller passed along plays no part.
    static bool isSupported(const QString &languageCode);
    // Replaces a deprecated language subtag by its preferred value ("iw" → "he").
    static QString canonicalLanguageCode(const QString &languageCode);
    // Matches a requested language against the supported ones; English when none matches.
    static QString resolve(const QString &languageCode);

    explicit AppLocalizations(QString languageCode = QStringLiteral("en"));

    const QString &languageCode() const { return _languageCode; }
    bool isRightToLeft() const { return canonicalLanguageCode(_languageCode) == u"fa"; }

    // The text of `key` in this language; throws std::out_of_range for an unknown key.
    QString text(const QString &key) const;

    QString appTitle() const { return text(QStringLiteral("appTitle")); }
    QString ipRangeFirstAddress() const { return text(QStringLiteral("ipRangeFirstAddress")); }
    QString ipRangeLastAddress() const { return text(QStringLiteral("ipRangeLastAddress")); }
    QString home() const { return text(QStringLiteral("home")); }
    QString networkSettings() const { return text(QStringLiteral("networkSettings")); }
    QString pingTool() const { return text(QStringLiteral("pingTool")); }
    QString eventLog() const { return text(QStringLiteral("eventLog")); }
    QString checkForUpdates() const { return text(QStringLiteral("checkForUpdates")); }
    QString changeLanguage() const { return text(QStringLiteral("changeLanguage")); }
    QString selectLanguage() const { return text(QStringLiteral("selectLanguage")); }
    QString updateAvailable() const { return text(QStringLiteral("updateAvailable")); }
    QString newVersionAvailable(const QString &version) const;
    QString download() const { return text(QStringLiteral("download")); }
    QString cancel() const { return text(QStringLiteral("cancel")); }
    QString noUpdateAvailable() const { return text(QStringLiteral("noUpdateAvailable")); }
    QString usingLatestVersion() const { return text(QStringLiteral("usingLatestVersion")); }
    QString ok() const { return text(QStringLiteral("ok")); }
    QString minerPassword() const { return text(QStringLiteral("minerPassword")); }
    QString selectFirmwareVersion() const { return text(QStringLiteral("selectFirmwareVersion")); }
    QString keepSettings() const { return text(QStringLiteral("keepSettings")); }
    QString selfRefreshInterval() const { return text(QStringLiteral("selfRefreshInterval")); }
    QString maxParallelUpdates() const { return text(QStringLiteral("maxParallelUpdates")); }
    QString settingsSaved() const { return text(QStringLiteral("settingsSaved")); }
    QString settingsSavedMessage() const { return text(QStringLiteral("settingsSavedMessage")); }
    QString availableVersionButton() const { return text(QStringLiteral("availableVersionButton")); }
    QString buildName() const { return text(QStringLiteral("buildName")); }
    QString hostName() const { return text(QStringLiteral("hostName")); }
    QString ipAddress() const { return text(QStringLiteral("ipAddress")); }
    QString minerModel() const { return text(QStringLiteral("minerModel")); }
    QString platForm() const { return text(QStringLiteral("platForm")); }
    QString installationType() const { return text(QStringLiteral("installationType")); }
    QString scanNetwork() const { return text(QStringLiteral("scanNetwork")); }
    QString updateSelectedMiners() const { return text(QStringLiteral("updateSelectedMiners")); }
    QString selectAll() const { return text(QStringLiteral("selectAll")); }

    // Keys of one language table in table order (for tests and tools).
    static QStringList keys(const QString &languageCode);

private:
    QString _languageCode;
};
