/*
 * Loads the stored settings into a form, checks the entries and writes them back. The page starts
 * on a busy indicator; _loadSettings() waits for the store, keeps it in _settings and has
 * _buildForm() create the fields. _save() takes its values from _checkForm(), which shows messages
 * under the fields and yields nothing if one was refused, then starts the writes, awaits them and
 * reports to the log, the dialog and saveFinished(). Both coroutines may outlive the page, so
 * after a wait they reach it through a QPointer. Language and palette changes are applied to the
 * existing form without rebuilding it.
 */
#include "ui/settings/settings_view.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "korvel/korvel_update_cache.h"
#include "miner/miner_scan_targets.h"
#include "net/neighbour_limit.h"
#include "settings/settings.h"
#include "ui/common/app_context.h"
#include "ui/common/material_icons.h"
#include "ui/settings/busy_indicator.h"
#include "ui/settings/firmware_cache_row.h"
#include "ui/settings/flow_layout.h"
#include "ui/settings/outlined_field.h"
#include "ui/settings/settings_form_checks.h"
#include "ui/settings/settings_saved_dialog.h"
#include "ui/settings/toggle_switch.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTextBlock>
#include <QVBoxLayout>

#include <functional>
#include <vector>

namespace
{

// One source for the whole process, shared by all pages and created on first use. While it is
// empty, _loadSettings() turns to Settings::getInstance().
SettingsView::SettingsSource &settingsSource()
{
    static SettingsView::SettingsSource source;
    return source;
}

std::function<void(SettingsSavedDialog &)> &dialogHook()
{
    static std::function<void(SettingsSavedDialog &)> hook;
    return hook;
}

// These are the spellings compared with the store and written to it; the capitalised button texts
// play no part in that.
const QString latestChannel = QStringLiteral("latest");
const QString stableChannel = QStringLiteral("stable");

QLineEdit *lineEdit(const QString &name, const QString &text)
{
    auto *edit = new QLineEdit(text);
    edit->setObjectName(name);
    edit->setFrame(false);
    edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The field draws the border; the editor stays transparent inside it.
    edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    return edit;
}

OutlinedField *outlined(const QString &name, const QString &icon, QWidget *content, const QString &label)
{
    auto *field = new OutlinedField(icon, content);
    // The editor keeps the plain name and the frame gets the suffix, so a search by object name
    // can tell them apart: "password" is the editor, "password_field" the field around it.
    field->setObjectName(name + QStringLiteral("_field"));
    field->setLabel(label);
    return field;
}

} // namespace

// What a successful check hands to the save, converted for the store.
struct SettingsView::FormValues {
    QHostAddress first;
    QHostAddress last;
    std::optional<QString> password; // none: the password is left as stored
    // Either of the two channel constants, or the stored value unchanged when it matches neither.
    QString channel;
    bool keepSettings = true;
    qint64 selfRefreshSeconds = 0;
    qint64 maxParallelUpdates = 2;
    qint64 maxInFlight = 0; // 0: the scan path's default
    // Both lists are kept as the text typed, not as parsed intervals, so they come back in the
    // form the user gave them.
    QString moreRanges;
    QString exclusions;
};

