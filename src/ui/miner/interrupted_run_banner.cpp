#include "ui/miner/interrupted_run_banner.h"

#include "ui/common/app_context.h"
#include "ui/common/focus_keeper.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

InterruptedRunBanner::InterruptedRunBanner(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , _context(context)
{
    setObjectName(QStringLiteral("interruptedRunBanner"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 4);
    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("interruptedRunText"));
    _text->setTextFormat(Qt::PlainText);
    _text->setWordWrap(true);
    _select = new QPushButton(this);
    _select->setObjectName(QStringLiteral("selectUnfinishedButton"));
    _dismiss = new QPushButton(this);
    _dismiss->setObjectName(QStringLiteral("dismissUnfinishedButton"));
    layout->addWidget(_text, 1);
    layout->addWidget(_select);
    layout->addWidget(_dismiss);
    connect(_select, &QPushButton::clicked, this, &InterruptedRunBanner::selectClicked);
    connect(_dismiss, &QPushButton::clicked, this, &InterruptedRunBanner::dismissClicked);
    setVisible(false);
    retranslate();
}

void InterruptedRunBanner::setRun(const std::optional<HistoryRun> &run, int held)
{
    _run = run;
    _held = held;
    retranslate();
    setVisible(_run.has_value());
}

QString InterruptedRunBanner::text() const
{
    return isHidden() ? QString() : _text->text();
}

void InterruptedRunBanner::retranslate()
{
    const AppLocalizations &texts = _context.localizations();
    _select->setText(texts.text(QStringLiteral("selectUnfinished")));
    _dismiss->setText(texts.text(QStringLiteral("dismissOffer")));
    if (!_run)
        return;
    const QLocale locale(texts.languageCode());
    _text->setText(texts.text(QStringLiteral("interruptedRunOffer"))
                       .arg(locale.toString(_run->start.toLocalTime(), QLocale::ShortFormat))
                       .arg(_run->unfinished().size()));
    // Until a scan has found them there is nothing to select.
    FocusKeeper::setEnabled(_select, _held > 0);
}
