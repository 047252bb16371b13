#include "ui/debug/ping_tool.h"

#include "diagnostics/ping_page_state.h"
#include "ui/common/app_context.h"
#include "ui/common/focus_keeper.h"
#include "ui/common/leading_label.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace
{

QLabel *fieldLabel(const QString &text, QWidget *buddy)
{
    auto *label = new LeadingLabel(text);
    label->setBuddy(buddy);
    return label;
}

} // namespace

PingPage::PingPage(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , _context(context)
    , _state(new PingPageState(this))
{
    setObjectName(u"pingPage"_qs);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(u"pingScroll"_qs);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    scroll->setWidget(content);

    _pool = new QComboBox;
    _pool->setObjectName(u"poolAddress"_qs);
    _pool->addItems(PingPageState::presetPools());
    layout->addWidget(fieldLabel(u"Pool Address"_qs, _pool));
    layout->addWidget(_pool);

    _port = new QComboBox;
    _port->setObjectName(u"port"_qs);
    for (const int port : PingPageState::presetPorts())
        _port->addItem(QString::number(port), port);
    layout->addWidget(fieldLabel(u"Port"_qs, _port));
    layout->addWidget(_port);

    _customAddress = new QLineEdit;
    _customAddress->setObjectName(u"customPoolAddress"_qs);
    _customAddress->setPlaceholderText(u"Host name or IP address; empty for the pool above"_qs);
    layout->addWidget(fieldLabel(u"Custom Pool Address"_qs, _customAddress));
    layout->addWidget(_customAddress);

    _customPort = new QLineEdit;
    _customPort->setObjectName(u"customPort"_qs);
    _customPort->setPlaceholderText(u"Port number; empty for the port above"_qs);
    _customPort->setInputMethodHints(Qt::ImhDigitsOnly); // a keyboard hint only: any text can be typed
    layout->addWidget(fieldLabel(u"Custom Port"_qs, _customPort));
    layout->addWidget(_customPort);

    auto *modeRow = new QHBoxLayout;
    _modes = new QButtonGroup(this);
    _stratum = new QRadioButton(PingPageState::stratumMode());
    _stratum->setObjectName(u"modeStratum"_qs);
    _nslookup = new QRadioButton(PingPageState::nslookupMode());
    _nslookup->setObjectName(u"modeNslookup"_qs);
    _modes->addButton(_stratum);
    _modes->addButton(_nslookup);
    modeRow->addWidget(_stratum);
    modeRow->addWidget(_nslookup);
    modeRow->addStretch();
    layout->addLayout(modeRow);

    auto *buttons = new QHBoxLayout;
    _ping = new QPushButton;
    _ping->setObjectName(u"pingButton"_qs);
    _flush = new QPushButton;
    _flush->setObjectName(u"flushDnsButton"_qs);
    _ipConfig = new QPushButton;
    _ipConfig->setObjectName(u"ipConfigButton"_qs);
    buttons->addStretch();
    for (QPushButton *button : { _ping, _flush, _ipConfig }) {
        buttons->addWidget(button);
        buttons->addStretch();
    }
    layout->addLayout(buttons);

    auto *outputFrame = new QFrame;
    outputFrame->setObjectName(u"pingOutput"_qs);
    outputFrame->setFrameShape(QFrame::StyledPanel);
    outputFrame->setBackgroundRole(QPalette::Base);
    outputFrame->setAutoFillBackground(true);
    _outputBox = outputFrame;
    _outputLines = new QVBoxLayout(outputFrame);
    _outputLines->setSpacing(6);
    layout->addWidget(outputFrame);
    layout->addStretch(1);

    connect(_pool, &QComboBox::currentTextChanged, _state, &PingPageState::setSelectedPool);
    connect(_port, &QComboBox::currentIndexChanged, this,
        [this](int index) { _state->setSelectedPort(_port->itemData(index).toInt()); });
    connect(_customAddress, &QLineEdit::textChanged, _state, &PingPageState::setCustomAddress);
    connect(_customPort, &QLineEdit::textChanged, _state, &PingPageState::setCustomPort);
    connect(_stratum, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            _state->setMode(PingPageState::stratumMode());
    });
    connect(_nslookup, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            _state->setMode(PingPageState::nslookupMode());
    });
    // The actions run on their own; a page left meanwhile simply no longer shows them.
    connect(_ping, &QPushButton::clicked, _state, [this] { auto running = _state->runMainAction(); });
    connect(_flush, &QPushButton::clicked, _state, [this] { auto running = _state->flushDns(); });
    connect(_ipConfig, &QPushButton::clicked, _state, [this] { auto running = _state->runIpconfig(); });
    connect(_state, &PingPageState::changed, this, &PingPage::redraw);
    connect(&_context, &AppContext::themeChanged, this, &PingPage::redraw);

    redraw();
}

void PingPage::redraw()
{
    const QSignalBlocker poolBlocker(_pool);
    const QSignalBlocker portBlocker(_port);
    _pool->setCurrentText(_state->selectedPool());
    _port->setCurrentIndex(_port->findData(_state->selectedPort()));
    (_state->mode() == PingPageState::stratumMode() ? _stratum : _nslookup)->setChecked(true);

    _ping->setText(_state->mainButtonLabel());
    FocusKeeper::setEnabled(_ping, !_state->pingBusy());
    _flush->setText(_state->flushBusy() ? u"Flushing..."_qs : u"Flush DNS"_qs);
    FocusKeeper::setEnabled(_flush, !_state->flushBusy());
    _ipConfig->setText(_state->interfacesBusy() ? u"Running..."_qs : u"IP Config"_qs);
    FocusKeeper::setEnabled(_ipConfig, !_state->interfacesBusy());

    showOutput(_state->output());
}

void PingPage::showOutput(const QStringList &output)
{
    if (output == _shownOutput)
        return;
    // Lines only ever get appended, except when an action starts and empties the list.
    const bool appended = output.size() > _shownOutput.size() && output.mid(0, _shownOutput.size()) == _shownOutput;
    if (!appended) {
        while (QLayoutItem *item = _outputLines->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        _shownOutput.clear();
    }
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (qsizetype i = _shownOutput.size(); i < output.size(); ++i) {
        auto *line = new QLabel(output[i]);
        line->setObjectName(u"outputLine"_qs);
        line->setTextFormat(Qt::PlainText);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // A program's listing keeps its columns; a one-line reply wraps like text.
        if (output[i].contains(u'\n'))
            line->setFont(fixed);
        else
            line->setWordWrap(true);
        _outputLines->addWidget(line);
    }
    _shownOutput = output;
    _outputBox->setVisible(!output.isEmpty());
}