SettingsView::SettingsView(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , _context(context)
    , _eventLog(EventLog::instance())
{
    setObjectName(QStringLiteral("settingsView"));
    _stack = new QStackedLayout(this);

    auto *loading = new QWidget(this);
    loading->setObjectName(QStringLiteral("settingsLoading"));
    auto *centre = new QVBoxLayout(loading);
    centre->addWidget(new BusyIndicator(loading), 0, Qt::AlignCenter);
    _stack->addWidget(loading);

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("settingsScroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _stack->addWidget(_scroll);

    // The editors do not exist yet and are skipped here; _buildForm() calls this again once they
    // do.
    applyLayoutDirection();
    connect(&_context, &AppContext::languageChanged, this, &SettingsView::retranslate);

    // A QCoro task starts running at the call, so this stays last: the stack and the scroll area
    // must exist before _buildForm() can run. Dropping the returned task does not stop it.
    _loadSettings();
}

SettingsView::~SettingsView()
{
    // The dialog lives on the window, not on the page; it goes with the page that showed it.
    if (_dialog)
        _dialog->close();
}

// The source is read when a page starts loading, so it has to be set before the page is
// constructed; a page already loading is not affected.
void SettingsView::setSettingsSource(SettingsSource source)
{
    settingsSource() = std::move(source);
}

// Unlike the source, the hook is looked up each time the dialog is shown, so it may also be set
// while a page is open.
void SettingsView::setDialogHook(std::function<void(SettingsSavedDialog &)> hook)
{
    dialogHook() = std::move(hook);
}

QCoro::Task<> SettingsView::_loadSettings()
{
    // The page may be deleted while the coroutine waits. `self` turns null then, whereas `this`
    // would dangle, so after the wait no member is touched except through `self`.
    QPointer<SettingsView> self(this);
    // Taken before the wait because the log is a process-wide object: the reference stays valid
    // without the page, while reading _eventLog would need the page.
    EventLog &eventLog = _eventLog;
    std::shared_ptr<Settings> settings;
    try {
        // Two statements rather than a conditional inside co_await, which g++ 12 gets
        // wrong (it called the empty source).
        const SettingsSource &source = settingsSource();
        if (source)
            settings = co_await source();
        else
            settings = co_await Settings::getInstance();
    } catch (const BexaException &failure) {
        // The page stays on its progress indicator; the reason goes to the log.
        eventLog.error(QStringLiteral("Failed to load settings: ") + failure.toString());
        co_return;
    } catch (const std::exception &failure) {
        eventLog.error(QStringLiteral("Failed to load settings: ") + QString::fromUtf8(failure.what()));
        co_return;
    }
    // Logged before the page is tested, so the entry appears even when the page was closed during
    // the load.
    eventLog.info(QStringLiteral("Settings loaded."));
    if (!self)
        co_return;
    // No wait follows, so `self` needs no further test. The order matters: _buildForm() reads
    // _settings, and settingsLoaded() promises its listeners a finished form.
    self->_settings = std::move(settings);
    self->_buildForm();
    Q_EMIT self->settingsLoaded();
}

// Creates the fields from the stored values, puts them into the column in the order shown and
// swaps the busy indicator for the form. It needs _settings. The signals are connected last, after
// every editor that showRangeNote() reads has been created and filled.
void SettingsView::_buildForm()
{
    const AppLocalizations &texts = _context.localizations();
    const Settings &settings = *_settings;

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("settingsForm"));
    auto *outer = new QHBoxLayout(page);
    outer->setContentsMargins(16, 16, 16, 16);
    auto *form = new QWidget(page);
    form->setMaximumWidth(760);
    outer->addWidget(form);
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    _firstField = _buildIpRangeField(QStringLiteral("interval_first"), settings.scanIntervalFirst().toString(),
        texts.ipRangeFirstAddress(), QStringLiteral("first_page"));
    _lastField = _buildIpRangeField(QStringLiteral("interval_last"), settings.scanIntervalLast().toString(),
        texts.ipRangeLastAddress(), QStringLiteral("last_page"));
    // The builders return the field around the editor, so the editor is fetched back from it. The
    // cast gives null for another widget type, and showRangeNote() uses the result untested, so
    // the builders must keep these editor types.
    _first = qobject_cast<QLineEdit *>(_firstField->content());
    _last = qobject_cast<QLineEdit *>(_lastField->content());
    _moreRangesField = _buildTargetListField(
        QStringLiteral("more_ranges"), settings.scanMoreRanges(), QStringLiteral("playlist_add"));
    _excludeField
        = _buildTargetListField(QStringLiteral("exclude"), settings.scanExclusions(), QStringLiteral("block"));
    _moreRanges = qobject_cast<QPlainTextEdit *>(_moreRangesField->content());
    _exclude = qobject_cast<QPlainTextEdit *>(_excludeField->content());
    // The builder left the labels of the two lists empty; they are set by the same method that
    // serves a language change, which needs both fields and both editors to be assigned.
    retranslateTargetLists();
    // A password the credential store did not give out is not shown as the default: saving
    // it would overwrite the real one. The field starts empty and is written only if typed.
    _passwordUnknown = !settings.isMinerPasswordKnown();
    _passwordField = _buildPasswordField(settings.minerPassword(), texts.minerPassword());
    if (_passwordUnknown)
        _passwordField->setNote(Settings::isCredentialStoreLocked() ? passwordLockedNote() : passwordUnreadNote());
    _channelField = _buildSoftwareChannelField(settings.softwareChannel(), texts.selectFirmwareVersion());
    _keepField = _buildKeepSettingsField(settings.keepSettings(), texts.keepSettings());
    _refreshField = _buildSelfRefreshIntervalField(
        QString::number(settings.selfRefreshInterval().count()), texts.selfRefreshInterval());
    _parallelField
        = _buildMaxParallelUpdatesField(QString::number(settings.maxParallelUpdates()), texts.maxParallelUpdates());
    _inFlightField = _buildMaxInFlightField(settings.maxInFlight());

    for (OutlinedField *field : { _firstField, _lastField, _moreRangesField, _excludeField, _passwordField,
             _channelField, _keepField, _refreshField, _parallelField, _inFlightField })
        column->addWidget(field);
    column->addSpacing(8);
    column->addWidget(_buildSaveButton(form), 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(new FirmwareCacheRow(_context, KorvelUpdateCache::instance(), form));
    column->addStretch(1);

    _scroll->setWidget(page);
    _stack->setCurrentWidget(_scroll);
    // The earlier call in the constructor found no editors; this one sets their alignment and text
    // direction.
    applyLayoutDirection();

    connect(_first, &QLineEdit::textChanged, this, &SettingsView::showRangeNote);
    connect(_last, &QLineEdit::textChanged, this, &SettingsView::showRangeNote);
    connect(_moreRanges, &QPlainTextEdit::textChanged, this, &SettingsView::showRangeNote);
    connect(_exclude, &QPlainTextEdit::textChanged, this, &SettingsView::showRangeNote);
    // The stored values were filled in before the connections were made, so their note has to be
    // asked for once by hand.
    showRangeNote();
}

// The text does not come from the localizations, so retranslate() has no need to set this note
// again.
QString SettingsView::passwordUnreadNote()
{
    return QStringLiteral("The stored password could not be read. Leave this empty to keep it.");
}

QString SettingsView::passwordLockedNote()
{
    return QStringLiteral(
        "The credential store is locked: the stored password could not be read. Unlock it and open this page again, "
        "or leave this empty to keep it.");
}

void SettingsView::showRangeNote()
{
    // Only for two complete addresses; a range that is refused shows its message instead.
    // The count is that of the whole scan: the pair, the further targets and the exclusions
    // (lines still refused count for nothing).
    const std::optional<QHostAddress> first = Settings::parseAddress(_first->text());
    const std::optional<QHostAddress> last = Settings::parseAddress(_last->text());
    std::optional<QString> note;
    if (first && last && first->protocol() == QAbstractSocket::IPv4Protocol
        && last->protocol() == QAbstractSocket::IPv4Protocol)
        note = SettingsFormChecks::scanSizeNote(*first, *last,
            ScanTargets::parseLines(_moreRanges->toPlainText()).targets,
            ScanTargets::parseLines(_exclude->toPlainText()).targets);
    // An empty text removes the note, so an old one does not linger once an address becomes
    // incomplete.
    _lastField->setNote(note.value_or(QString()));
}

// Builds one of the two multi-line lists. The label is left empty, and there is no placeholder
// yet: retranslateTargetLists() supplies both.
OutlinedField *SettingsView::_buildTargetListField(const QString &name, const QString &initialText, const QString &icon)
{
    auto *edit = new QPlainTextEdit;
    edit->setObjectName(name);
    edit->setPlainText(initialText);
    edit->setFrameShape(QFrame::NoFrame);
    edit->setTabChangesFocus(true); // Tab moves on through the form, as in every other field
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; }"));
    // Four lines in view; longer lists scroll.
    const int line = edit->fontMetrics().lineSpacing();
    // The document margin counts at the top and at the bottom: with a line spacing of 16 and a
    // margin of 4 the height is 64 + 8 + 4 = 76 pixels.
    edit->setFixedHeight(4 * line + 2 * int(edit->document()->documentMargin()) + 4);
    return outlined(name, icon, edit, QString());
}

void SettingsView::retranslateTargetLists()
{
    const AppLocalizations &texts = _context.localizations();
    _moreRangesField->setLabel(texts.text(QStringLiteral("moreRanges")));
    _excludeField->setLabel(texts.text(QStringLiteral("excludeRanges")));
    _moreRanges->setPlaceholderText(texts.text(QStringLiteral("moreRangesHint")));
    _exclude->setPlaceholderText(texts.text(QStringLiteral("excludeRangesHint")));
}

OutlinedField *SettingsView::_buildIpRangeField(
    const QString &name, const QString &initialText, const QString &label, const QString &icon)
{
    QLineEdit *edit = lineEdit(name, initialText);
    // Numbers are preferred rather than demanded, because an address also needs its dots.
    edit->setInputMethodHints(Qt::ImhPreferNumbers);
    return outlined(name, icon, edit, label);
}

OutlinedField *SettingsView::_buildPasswordField(const QString &initialText, const QString &label)
{
    _password = lineEdit(QStringLiteral("password"), initialText);
    // The echo mode changes just what is displayed; text() still returns the real characters,
    // which _checkForm() reads.
    _password->setEchoMode(QLineEdit::Password);
    return outlined(QStringLiteral("password"), QStringLiteral("password"), _password, label);
}

OutlinedField *SettingsView::_buildSoftwareChannelField(const QString &initialValue, const QString &label)
{
    auto *options = new QWidget;
    // As tall as its rows, so the field centres it like the other controls.
    options->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    options->setObjectName(QStringLiteral("software_channel"));
    auto *flow = new FlowLayout(options, 24);
    // A button group is exclusive by default. Once the user has picked an option, a click cannot
    // bring back the state with neither chosen, so the fallback to _storedChannel ends with the
    // first choice.
    _channel = new QButtonGroup(options);
    // The option texts are the same in every language.
    _latest = new QRadioButton(QStringLiteral("Latest"), options);
    _latest->setObjectName(QStringLiteral("software_channel_latest"));
    _stable = new QRadioButton(QStringLiteral("Stable"), options);
    _stable->setObjectName(QStringLiteral("software_channel_stable"));
    for (QRadioButton *option : { _latest, _stable }) {
        _channel->addButton(option);
        flow->addWidget(option);
    }
    // A stored channel that is neither option leaves both unselected; saving then keeps it.
    if (initialValue == latestChannel)
        _latest->setChecked(true);
    else if (initialValue == stableChannel)
        _stable->setChecked(true);
    _storedChannel = initialValue;
    return outlined(QStringLiteral("software_channel"), QStringLiteral("system_update"), options, label);
}

OutlinedField *SettingsView::_buildKeepSettingsField(bool initialValue, const QString &label)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    _keepTitle = new QLabel(label, row);
    _keepTitle->setObjectName(QStringLiteral("keep_settings_title"));
    _keepTitle->setWordWrap(true);
    _keepTitle->installEventFilter(this); // a click on the title flips the switch too
    _keep = new ToggleSwitch(row);
    _keep->setObjectName(QStringLiteral("keep_settings"));
    _keep->setChecked(initialValue);
    // The title is a separate label, so the switch is given the same words for screen readers;
    // retranslate() has to change both.
    _keep->setAccessibleName(label);
    layout->addWidget(_keepTitle, 1);
    layout->addWidget(_keep, 0, Qt::AlignVCenter);
    // The field's own label stays empty because the row carries its title itself.
    return outlined(QStringLiteral("keep_settings"), QStringLiteral("settings_backup_restore"), row, QString());
}

