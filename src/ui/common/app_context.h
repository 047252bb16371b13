#pragma once

#include "l10n/app_localizations.h"

#include <QObject>

class MinerManager;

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

    // The one miner manager of the run, shared by every page: made when a page first asks
    // for it and owned by this context, so it outlives the pages and goes with the root.
    MinerManager &minerManager();

Q_SIGNALS:
    void languageChanged();
    void themeChanged();

private:
    AppLocalizations _localizations;
    bool _darkMode = false;
    MinerManager *_minerManager = nullptr;
};
