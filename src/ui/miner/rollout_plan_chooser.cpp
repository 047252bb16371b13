/*
 * Turns a few inputs into the rollout options of a bulk update, or into nothing when it is to run
 * all at once. The widgets are the only store of the choice: setPlan() writes them and plan()
 * reads them back. A change by the user runs showChoice(), which adapts the inputs to one another,
 * and then emits planChanged(). Code that fills the inputs blocks their signals, so that it does
 * not pass for a choice. Combo entries are known by index, so their order must match the enums.
 */
#include "ui/miner/rollout_plan_chooser.h"

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "ui/common/app_context.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSet>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace
{

// Entries of the pilot choice, in order.
enum PilotEntry { PerKind, Count, None };
// Entries of the failure limit's unit.
enum UnitEntry { Failures, Percent };

} // namespace

RolloutPlanChooser::RolloutPlanChooser(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , _context(context)
{
    setObjectName(QStringLiteral("rolloutPlanChooser"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);

    auto *choice = new QHBoxLayout;
    _allAtOnce = new QRadioButton(this);
    _allAtOnce->setObjectName(QStringLiteral("allAtOnceChoice"));
    _staged = new QRadioButton(this);
    _staged->setObjectName(QStringLiteral("stagedRolloutChoice"));
    // The pair is exclusive: checking one button unchecks the other, which setPlan() relies on, as
    // it checks just one.
    auto *group = new QButtonGroup(this);
    group->addButton(_allAtOnce);
    group->addButton(_staged);
    choice->addWidget(_allAtOnce);
    choice->addWidget(_staged);
    choice->addStretch(1);
    layout->addLayout(choice);

    _details = new QWidget(this);
    _details->setObjectName(QStringLiteral("rolloutDetails"));
    auto *grid = new QGridLayout(_details);
    grid->setContentsMargins(24, 0, 0, 0);
    _pilotLabel = new QLabel(_details);
    _pilot = new QComboBox(_details);
    _pilot->setObjectName(QStringLiteral("pilotChoice"));
    _pilotCount = new QSpinBox(_details);
    _pilotCount->setObjectName(QStringLiteral("pilotCount"));
    _pilotCount->setRange(1, 100000);
    _batchLabel = new QLabel(_details);
    _batch = new QSpinBox(_details);
    _batch->setObjectName(QStringLiteral("batchSize"));
    _batch->setRange(0, 100000); // 0: every machine after the pilot in one batch
    _failuresLabel = new QLabel(_details);
    _failures = new QSpinBox(_details);
    _failures->setObjectName(QStringLiteral("maxFailures"));
    _failures->setRange(1, 100000);
    _failureUnit = new QComboBox(_details);
    _failureUnit->setObjectName(QStringLiteral("maxFailuresUnit"));
    for (QLabel *label : { _pilotLabel, _batchLabel, _failuresLabel })
        label->setTextFormat(Qt::PlainText);
    _pilotLabel->setBuddy(_pilot);
    _batchLabel->setBuddy(_batch);
    _failuresLabel->setBuddy(_failures);
    grid->addWidget(_pilotLabel, 0, 0);
    grid->addWidget(_pilot, 0, 1);
    grid->addWidget(_pilotCount, 0, 2);
    grid->addWidget(_batchLabel, 1, 0);
    grid->addWidget(_batch, 1, 1);
    grid->addWidget(_failuresLabel, 2, 0);
    grid->addWidget(_failures, 2, 1);
    grid->addWidget(_failureUnit, 2, 2);
    grid->setColumnStretch(3, 1);
    _note = new QLabel(_details);
    _note->setObjectName(QStringLiteral("rolloutNote"));
    _note->setTextFormat(Qt::PlainText);
    _note->setWordWrap(true);
    grid->addWidget(_note, 3, 0, 1, 4);
    layout->addWidget(_details);

    // showChoice() comes first, so a listener that calls plan() reads inputs already within their
    // limits. Going from 250 failures to percent lowers the maximum to 100, which changes the
    // value and runs this again from inside, so one action can emit planChanged() twice.
    const auto changed = [this] {
        showChoice();
        Q_EMIT planChanged();
    };
    // One button of the pair is enough: its state flips whenever the choice does, and connecting
    // both would report a change twice.
    connect(_allAtOnce, &QRadioButton::toggled, this, changed);
    connect(_pilot, &QComboBox::currentIndexChanged, this, changed);
    connect(_failureUnit, &QComboBox::currentIndexChanged, this, changed);
    for (QSpinBox *spin : { _pilotCount, _batch, _failures })
        connect(spin, &QSpinBox::valueChanged, this, changed);

    // The order matters: the combo boxes have no entries until retranslate() adds them, so before
    // it setPlan() could select nothing.
    retranslate();
    setPlan(std::nullopt);
}

void RolloutPlanChooser::setSelection(int machines, int kinds)
{
    _machines = machines;
    _kinds = kinds;
    retranslate();
}

// Finds the distinct kinds by putting three details per miner in a set: of three machines, two
// that share all three details make one kind, so the result is 2. A detail missing from a short
// list counts as an empty string, and a miner that is not a MinerKorvelOS adds no kind.
void RolloutPlanChooser::setSelection(const MinerManager &manager)
{
    QSet<MinerKind> kinds;
    for (const Miner *miner : manager.selection()) {
        if (const auto *korvel = qobject_cast<const MinerKorvelOS *>(miner)) {
            const QStringList &details = korvel->details();
            kinds.insert({ details.value(0), details.value(1), details.value(2) });
        }
    }
    setSelection(int(manager.selectionSize()), int(kinds.size()));
}

void RolloutPlanChooser::setPlan(const std::optional<RolloutOptions> &plan)
{
    const RolloutOptions shown = plan.value_or(RolloutOptions());
    {
        // Without the blocks the setters would emit planChanged() while some inputs still show the
        // old plan. The blocks also silence the call of showChoice(), so it is made by hand once
        // they have ended.
        const QSignalBlocker blockers[] = { QSignalBlocker(_allAtOnce), QSignalBlocker(_staged), QSignalBlocker(_pilot),
            QSignalBlocker(_pilotCount), QSignalBlocker(_batch), QSignalBlocker(_failures),
            QSignalBlocker(_failureUnit) };
        (plan ? _staged : _allAtOnce)->setChecked(true);
        _pilot->setCurrentIndex(shown.pilot == RolloutOptions::Pilot::PerKind ? PerKind
                : shown.pilot == RolloutOptions::Pilot::Count                 ? Count
                                                                              : None);
        // plan() gives a count of 0 for the other pilots, while the box starts at 1.
        _pilotCount->setValue(std::max(1, shown.pilotCount));
        _batch->setValue(shown.batchSize);
        _failureUnit->setCurrentIndex(shown.maxFailures.percent ? Percent : Failures);
        _failures->setValue(shown.maxFailures.percent ? int(*shown.maxFailures.percent) : shown.maxFailures.count);
    }
    showChoice();
}

std::optional<RolloutOptions> RolloutPlanChooser::plan() const
{
    if (!_staged->isChecked())
        return std::nullopt;
    RolloutOptions options;
    options.pilot = _pilot->currentIndex() == PerKind ? RolloutOptions::Pilot::PerKind
        : _pilot->currentIndex() == Count             ? RolloutOptions::Pilot::Count
                                                      : RolloutOptions::Pilot::None;
    // A number left in the hidden box must not reach the plan, so it counts only with its own
    // pilot choice.
    options.pilotCount = options.pilot == RolloutOptions::Pilot::Count ? _pilotCount->value() : 0;
    options.batchSize = _batch->value();
    if (_failureUnit->currentIndex() == Percent)
        options.maxFailures.percent = double(_failures->value());
    else
        options.maxFailures.count = _failures->value();
    return options;
}

void RolloutPlanChooser::showChoice()
{
    // Disabled, not hidden: the values stay readable and are still there when the user returns to
    // the staged choice.
    _details->setEnabled(_staged->isChecked());
    _pilotCount->setVisible(_pilot->currentIndex() == Count);
    // A share is at most 100%.
    _failures->setMaximum(_failureUnit->currentIndex() == Percent ? 100 : 100000);
}

void RolloutPlanChooser::retranslate()
{
    const AppLocalizations &texts = _context.localizations();
    const auto text = [&texts](const char *key) { return texts.text(QString::fromLatin1(key)); };
    _allAtOnce->setText(text("rolloutAllAtOnce"));
    _staged->setText(text("rolloutStaged"));
    _pilotLabel->setText(text("rolloutPilot"));
    _batchLabel->setText(text("rolloutBatch"));
    _failuresLabel->setText(text("rolloutStopAfter"));
    // A spin box shows this text in place of its minimum, so the range set in the constructor must
    // keep starting at 0.
    _batch->setSpecialValueText(text("rolloutBatchAll"));
    _note->setText(text("rolloutNote"));
    {
        const QSignalBlocker block(_pilot);
        // clear() drops the index, so it is kept and set again. On the first call there are no
        // entries and the index is -1, which becomes 0, the per-kind pilot.
        const int index = std::max(0, _pilot->currentIndex());
        _pilot->clear();
        _pilot->addItem(text("rolloutPilotPerKind").arg(_kinds));
        _pilot->addItem(text("rolloutPilotCount"));
        _pilot->addItem(text("rolloutPilotNone"));
        _pilot->setCurrentIndex(index);
    }
    {
        const QSignalBlocker block(_failureUnit);
        const int index = std::max(0, _failureUnit->currentIndex());
        _failureUnit->clear();
        _failureUnit->addItem(text("rolloutFailureCount"));
        _failureUnit->addItem(text("rolloutFailurePercent"));
        _failureUnit->setCurrentIndex(index);
    }
}
