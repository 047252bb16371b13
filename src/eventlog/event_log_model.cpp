#include "eventlog/event_log_model.h"

#include <algorithm>

namespace
{

QString navigationText(const NavigationRecord &navigation)
{
    QString text = navigation.kind + u' ' + navigation.route;
    if (!navigation.previousRoute.isEmpty())
        text += u" (from "_qs + navigation.previousRoute + u')';
    return text;
}

// Long or multi-line texts stay on one row; the detail view shows them whole.
QString oneLine(const QString &text)
{
    constexpr qsizetype maxShown = 500;
    QString line = text.left(maxShown);
    line.replace(u'\n', u' ');
    line.replace(u'\r', u' ');
    if (text.size() > maxShown)
        line += u'…';
    return line;
}

bool containsText(const QString &haystack, const QString &needle)
{
    return haystack.contains(needle, Qt::CaseInsensitive);
}

} // namespace

EventLogModel::EventLogModel(EventLog &log, QObject *parent)
    : QAbstractTableModel(parent)
    , _log(log)
{
    const QList<EventRecord> records = log.records();
    _serials.reserve(records.size());
    for (const EventRecord &record : records)
        _serials.append(record.serial);
    connect(&log, &EventLog::recordAppended, this, &EventLogModel::onRecordAppended);
    connect(&log, &EventLog::recordReplaced, this, &EventLogModel::onRecordReplaced);
    connect(&log, &EventLog::recordsDropped, this, &EventLogModel::onRecordsDropped);
    connect(&log, &EventLog::cleared, this, &EventLogModel::onCleared);
    _dropBatch.setSingleShot(true);
    _dropBatch.setInterval(dropBatchInterval);
    connect(&_dropBatch, &QTimer::timeout, this, &EventLogModel::removeDroppedRows);
}

int EventLogModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_serials.size());
}

int EventLogModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

const EventRecord *EventLogModel::record(int row) const
{
    if (row < 0 || row >= _serials.size())
        return nullptr;
    return _log.find(_serials.at(row));
}

int EventLogModel::rowOfSerial(quint64 serial) const
{
    const auto found = std::lower_bound(_serials.cbegin(), _serials.cend(), serial);
    if (found == _serials.cend() || *found != serial || !_log.find(serial))
        return -1;
    return int(found - _serials.cbegin());
}

int EventLogModel::rowAtOrAfterSerial(quint64 serial) const
{
    return int(std::lower_bound(_serials.cbegin(), _serials.cend(), serial) - _serials.cbegin());
}

EventLogModel::Kind EventLogModel::kindOf(const EventRecord &record)
{
    if (const auto *message = record.message())
        return message->isError ? Kind::Error : Kind::Info;
    return record.exchange() ? Kind::Exchange : Kind::Navigation;
}

QVariant EventLogModel::data(const QModelIndex &index, int role) const
{
    const EventRecord *rec = index.isValid() ? record(index.row()) : nullptr;
    if (!rec)
        return {};
    const auto *message = rec->message();
    const auto *exchange = rec->exchange();
    const auto *navigation = rec->navigation();
    switch (role) {
    case KindRole:
        return QVariant::fromValue(kindOf(*rec));
    case StatusCodeRole:
        return exchange ? (exchange->response ? exchange->response->statusCode : 0) : -1;
    case SerialRole:
        return QVariant::fromValue(rec->serial);
    case Qt::TextAlignmentRole:
        if (index.column() == StatusColumn || index.column() == DurationColumn || index.column() == SizeColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole:
        if (index.column() != TextColumn)
            return {};
        if (message)
            return message->message.left(4000);
        return exchange ? exchange->request.url : navigationText(*navigation);
    case Qt::DisplayRole:
        break;
    default:
        return {};
    }

    switch (index.column()) {
    case TimeColumn:
        return rec->time().toString(u"HH:mm:ss.zzz"_qs);
    case KindColumn:
        switch (kindOf(*rec)) {
        case Kind::Info:
            return u"Info"_qs;
        case Kind::Error:
            return u"Error"_qs;
        case Kind::Exchange:
            return u"HTTP"_qs;
        case Kind::Navigation:
            return u"Route"_qs;
        }
        return {};
    case MethodColumn:
        return exchange ? exchange->request.method : QString();
    case TextColumn:
        if (message)
            return oneLine(message->message);
        return exchange ? exchange->request.url : navigationText(*navigation);
    case StatusColumn:
        if (!exchange)
            return QString();
        return exchange->response ? QString::number(exchange->response->statusCode) : u"…"_qs;
    case DurationColumn:
        return exchange && exchange->response ? QString::number(exchange->durationMs()) + u" ms"_qs : QString();
    case SizeColumn:
        return exchange && exchange->response ? QString::number(exchange->responseSize()) + u" B"_qs : QString();
    default:
        return {};
    }
}

QVariant EventLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole) {
        // Absolute: the log page reads left to right even inside a right-to-left window.
        const bool number = section == StatusColumn || section == DurationColumn || section == SizeColumn;
        return QVariant::fromValue((number ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter | Qt::AlignAbsolute);
    }
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case TimeColumn:
        return u"Time"_qs;
    case KindColumn:
        return u"Type"_qs;
    case MethodColumn:
        return u"Method"_qs;
    case TextColumn:
        return u"Message / URL"_qs;
    case StatusColumn:
        return u"Status"_qs;
    case DurationColumn:
        return u"Duration"_qs;
    case SizeColumn:
        return u"Size"_qs;
    default:
        return {};
    }
}