OutlinedField *SettingsView::_buildSelfRefreshIntervalField(const QString &initialText, const QString &label)
{
    _refresh = lineEdit(QStringLiteral("self_refresh_interval"), initialText);
    // The hint guides on-screen keyboards and input methods but does not stop other text from
    // being typed or pasted, so _checkForm() still has to check the entry.
    _refresh->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    return outlined(QStringLiteral("self_refresh_interval"), QStringLiteral("timer"), _refresh, label);
}

OutlinedField *SettingsView::_buildMaxParallelUpdatesField(const QString &initialText, const QString &label)
{
    _parallel = lineEdit(QStringLiteral("max_parallel_updates"), initialText);
    _parallel->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    return outlined(QStringLiteral("max_parallel_updates"), QStringLiteral("call_split"), _parallel, label);
}

// A stored 0 stands for the default and is shown as an empty field, which _checkForm() turns back
// into 0. A stored 500 is shown as "500".
OutlinedField *SettingsView::_buildMaxInFlightField(qint64 stored)
{
    const AppLocalizations &texts = _context.localizations();
    _inFlight = lineEdit(QStringLiteral("max_in_flight"), stored > 0 ? QString::number(stored) : QString());
    _inFlight->setInputMethodHints(Qt::ImhDigitsOnly);
    // What an empty field stands for, computed as the scan path computes it.
    const QString fallback = QString::number(NeighbourLimit::defaultAttemptsInFlight());
    // retranslate() reads this placeholder back to fill the number into the note, so it must stay
    // the bare number.
    _inFlight->setPlaceholderText(fallback);
    OutlinedField *field = outlined(
        QStringLiteral("max_in_flight"), QStringLiteral("lan"), _inFlight, texts.text(QStringLiteral("maxInFlight")));
    field->setNote(texts.text(QStringLiteral("maxInFlightNote")).arg(fallback));
    return field;
}

