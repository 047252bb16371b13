#include "ui/miner/miner_filter_bar.h"

#include "l10n/app_localizations.h"
#include "ui/common/material_icons.h"
#include "ui/miner/miner_filter_model.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

namespace
{

constexpr int iconSize = 20;

// The column of the header that stands for a sort key; -1 for keys without one.
int columnOf(MinerFilterModel::SortKey key)
{
    using Key = MinerFilterModel::SortKey;
    switch (key) {
    case Key::Address:
        return 0;
    case Key::HostName:
        return 1;
    case Key::Model:
        return 2;
    case Key::Platform:
        return 3;
    case Key::InstallationType:
        return 4;
    case Key::BuildName:
        return 5;
    case Key::AvailableVersion:
        return 6;
    case Key::CurrentVersion:
    case Key::Status:
        break;
    }
    return -1;
}

// Refills a combo box with `items`, keeping the entry chosen and telling nobody.
void refill(QComboBox *box, const QStringList &items)
{
    const QSignalBlocker block(box);
    const int chosen = std::max(0, box->currentIndex());
    box->clear();
    box->addItems(items);
    box->setCurrentIndex(chosen);
}

} // namespace

MinerFilterBar::MinerFilterBar(MinerFilterModel &shown, QWidget *parent)
    : QWidget(parent)
    , _shown(shown)
{
    setObjectName(QStringLiteral("minerFilterBar"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    _filter = new QLineEdit(this);
    _filter->setObjectName(QStringLiteral("minerFilter"));
    _filter->setClearButtonEnabled(true);
    _filter->setMinimumWidth(160);
    _stateFilter = new QComboBox(this);
    _stateFilter->setObjectName(QStringLiteral("stateFilter"));
    _sortKey = new QComboBox(this);
    _sortKey->setObjectName(QStringLiteral("sortKey"));
    _sortOrder = new QToolButton(this);
    _sortOrder->setObjectName(QStringLiteral("sortOrder"));
    _sortOrder->setAutoRaise(true);
    _sortOrder->setFocusPolicy(Qt::StrongFocus);
    _exportButton = new QPushButton(this);
    _exportButton->setObjectName(QStringLiteral("exportCsvButton"));
    _exportButton->setIconSize(QSize(iconSize, iconSize));
    layout->addWidget(_filter, 2);
    layout->addWidget(_stateFilter);
    layout->addSpacing(8);
    layout->addWidget(_sortKey);
    layout->addWidget(_sortOrder);
    layout->addStretch(1);
    layout->addWidget(_exportButton);

    connect(_exportButton, &QPushButton::clicked, this, &MinerFilterBar::exportRequested);
    connect(_filter, &QLineEdit::textChanged, &_shown, &MinerFilterModel::setFilterText);
    connect(_stateFilter, &QComboBox::currentIndexChanged, this,
        [this](int index) { _shown.setState(MinerFilterModel::State(std::max(0, index))); });
    connect(_sortKey, &QComboBox::currentIndexChanged, this,
        [this](int index) { applySort(std::max(0, index), _shown.sortOrderOf()); });
    connect(_sortOrder, &QToolButton::clicked, this, [this] {
        applySort(int(_shown.sortKey()),
            _shown.sortOrderOf() == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
}

void MinerFilterBar::applySort(int key, Qt::SortOrder order)
{
    const auto sortKey = MinerFilterModel::SortKey(std::clamp(key, 0, MinerFilterModel::sortKeyCount - 1));
    _shown.setSortKey(sortKey, order);
    {
        const QSignalBlocker block(_sortKey);
        _sortKey->setCurrentIndex(int(sortKey));
    }
    Q_EMIT sortShown(columnOf(sortKey), order);
    const bool ascending = order == Qt::AscendingOrder;
    _sortOrder->setIcon(
        MaterialIcons::icon(ascending ? QStringLiteral("arrow_upward") : QStringLiteral("arrow_downward"),
            palette().color(QPalette::ButtonText), iconSize));
    _sortOrder->setToolTip(ascending ? _ascending : _descending);
}

void MinerFilterBar::sortByColumn(int column)
{
    using Key = MinerFilterModel::SortKey;
    static constexpr Key keys[] = { Key::Address, Key::HostName, Key::Model, Key::Platform, Key::InstallationType,
        Key::BuildName, Key::AvailableVersion };
    const Key key = keys[std::clamp(column, 0, 6)];
    const Qt::SortOrder order = key == _shown.sortKey() && _shown.sortOrderOf() == Qt::AscendingOrder
        ? Qt::DescendingOrder
        : Qt::AscendingOrder;
    applySort(int(key), order);
}

void MinerFilterBar::applyState(int state)
{
    _stateFilter->setCurrentIndex(std::clamp(state, 0, MinerFilterModel::stateCount - 1));
}

void MinerFilterBar::retranslate(const AppLocalizations &texts)
{
    const auto text = [&texts](const char *key) { return texts.text(QString::fromLatin1(key)); };
    _filter->setPlaceholderText(text("filterPlaceholder"));
    QStringList states;
    for (const char *key : { "stateAll", "stateSelected", "stateFailed", "stateWithUpdate", "stateUpToDate",
             "stateQueued", "stateRunning", "stateRebooting", "stateUpdated", "stateUpdateFailed" })
        states << text(key);
    refill(_stateFilter, states);
    const bool english = texts.languageCode() == u"en";
    refill(_sortKey,
        { texts.ipAddress(), texts.text(english ? QStringLiteral("currentVersion") : QStringLiteral("CurrentVersion")),
            texts.hostName(), texts.minerModel(), texts.platForm(), texts.installationType(), texts.buildName(),
            texts.availableVersionButton(), text("sortStatus") });
    _sortKey->setToolTip(text("sortBy"));
    _stateFilter->setToolTip(text("stateFilter"));
    _ascending = text("sortAscending");
    _descending = text("sortDescending");
    applySort(int(_shown.sortKey()), _shown.sortOrderOf());
    _exportButton->setText(text("exportCsv"));
    // The style measures Persian text a little short next to an icon: a margin keeps it whole.
    _exportButton->setMinimumWidth(0);
    _exportButton->setMinimumWidth(_exportButton->sizeHint().width() + 16);
}

void MinerFilterBar::restyle()
{
    _exportButton->setIcon(
        MaterialIcons::icon(QStringLiteral("file_download"), palette().color(QPalette::ButtonText), iconSize));
    applySort(int(_shown.sortKey()), _shown.sortOrderOf());
}