void EventLogModel::onRecordAppended(qsizetype index)
{
    const int row = int(_serials.size());
    beginInsertRows({}, row, row);
    _serials.append(_log.at(index).serial);
    endInsertRows();
}

void EventLogModel::onRecordReplaced(qsizetype index)
{
    const int row = rowOfSerial(_log.at(index).serial);
    if (row >= 0)
        Q_EMIT dataChanged(this->index(row, 0), this->index(row, ColumnCount - 1));
}

void EventLogModel::onRecordsDropped(qsizetype)
{
    if (!_dropBatch.isActive())
        _dropBatch.start();
}

void EventLogModel::removeDroppedRows()
{
    _dropBatch.stop();
    // Gone records lie in runs (each share drops its oldest); remove each run at once, from
    // the bottom so that the rows above keep their numbers.
    int row = int(_serials.size()) - 1;
    while (row >= 0) {
        if (_log.find(_serials.at(row))) {
            --row;
            continue;
        }
        const int last = row;
        while (row > 0 && !_log.find(_serials.at(row - 1)))
            --row;
        beginRemoveRows({}, row, last);
        _serials.remove(row, last - row + 1);
        endRemoveRows();
        --row;
    }
}

void EventLogModel::onCleared()
{
    _dropBatch.stop();
    beginResetModel();
    _serials.clear();
    endResetModel();
}

EventLogFilterModel::EventLogFilterModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
}

void EventLogFilterModel::setSourceModel(QAbstractItemModel *model)
{
    _model = qobject_cast<EventLogModel *>(model);
    Q_ASSERT(_model || !model);
    QSortFilterProxyModel::setSourceModel(model);
}

void EventLogFilterModel::setTab(Tab tab)
{
    if (tab == _tab)
        return;
    _tab = tab;
    refilter();
}

void EventLogFilterModel::setSearchText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == _search)
        return;
    _search = trimmed;
    refilter();
}

void EventLogFilterModel::setMethodFilter(const QString &method)
{
    if (method == _method)
        return;
    _method = method;
    if (_tab == Tab::Network)
        refilter();
}

void EventLogFilterModel::setStatusFilter(StatusFilter filter)
{
    if (filter == _status)
        return;
    _status = filter;
    if (_tab == Tab::Network)
        refilter();
}

void EventLogFilterModel::refilter()
{
    invalidateFilter();
}

bool EventLogFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (sourceParent.isValid() || !_model)
        return false;
    const EventRecord *rec = _model->record(sourceRow);
    return rec && accepts(*rec);
}

bool EventLogFilterModel::accepts(const EventRecord &record) const
{
    const auto *message = record.message();
    const auto *exchange = record.exchange();
    const auto *navigation = record.navigation();
    switch (_tab) {
    case Tab::All:
        break;
    case Tab::Logs:
        if (!message)
            return false;
        break;
    case Tab::Network:
        if (!exchange)
            return false;
        if (!_method.isEmpty() && exchange->request.method.compare(_method, Qt::CaseInsensitive) != 0)
            return false;
        if (_status != StatusFilter::Any) {
            const int code = exchange->response ? exchange->response->statusCode : 0;
            const bool pass = [&] {
                switch (_status) {
                case StatusFilter::Any:
                    return true;
                case StatusFilter::Success:
                    return code >= 200 && code < 300;
                case StatusFilter::Redirect:
                    return code >= 300 && code < 400;
                case StatusFilter::ClientError:
                    return code >= 400 && code < 500;
                case StatusFilter::ServerError:
                    return code >= 500;
                case StatusFilter::Pending:
                    return !exchange->response;
                }
                return true;
            }();
            if (!pass)
                return false;
        }
        break;
    case Tab::Navigation:
        if (!navigation)
            return false;
        break;
    }

    if (_search.isEmpty())
        return true;
    if (message)
        return containsText(message->message, _search);
    if (exchange) {
        return containsText(exchange->request.url, _search) || containsText(exchange->request.method, _search)
            || (exchange->response && containsText(QString::number(exchange->response->statusCode), _search));
    }
    return containsText(navigationText(*navigation), _search);
}
