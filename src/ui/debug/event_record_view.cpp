#include "ui/debug/event_record_view.h"

#include "eventlog/event_log_model.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{

const QString timeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

QTreeWidget *makeHeaderTable(const QString &objectName)
{
    auto *tree = new QTreeWidget;
    tree->setObjectName(objectName);
    tree->setColumnCount(2);
    tree->setHeaderLabels({ u"Header"_qs, u"Value"_qs });
    tree->setRootIsDecorated(false);
    tree->setUniformRowHeights(true);
    tree->setAlternatingRowColors(true);
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree->header()->setStretchLastSection(true);
    tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter | Qt::AlignAbsolute);
    return tree;
}

void fillHeaders(QTreeWidget *tree, const HeaderMap &headers)
{
    tree->clear();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        tree->addTopLevelItem(new QTreeWidgetItem({ it.key(), it.value() }));
}

QPlainTextEdit *makeTextArea(const QString &objectName)
{
    auto *text = new QPlainTextEdit;
    text->setObjectName(objectName);
    text->setReadOnly(true);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return text;
}

} // namespace

EventRecordView::EventRecordView(EventLogModel &model, QWidget *parent)
    : QWidget(parent)
    , _model(model)
{
    auto *layout = new QVBoxLayout(this);

    auto *top = new QHBoxLayout;
    _back = new QPushButton(u"Back"_qs);
    _back->setObjectName(u"eventRecordBack"_qs);
    connect(_back, &QPushButton::clicked, this, &EventRecordView::backRequested);
    _title = new QLabel;
    _title->setObjectName(u"eventRecordTitle"_qs);
    _title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont titleFont = _title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    _title->setFont(titleFont);
    _title->setWordWrap(true);
    top->addWidget(_back, 0, Qt::AlignTop);
    top->addWidget(_title, 1);
    layout->addLayout(top);

    _summary = new QFormLayout;
    _summary->setLabelAlignment(Qt::AlignLeft);
    layout->addLayout(_summary);

    _sections = new QTabWidget;
    _sections->setObjectName(u"eventRecordSections"_qs);
    _requestHeaders = makeHeaderTable(u"requestHeaders"_qs);
    _responseHeaders = makeHeaderTable(u"responseHeaders"_qs);
    _body = makeTextArea(u"responseBody"_qs);
    _body->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _sections->addTab(_requestHeaders, u"Request headers"_qs);
    _sections->addTab(_responseHeaders, u"Response headers"_qs);
    _sections->addTab(_body, u"Response body"_qs);
    layout->addWidget(_sections, 1);

    _messageText = makeTextArea(u"messageText"_qs);
    layout->addWidget(_messageText, 1);

    // Whatever happens to the shown record (its response, its leaving the log) shows at once.
    connect(&model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &from, const QModelIndex &to) {
        const int row = _model.rowOfSerial(_serial);
        if (row >= from.row() && row <= to.row())
            refresh();
    });
    const auto refreshIfGone = [this] {
        if (_present && _model.rowOfSerial(_serial) < 0)
            refresh();
    };
    connect(&model, &QAbstractItemModel::rowsRemoved, this, refreshIfGone);
    connect(&model, &QAbstractItemModel::modelReset, this, refreshIfGone);
}

void EventRecordView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape || event->matches(QKeySequence::Back)) {
        Q_EMIT backRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EventRecordView::showRecord(quint64 serial)
{
    _serial = serial;
    _sections->setCurrentIndex(_sections->indexOf(_responseHeaders));
    refresh();
}

void EventRecordView::refresh()
{
    clearSummary();
    const int row = _model.rowOfSerial(_serial);
    const EventRecord *record = row >= 0 ? _model.record(row) : nullptr;
    _present = record != nullptr;
    if (!record) {
        _title->setText(u"This record is no longer in the log."_qs);
        _sections->hide();
        _messageText->hide();
        return;
    }
    if (record->exchange())
        showExchange(*record);
    else if (record->message())
        showMessage(*record);
    else
        showNavigation(*record);
}

void EventRecordView::showExchange(const EventRecord &record)
{
    const ExchangeRecord &exchange = *record.exchange();
    _title->setText(exchange.request.method + u' ' + exchange.request.url);
    if (exchange.response) {
        addSummary(u"Status"_qs, QString::number(exchange.response->statusCode), u"statusValue"_qs);
        addSummary(u"Duration"_qs, QString::number(exchange.durationMs()) + u" ms"_qs, u"durationValue"_qs);
        QString size = QString::number(exchange.responseSize()) + u" bytes"_qs;
        if (exchange.response->bodyCut)
            size += u" (the log keeps the first "_qs + QString::number(EventLog::utf8Size(exchange.response->body))
                + u" bytes)"_qs;
        addSummary(u"Size"_qs, size, u"sizeValue"_qs);
    } else {
        addSummary(u"Status"_qs, u"Waiting for the response…"_qs, u"statusValue"_qs);
    }
    addSummary(u"Sent"_qs, exchange.request.sentAt.toString(timeFormat));
    if (exchange.response)
        addSummary(u"Received"_qs, exchange.response->receivedAt.toString(timeFormat));
    addSummary(u"Exchange id"_qs, exchange.request.id);

    fillHeaders(_requestHeaders, exchange.request.headers);
    fillHeaders(_responseHeaders, exchange.response ? exchange.response->headers : HeaderMap());
    _body->setPlainText(exchange.response ? exchange.response->body : QString());
    _sections->setTabEnabled(_sections->indexOf(_responseHeaders), exchange.response.has_value());
    _sections->setTabEnabled(_sections->indexOf(_body), exchange.response.has_value());
    if (!exchange.response)
        _sections->setCurrentIndex(_sections->indexOf(_requestHeaders));
    _messageText->hide();
    _sections->show();
}

void EventRecordView::showMessage(const EventRecord &record)
{
    const MessageRecord &message = *record.message();
    _title->setText(message.isError ? u"Error"_qs : u"Info"_qs);
    addSummary(u"Time"_qs, message.time.toString(timeFormat));
    addSummary(u"Location"_qs, message.location);
    if (message.textSize >= 0)
        addSummary(u"Size"_qs,
            QString::number(message.textSize) + u" bytes (the log keeps the first "_qs
                + QString::number(EventLog::utf8Size(message.message)) + u" bytes)"_qs,
            u"sizeValue"_qs);
    _messageText->setPlainText(message.message);
    _sections->hide();
    _messageText->show();
}

void EventRecordView::showNavigation(const EventRecord &record)
{
    const NavigationRecord &navigation = *record.navigation();
    _title->setText(u"Navigation: "_qs + navigation.kind);
    addSummary(u"Time"_qs, navigation.time.toString(timeFormat));
    addSummary(u"Route"_qs, navigation.route);
    addSummary(u"Previous route"_qs, navigation.previousRoute.isEmpty() ? u"—"_qs : navigation.previousRoute);
    _sections->hide();
    _messageText->hide();
}

void EventRecordView::addSummary(const QString &label, const QString &value, const QString &objectName)
{
    auto *field = new QLabel(value);
    field->setObjectName(objectName);
    field->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *name = new QLabel(label + u':');
    QPalette muted = name->palette();
    muted.setColor(QPalette::WindowText, QColor(0x61, 0x61, 0x61));
    name->setPalette(muted);
    _summary->addRow(name, field);
}

void EventRecordView::clearSummary()
{
    while (_summary->rowCount() > 0)
        _summary->removeRow(0);
}