QPushButton *SettingsView::_buildSaveButton(QWidget *form)
{
    // Despite its name, settingsSaved() supplies the button's caption; the dialog's title is
    // settingsSavedMessage().
    _saveButton = new QPushButton(_context.localizations().settingsSaved(), form);
    _saveButton->setObjectName(QStringLiteral("save_settings"));
    _saveButton->setCursor(Qt::PointingHandCursor);
    _saveButton->setEnabled(!_isSaving);
    styleSaveButton();
    // The signal has no use for the returned task, so it is dropped; the coroutine carries on by
    // itself and reports through saveFinished().
    connect(_saveButton, &QPushButton::clicked, this, [this] { _save(); });
    return _saveButton;
}

// Writes the palette's present colours into a style sheet and two icons. These are fixed copies,
// so changeEvent() calls this again after a palette change, which may happen before the button
// exists.
void SettingsView::styleSaveButton()
{
    if (!_saveButton)
        return;
    const QPalette &colors = palette();
    const QColor text = colors.color(QPalette::HighlightedText);
    QColor disabledText = colors.color(QPalette::WindowText);
    disabledText.setAlphaF(0.38);
    QColor disabledFill = colors.color(QPalette::WindowText);
    disabledFill.setAlphaF(0.12);
    const auto rgba = [](const QColor &c) {
        return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
    };
    // The six values fill the places by position: %1 fill, %2 text, %3 fill under the pointer, %4
    // disabled fill, %5 disabled text, %6 focus ring. A new value has to keep to that numbering.
    _saveButton->setStyleSheet(
        // The keyboard's place: a ring in the text colour around the fill (the border is
        // always there, transparent until focused, and the fill stays inside it).
        QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid transparent;"
                       " background-clip: padding; border-radius: 20px; padding: 8px 22px; min-height: 20px; }"
                       "QPushButton:hover { background: %3; }"
                       "QPushButton:focus { border-color: %6; }"
                       "QPushButton:disabled { background: %4; color: %5; }")
            .arg(colors.color(QPalette::Highlight).name(), text.name(),
                colors.color(QPalette::Highlight).darker(110).name(), rgba(disabledFill), rgba(disabledText),
                colors.color(QPalette::WindowText).name()));
    QIcon icon;
    icon.addPixmap(MaterialIcons::icon(QStringLiteral("save"), text, 20).pixmap(20, 20), QIcon::Normal);
    // With a pixmap of its own for the disabled state, the icon matches the disabled text instead
    // of being greyed by the widget style.
    icon.addPixmap(MaterialIcons::icon(QStringLiteral("save"), disabledText, 20).pixmap(20, 20), QIcon::Disabled);
    _saveButton->setIcon(icon);
    _saveButton->setIconSize(QSize(20, 20));
}

