#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class AppContext;
class EventLog;
class OutlinedField;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QStackedLayout;
class Settings;
class SettingsSavedDialog;
class ToggleSwitch;

// The settings page: the user settings in one form (the seven of the store, and below the
// first/last pair the scan's further targets and its exclusions). It shows a progress
// indicator until the settings are loaded, checks the entries when "Save Settings" is
// pressed, writes all values at once, records the outcome in the event log and confirms a successful
// save with a dialog. Each new page starts from the stored values; a change of language
// relabels the form and keeps what the user has typed.
class SettingsView final : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsView(AppContext &context, QWidget *parent = nullptr);
    ~SettingsView() override;

    bool isLoaded() const { return _settings != nullptr; }
    bool isSaving() const { return _isSaving; }

    // Where pages get their settings object; empty means Settings::getInstance. For tests
    // that need a store failing in ways no real one can be made to.
    using SettingsSource = std::function<QCoro::Task<std::shared_ptr<Settings>>()>;
    static void setSettingsSource(SettingsSource source);
    // Called with every confirmation dialog once it is shown, so tests can answer it.
    static void setDialogHook(std::function<void(SettingsSavedDialog &)> hook);

Q_SIGNALS:
    void settingsLoaded();
    // A press of Save has run its course (checks failed, or the writes completed).
    void saveFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct FormValues;

    QCoro::Task<> _loadSettings();
    void _buildForm();
    OutlinedField *_buildIpRangeField(
        const QString &name, const QString &initialText, const QString &label, const QString &icon);
    // "More ranges" and "Exclude": one scan target a line.
    OutlinedField *_buildTargetListField(const QString &name, const QString &initialText, const QString &icon);
    OutlinedField *_buildPasswordField(const QString &initialText, const QString &label);
    OutlinedField *_buildSoftwareChannelField(const QString &initialValue, const QString &label);
    OutlinedField *_buildKeepSettingsField(bool initialValue, const QString &label);
    OutlinedField *_buildSelfRefreshIntervalField(const QString &initialText, const QString &label);
    OutlinedField *_buildMaxParallelUpdatesField(const QString &initialText, const QString &label);
    // Connections to addresses on the network at once; empty keeps the scan path's default.
    OutlinedField *_buildMaxInFlightField(qint64 stored);
    QPushButton *_buildSaveButton(QWidget *form);
    QCoro::Task<> _save();
    std::optional<FormValues> _checkForm();
    void _showSettingsSavedDialog();

    void setSaving(bool saving);
    void showRangeNote();
    void retranslateTargetLists();
    static QString passwordUnreadNote();
    static QString passwordLockedNote();
    void retranslate();
    void applyLayoutDirection();
    void styleSaveButton();

    AppContext &_context;
    EventLog &_eventLog;
    std::shared_ptr<Settings> _settings;
    bool _isSaving = false;

    QStackedLayout *_stack = nullptr;
    QScrollArea *_scroll = nullptr;
    OutlinedField *_firstField = nullptr;
    OutlinedField *_lastField = nullptr;
    OutlinedField *_passwordField = nullptr;
    OutlinedField *_channelField = nullptr;
    OutlinedField *_keepField = nullptr;
    OutlinedField *_refreshField = nullptr;
    OutlinedField *_parallelField = nullptr;
    OutlinedField *_inFlightField = nullptr;
    QLineEdit *_first = nullptr;
    QLineEdit *_last = nullptr;
    // Scan targets beside the first/last pair, and the addresses left out of every scan.
    OutlinedField *_moreRangesField = nullptr;
    OutlinedField *_excludeField = nullptr;
    QPlainTextEdit *_moreRanges = nullptr;
    QPlainTextEdit *_exclude = nullptr;
    QLineEdit *_password = nullptr;
    QButtonGroup *_channel = nullptr;
    QRadioButton *_latest = nullptr;
    QRadioButton *_stable = nullptr;
    QString _storedChannel;
    ToggleSwitch *_keep = nullptr;
    QLabel *_keepTitle = nullptr;
    QLineEdit *_refresh = nullptr;
    QLineEdit *_parallel = nullptr;
    QLineEdit *_inFlight = nullptr;
    QPushButton *_saveButton = nullptr;
    QPointer<SettingsSavedDialog> _dialog;
    bool _passwordUnknown = false; // the credential store did not give out the stored password
};
