#include "ui/common/app_context.h"

#include "miner/miner_manager.h"
#include "miner/update_history_recorder.h"

AppContext::AppContext(QObject *parent)
    : QObject(parent)
{
}

void AppContext::setLanguage(const QString &languageCode)
{
    const QString resolved = AppLocalizations::resolve(languageCode);
    if (resolved == _localizations.languageCode())
        return;
    _localizations = AppLocalizations(resolved);
    Q_EMIT languageChanged();
}

void AppContext::setDarkMode(bool dark)
{
    if (dark == _darkMode)
        return;
    _darkMode = dark;
    Q_EMIT themeChanged();
}

MinerManager &AppContext::minerManager()
{
    if (!_minerManager) {
        _minerManager = new MinerManager(this);
        // Its bulk updates go to the update history in the data folder, as they happen.
        new UpdateHistoryRecorder(*_minerManager, QStringLiteral("window"), UpdateHistory(), _minerManager);
    }
    return *_minerManager;
}