void SettingsView::setSaving(bool saving)
{
    // The flag is kept apart from the button because _save() uses it to turn away a second call,
    // and _buildSaveButton() reads it for the initial state.
    _isSaving = saving;
    if (_saveButton)
        _saveButton->setEnabled(!saving);
}

// Checks the whole form instead of stopping at the first refusal, so all messages appear together,
// and converts the entries on the way. The calls follow the order of the fields on the page, which
// makes the first failure recorded the topmost one, apart from the checks that compare several
// fields.
std::optional<SettingsView::FormValues> SettingsView::_checkForm()
{
    using namespace SettingsFormChecks;
    FormValues values;
    OutlinedField *firstFailing = nullptr;
    // Shows the field's message (or clears it) and remembers the first field that failed.
    const auto report = [&firstFailing](OutlinedField *field, const std::optional<QString> &message) {
        // A second report on the same field replaces its message. The checks across fields
        // therefore run after the single ones, and just when those left no message that could be
        // lost.
        field->setMessage(message.value_or(QString()));
        if (message && !firstFailing)
            firstFailing = field;
        return !message;
    };
    const auto checkAddress = [&report](OutlinedField *field, const QString &entry, QHostAddress &into) {
        std::optional<QString> message = required(entry);
        if (!message)
            message = ipv4(entry);
        if (!message) {
            const auto converted = toAddress(entry);
            if (const auto *address = std::get_if<QHostAddress>(&converted))
                into = *address;
            else
                message = std::get<QString>(converted);
        }
        report(field, message);
    };
    const auto checkCount = [&report](OutlinedField *field, const QString &entry, int minimum, qint64 &into,
                                std::function<std::optional<QString>(qint64)> bound = {}) {
        // The conversion can refuse what the first two checks accept: with a minimum of 1, "2.5"
        // is a number and large enough, yet it is not a whole count, so toWholeNumber() supplies
        // the message.
        std::optional<QString> message = number(entry);
        if (!message)
            message = atLeast(entry, minimum);
        if (!message) {
            const auto converted = toWholeNumber(entry);
            if (const auto *whole = std::get_if<qint64>(&converted))
                into = *whole;
            else
                message = std::get<QString>(converted);
        }
        // The upper limit comes last because it needs the converted number. `bound` is tested
        // first, since calling an empty std::function throws.
        if (!message && bound)
            message = bound(into);
        report(field, message);
    };

    // Each list shows its refused lines and puts the cursor on the first of them.
    std::optional<QList<Ipv4Interval>> moreTargets;
    // Unset means that the list was refused, which is different from a list without entries. The
    // check of what the exclusions leave needs this distinction.
    std::optional<QList<Ipv4Interval>> excludedTargets;
    const auto checkTargets = [&report](OutlinedField *field, QPlainTextEdit *edit, QString &into,
                                  std::optional<QList<Ipv4Interval>> &targets) {
        into = edit->toPlainText();
        const ScanTargets::ParsedLines parsed = ScanTargets::parseLines(into);
        const std::optional<QString> message = targetLines(parsed.errors);
        if (message) {
            QTextCursor cursor(edit->document()->findBlockByNumber(parsed.errors.first().line - 1));
            edit->setTextCursor(cursor);
        } else {
            targets = parsed.targets;
        }
        report(field, message);
    };

    checkAddress(_firstField, _first->text(), values.first);
    checkAddress(_lastField, _last->text(), values.last);
    // Both addresses must have been converted, otherwise empty ones would be compared. A wrong
    // order is reported at the first address.
    if (_firstField->message().isEmpty() && _lastField->message().isEmpty())
        report(_firstField, rangeOrder(values.first, values.last));
    checkTargets(_moreRangesField, _moreRanges, values.moreRanges, moreTargets);
    checkTargets(_excludeField, _exclude, values.exclusions, excludedTargets);
    // A wrong order has left a message on the first field by now, so this check is skipped for it
    // as well as for a refused address or list.
    if (moreTargets && excludedTargets && _firstField->message().isEmpty() && _lastField->message().isEmpty())
        report(_excludeField, leavesAddresses(values.first, values.last, *moreTargets, *excludedTargets));
    // An empty password passes just while the stored one is unknown; otherwise required() refuses
    // it.
    if (_passwordUnknown && _password->text().isEmpty()) {
        _passwordField->setMessage(QString()); // nothing typed: the stored one stays
    } else {
        report(_passwordField, required(_password->text()));
        // The password is taken as typed, surrounding spaces included. After a refusal it goes
        // nowhere, because the method then returns nothing.
        values.password = _password->text();
    }
    if (_latest->isChecked())
        values.channel = latestChannel;
    else if (_stable->isChecked())
        values.channel = stableChannel;
    else
        values.channel = _storedChannel;
    values.keepSettings = _keep->isChecked();
    checkCount(_refreshField, _refresh->text(), 0, values.selfRefreshSeconds, [](qint64 seconds) {
        // The refresh timer cannot wait longer; a longer wait would not mean "never".
        return atMost(seconds, Settings::maxSelfRefreshInterval.count(), QStringLiteral("about 24 days"));
    });
    checkCount(_parallelField, _parallel->text(), 1, values.maxParallelUpdates);
    // Handled apart because an empty entry is not a number and checkCount() would refuse it. A
    // typed 0 is below the minimum of 1, so leaving the field empty is the way to choose the
    // default.
    if (_inFlight->text().trimmed().isEmpty()) {
        _inFlightField->setMessage(QString());
        values.maxInFlight = 0;
    } else {
        checkCount(_inFlightField, _inFlight->text(), 1, values.maxInFlight, [](qint64 bound) {
            return atMost(bound, Settings::maxInFlightLimit, QStringLiteral("a million connections"));
        });
    }

    if (firstFailing) {
        firstFailing->content()->setFocus(Qt::OtherFocusReason);
        // The whole field is brought into view rather than its editor alone, so that the message
        // is scrolled along with it.
        _scroll->ensureWidgetVisible(firstFailing);
        return std::nullopt;
    }
    return values;
}

