#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class AppContext;
class MainScaffold;

// The application's root and only window. It lives for the whole run and holds what the
// window as a whole depends on: theme, interface language, the page shown, the version texts.
// Its start-up (saved language, "Application started.", the version check) runs when it is
// first shown.
class Bexa final : public QWidget
{
    Q_OBJECT

public:
    static inline const QString appVersion = QStringLiteral(BEXA_VERSION);

    // `settingsFile`: an INI file holding the interface language; empty for the user's own
    // preferences store.
    explicit Bexa(const QString &settingsFile = {}, QWidget *parent = nullptr);
    ~Bexa() override;

    int currentPageIndex() const;
    bool isDarkMode() const;
    // The requested interface language as stored (may be one the catalogue lacks).
    QString requestedLanguage() const;
    // The language the window is shown in: one of the five supported codes.
    QString languageCode() const;
    QString latestVersion() const;
    AppContext &context();
    MainScaffold &scaffold();

Q_SIGNALS:
    // A finished start-up load of the saved language (whether or not one was stored).
    void savedLanguageLoaded();
    // A finished version check, with or without a dialog.
    void updateCheckFinished();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    class BexaState;
    std::unique_ptr<BexaState> _state;
};
