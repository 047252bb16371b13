#pragma once

#include "l10n/app_localizations.h"

#include <QObject>

// What the root hands down to every page: the interface texts of the current language and
// the theme. Pages read it when they build and redraw on its signals.
class AppContext final : public QObject {
    Q_OBJECT

public:
    explicit AppContext(QObject *parent = nullptr);

    const AppLocalizations &localizations() const { return _localizations; }
    // Switches the interface texts; the language is resolved against the supported five.
    void setLanguage(const QString &languageCode);

    bool isDarkMode() const { return _darkMode; }
    void setDarkMode(bool dark);

Q_SIGNALS:
    void languageChanged();
    void themeChanged();

private:
    AppLocalizations _localizations;
    bool _darkMode = false;
};