QCoro::Task<> SettingsView::_save()
{
    // A call turned away here emits no saveFinished(); a failed check and the end of the writes
    // do.
    if (_isSaving || !_settings)
        co_return;
    setSaving(true);
    const std::optional<FormValues> values = _checkForm();
    // The button must be released again here, or the user could not retry after correcting the
    // entries.
    if (!values) {
        setSaving(false);
        Q_EMIT saveFinished();
        co_return;
    }

    // From here on the coroutine may wait, so the page is reached through `self` and everything
    // else through locals that do not depend on it.
    QPointer<SettingsView> self(this);
    EventLog &eventLog = _eventLog;
    const std::shared_ptr<Settings> settings = _settings; // outlives the page if need be
    bool allWritten = true;
    std::optional<QString> failure;
    try {
        // Started one after the other without waiting, then awaited as a group.
        std::vector<QCoro::Task<bool>> writes;
        // Without a value no write is started, which is how an unreadable stored password survives
        // a save.
        if (values->password)
            writes.push_back(settings->setMinerPassword(*values->password));
        writes.push_back(settings->setScanIntervalFirst(values->first));
        writes.push_back(settings->setScanIntervalLast(values->last));
        writes.push_back(settings->setSelfRefreshInterval(std::chrono::seconds(values->selfRefreshSeconds)));
        writes.push_back(settings->setSoftwareChannel(values->channel));
        writes.push_back(settings->setKeepSettings(values->keepSettings));
        writes.push_back(settings->setMaxParallelUpdates(values->maxParallelUpdates));
        writes.push_back(settings->setScanMoreRanges(values->moreRanges));
        writes.push_back(settings->setScanExclusions(values->exclusions));
        // _checkForm() lets through 0 or a number from 1 to Settings::maxInFlightLimit; the
        // narrowing to int below relies on that limit fitting into an int.
        writes.push_back(settings->setMaxInFlight(values->maxInFlight));
        // The process-wide gate follows at once, as every reader of the settings does.
        NeighbourLimit::setAttemptsInFlight(int(values->maxInFlight));
        // The handlers sit inside the loop so that one failed write does not keep the others from
        // being awaited. The first error text is kept; a plain false carries no text and just
        // clears allWritten.
        for (QCoro::Task<bool> &write : writes) {
            try {
                if (!co_await std::move(write))
                    allWritten = false;
            } catch (const BexaException &error) {
                if (!failure)
                    failure = error.toString();
            } catch (const std::exception &error) {
                if (!failure)
                    failure = QString::fromUtf8(error.what());
            }
        }
    } catch (const BexaException &error) {
        // Errors of awaited writes are caught in the loop, so this pair is for what is thrown
        // while the writes are being started.
        failure = error.toString();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }

    // An error text takes precedence over a plain false. Either way the failure goes to the log,
    // and the dialog appears only when every write returned true.
    if (failure) {
        eventLog.error(QStringLiteral("Failed to save settings: ") + *failure);
    } else if (!allWritten) {
        eventLog.error(QStringLiteral("Failed to save settings."));
    } else {
        eventLog.info(QStringLiteral("Settings saved."));
        if (self)
            self->_showSettingsSavedDialog();
    }
    // Tested again because the dialog hook may have run in between, and it is free to delete the
    // page.
    if (self) {
        // A typed password may now be known to the store. The note then disappears, and from the
        // next save on an empty password is refused. This does not depend on the other writes
        // having succeeded.
        if (self->_passwordUnknown && settings->isMinerPasswordKnown()) {
            self->_passwordUnknown = false;
            self->_passwordField->setNote(QString());
        }
        // The flag is cleared before the signal, so a listener may start the next save straight
        // away.
        self->setSaving(false);
        Q_EMIT self->saveFinished();
    }
}

void SettingsView::_showSettingsSavedDialog()
{
    // A dialog still open from an earlier save is closed first, so two never lie on top of each
    // other.
    if (_dialog)
        _dialog->close();
    // The parent is the window and not the page, so the scrim also covers what lies around the
    // page.
    _dialog = new SettingsSavedDialog(window(), _context.localizations().settingsSavedMessage());
    // The page sets its direction on itself, and the dialog, being the window's child, would not
    // inherit it.
    _dialog->setLayoutDirection(layoutDirection());
    _dialog->open();
    if (const auto &hook = dialogHook())
        hook(*_dialog);
}

// Replaces labels, notes and titles in place, so entries typed but not yet saved are kept. The
// direction comes first because it also applies to the loading page.
void SettingsView::retranslate()
{
    applyLayoutDirection();
    // _loadSettings() assigns _settings and builds the form without a wait in between, so a set
    // pointer here means that the fields exist.
    if (!_settings)
        return;
    const AppLocalizations &texts = _context.localizations();
    _firstField->setLabel(texts.ipRangeFirstAddress());
    _lastField->setLabel(texts.ipRangeLastAddress());
    _passwordField->setLabel(texts.minerPassword());
    _channelField->setLabel(texts.selectFirmwareVersion());
    _keepTitle->setText(texts.keepSettings());
    _keep->setAccessibleName(texts.keepSettings());
    _refreshField->setLabel(texts.selfRefreshInterval());
    _parallelField->setLabel(texts.maxParallelUpdates());
    _inFlightField->setLabel(texts.text(QStringLiteral("maxInFlight")));
    _inFlightField->setNote(texts.text(QStringLiteral("maxInFlightNote")).arg(_inFlight->placeholderText()));
    retranslateTargetLists();
    _saveButton->setText(texts.settingsSaved());
    if (_dialog) {
        _dialog->setTitle(texts.settingsSavedMessage());
        _dialog->setLayoutDirection(layoutDirection());
    }
}

void SettingsView::applyLayoutDirection()
{
    const bool rightToLeft = _context.localizations().isRightToLeft();
    setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // Addresses and numbers read left to right, yet start at the field's leading edge like
    // every other text of a right-to-left page.
    for (QLineEdit *edit : { _first, _last, _password, _refresh, _parallel, _inFlight }) {
        // Qt mirrors left and right in a right-to-left layout; without AlignAbsolute, AlignRight
        // would put the text at the left edge.
        if (edit)
            edit->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    }
    for (QPlainTextEdit *edit : { _moreRanges, _exclude }) {
        if (!edit)
            continue;
        // The option is read, changed and put back whole, so its other properties, such as the
        // wrap mode, are kept.
        QTextOption option = edit->document()->defaultTextOption();
        option.setTextDirection(Qt::LeftToRight);
        option.setAlignment(Qt::AlignAbsolute | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft));
        edit->document()->setDefaultTextOption(option);
    }
}

bool SettingsView::eventFilter(QObject *watched, QEvent *event)
{
    // The filter was installed on the title before the switch was created, hence the test of
    // _keep. A disabled switch must not be flipped through its title either.
    if (watched == _keepTitle && event->type() == QEvent::MouseButtonRelease && _keep && _keep->isEnabled()) {
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            _keep->toggle();
            _keep->setFocus(Qt::MouseFocusReason);
            // The release has been used, so the label does not get it as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsView::changeEvent(QEvent *event)
{
    // The style sheet and the icons hold fixed colours and would otherwise keep those of the old
    // palette.
    if (event->type() == QEvent::PaletteChange)
        styleSaveButton();
    QWidget::changeEvent(event);
}
