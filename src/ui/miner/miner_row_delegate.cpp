/*
 * Draws a miner as a two-line list row with a progress ring, status badge and selection box, and
 * supplies the row's tooltip. look() turns the model's roles into texts and colours, while
 * MinerRowLayout::compute() turns the row's rectangle, font and direction into places for them;
 * paintLook() combines the two. toolTipAt() repeats the same layout, so a tip belongs to the cell
 * that was drawn under the pointer. Column widths come from a MinerColumnPlan, and geometry is
 * worked out left to right before it is mirrored.
 */
#include "ui/miner/miner_row_delegate.h"

#include "miner/miner_outcome.h"
#include "ui/common/contrast.h"
#include "ui/common/material_icons.h"
#include "ui/miner/miner_table_model.h"
#include "ui/miner/progress_ring.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>

// Splits the width among the columns in one of three ways, depending on whether titles and cells
// fit, cells alone fit, or neither does. The result is never negative and adds up to the available
// width, with a negative width taken as 0.
std::array<int, 7> MinerColumnPlan::widths(int available) const
{
    constexpr int columns = 7;
    constexpr int padding = 8; // a cell's text stands 3 px in from either side, and a little air
    std::array<int, columns> result {};
    available = std::max(0, available);
    std::array<double, columns> share {};
    // With nothing measured yet, the columns are equal: 700 px gives 100 px each.
    const bool known = std::ranges::any_of(cells, [](int w) { return w > 0; })
        || std::ranges::any_of(titles, [](int w) { return w > 0; });
    if (!known) {
        share.fill(available / double(columns));
    } else {
        // One very long text must not starve the others.
        const double cap = available * 0.4;
        std::array<double, columns> need {}, want {};
        double needed = 0, wanted = 0;
        for (int i = 0; i < columns; ++i) {
            // A column needs room for at least 24 px of text plus the padding, so an empty one
            // still asks for 32 px unless the cap is lower.
            need[size_t(i)] = std::min(cap, double(std::max(cells[size_t(i)], 24) + padding));
            // The wanted width is never below the needed one, so the difference used for sharing
            // out title room cannot be negative.
            want[size_t(i)] = std::max(need[size_t(i)], std::min(cap, double(titles[size_t(i)] + padding)));
            needed += need[size_t(i)];
            wanted += want[size_t(i)];
        }
        // Take cells of 50 px and titles of 60 px, so each column needs 58 and wants 68, or 406
        // and 476 in all. At 700 px the spare 224 adds 32 to each, giving 100. At 441 px the spare
        // 35 covers half of each lack, giving 63. The second case divides by wanted - needed,
        // which cannot be zero there because wanted exceeds the available width and needed does
        // not.
        if (wanted <= available) {
            // Everything whole; the room left goes to every column alike.
            for (int i = 0; i < columns; ++i)
                share[size_t(i)] = want[size_t(i)] + (available - wanted) / columns;
        } else if (needed <= available) {
            // Cells whole; titles share what is left, each in proportion to what it lacks.
            for (int i = 0; i < columns; ++i)
                share[size_t(i)]
                    = need[size_t(i)] + (available - needed) * (want[size_t(i)] - need[size_t(i)]) / (wanted - needed);
        } else {
            // Cells cut: the current version keeps its width, the others shrink alike.
            share[0] = std::min(need[0], available * 0.4);
            // With the same cells at 350 px, the first column keeps its 58 and leaves 292 for six
            // columns that need 348, so each gets about 48.7.
            const double rest = available - share[0];
            const double others = needed - need[0];
            for (int i = 1; i < columns; ++i)
                share[size_t(i)] = others > 0 ? need[size_t(i)] * rest / others : rest / (columns - 1);
        }
    }
    // Whole pixels whose sum is exactly `available`.
    double edge = 0;
    int left = 0;
    for (int i = 0; i < columns; ++i) {
        edge += share[size_t(i)];
        // The running edge is rounded, not each width, so rounding errors do not add up, and the
        // last edge is fixed at the full width. For 100 px in equal shares the edges are 14, 29,
        // 43, 57, 71, 86 and 100, giving widths of 14, 15, 14, 14, 14, 15 and 14.
        const int right = i == columns - 1 ? available : int(std::lround(edge));
        result[size_t(i)] = std::max(0, right - left);
        left = right;
    }
    return result;
}

// Places the ring in the leading strip, the box in the trailing strip, and the address line
// between them with the cells below it. Painting and tooltips both rely on this result, so they
// must pass the same font metrics, box size and plan.
MinerRowLayout MinerRowLayout::compute(const QRect &row, const QFontMetrics &metrics, Qt::LayoutDirection direction,
    int boxSize, const MinerColumnPlan &plan)
{
    MinerRowLayout layout;
    const int lineHeight = metrics.height();
    // Laid out left to right, then mirrored as a whole for a right-to-left window.
    const QRect ring(
        row.left() + (leadingWidth - ringSize) / 2, row.top() + (row.height() - ringSize) / 2, ringSize, ringSize);
    // QRect::right() is the last pixel inside the row, so 1 is added to get the true edge before
    // the strip is measured back from it.
    const QRect box(row.right() + 1 - trailingWidth + (trailingWidth - boxSize) / 2,
        row.top() + (row.height() - boxSize) / 2, boxSize, boxSize);
    const int contentLeft = row.left() + leadingWidth;
    const int contentWidth = std::max(0, row.width() - leadingWidth - trailingWidth);
    // The 3 px inset on either side lines the address up with the text of the cells, which are
    // inset by the same amount when drawn.
    const QRect title(contentLeft + 3, row.top() + padding, std::max(0, contentWidth - 6), lineHeight);

    layout.ring = QStyle::visualRect(direction, row, ring);
    layout.box = QStyle::visualRect(direction, row, box);
    layout.title = QStyle::visualRect(direction, row, title);
    // The cell line spans the whole row, not just the content, because columns() takes off the
    // leading and trailing strips itself and mirrors within the rectangle it is given.
    const QRect cellsRow(row.left(), title.bottom() + 1 + padding / 2, row.width(), lineHeight);
    layout.cells = columns(cellsRow, direction, plan);
    return layout;
}

// Places the columns edge to edge between the two strips. Any row rectangle of the same width
// gives the same horizontal positions.
std::array<QRect, 7> MinerRowLayout::columns(
    const QRect &row, Qt::LayoutDirection direction, const MinerColumnPlan &plan)
{
    std::array<QRect, 7> result;
    const int contentWidth = std::max(0, row.width() - leadingWidth - trailingWidth);
    const std::array<int, 7> widths = plan.widths(contentWidth);
    int left = row.left() + leadingWidth;
    for (size_t i = 0; i < result.size(); ++i) {
        // Mirroring happens within the full row, so from right to left column 0 ends up rightmost,
        // while left keeps advancing as if nothing were mirrored.
        result[i] = QStyle::visualRect(direction, row, QRect(left, row.top(), widths[i], row.height()));
        left += widths[i];
    }
    return result;
}

// Centres an 18 px square on the ring's lower trailing corner, raised by 2 px. A corner at (100,
// 50) puts its top left at (91, 39).
QRect MinerRowLayout::badge(const MinerRowLayout &layout, Qt::LayoutDirection direction)
{
    const int side = 18;
    const QPoint corner = direction == Qt::RightToLeft ? layout.ring.bottomLeft() : layout.ring.bottomRight();
    return { corner.x() - side / 2, corner.y() - side / 2 - 2, side, side };
}

// Takes the taller of the ring with its padding and the two text lines with theirs. The half
// padding is the gap compute() leaves between the lines, so a change there has to be made here as
// well.
int MinerRowLayout::rowHeight(const QFontMetrics &metrics)
{
    return std::max(ringSize + 2 * padding, 2 * padding + padding / 2 + 2 * metrics.height());
}

// Gives the part of the address line that the name itself covers, at most the whole line.
QRect MinerRowLayout::titleText(
    const MinerRowLayout &layout, const QFontMetrics &metrics, const QString &name, Qt::LayoutDirection direction)
{
    const int width = std::min(layout.title.width(), metrics.horizontalAdvance(name));
    QRect text = layout.title;
    // From right to left the right edge stays put and the left one moves; the 1 makes up for
    // right() being the last pixel inside.
    if (direction == Qt::RightToLeft)
        text.setLeft(layout.title.right() + 1 - width);
    else
        text.setWidth(width);
    return text;
}

MinerRowDelegate::MinerRowDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

// look() measures the contrast of the row's other colours against this one, so changing it can
// shift them too.
QColor MinerRowDelegate::rowBackground(bool selected, bool dark)
{
    if (selected)
        return dark ? QColor(0x1f, 0x4d, 0x23) : QColor(0xc8, 0xe6, 0xc9);
    return dark ? QColor(0x2c, 0x2c, 0x2c) : QColor(0xee, 0xee, 0xee);
}

QColor MinerRowDelegate::addressColor(bool dark)
{
    return dark ? QColor(0x64, 0xb5, 0xf6) : QColor(0x15, 0x65, 0xc0);
}

// An error wins over a success when both are set; with neither, the ring is plain black or white.
QColor MinerRowDelegate::ringColor(bool hasSuccess, bool hasError, bool dark)
{
    if (hasError)
        return QColor(0xe5, 0x39, 0x35);
    if (hasSuccess)
        return QColor(0x43, 0xa0, 0x47);
    return dark ? QColor(Qt::white) : QColor(Qt::black);
}

QColor MinerRowDelegate::trackColor(bool dark)
{
    return dark ? QColor(0x5a, 0x5a, 0x5a) : QColor(0xbd, 0xbd, 0xbd);
}

QColor MinerRowDelegate::failureColor(bool dark)
{
    return dark ? QColor(0xef, 0x53, 0x50) : QColor(0xc6, 0x28, 0x28);
}

QColor MinerRowDelegate::warningColor(bool dark)
{
    return dark ? QColor(0xff, 0xb7, 0x4d) : QColor(0xe6, 0x51, 0x00);
}

// Has the same values as addressColor() but is used for running updates, the up-to-date mark, the
// focus frame and the box, so the two can be changed separately.
QColor MinerRowDelegate::infoColor(bool dark)
{
    return dark ? QColor(0x64, 0xb5, 0xf6) : QColor(0x15, 0x65, 0xc0);
}

QColor MinerRowDelegate::mutedColor(bool dark)
{
    return dark ? QColor(0xb0, 0xb0, 0xb0) : QColor(0x61, 0x61, 0x61);
}

// Rounds up to whole seconds, so 0:00 appears only once the deadline is reached: 61,200 ms left
// gives 62 seconds, shown as 1:02. A deadline in the past also gives 0:00. Minutes do not roll
// over into hours, so 3,700 seconds reads 61:40.
QString MinerRowDelegate::timeLeft(const QDateTime &deadline, const QDateTime &now)
{
    const qint64 seconds = std::max<qint64>(0, (now.msecsTo(deadline) + 999) / 1000);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Up to three lines: the status, the detail unless it repeats the status, and the local time. A
// time alone is not reported, so a row with nothing to say gives an empty string, and helpEvent()
// then shows no tip.
QString MinerRowLook::statusReport() const
{
    QStringList lines;
    if (!status.isEmpty())
        lines << status;
    if (!detail.isEmpty() && detail != status)
        lines << detail;
    if (!lines.isEmpty() && at.isValid())
        lines << at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return lines.join(u'\n');
}

// Builds the look in layers, where later ones may replace earlier ones: the update's outcome, then
// a failed refresh or the up-to-date mark, then the red of any failure, and last the contrast
// correction. Moving a layer changes which message wins.
MinerRowLook MinerRowDelegate::look(const QModelIndex &index, bool focused) const
{
    using Mark = MinerRowLook::Mark;
    MinerRowLook look;
    const bool selected = index.data(MinerTableModel::SelectedRole).toBool();
    const bool hasSuccess = index.data(MinerTableModel::HasSuccessRole).toBool();
    const bool hasError = index.data(MinerTableModel::HasErrorRole).toBool();
    look.background = rowBackground(selected, _dark);
    look.progress = index.data(MinerTableModel::ProgressRole).toDouble();
    look.determinate = index.data(MinerTableModel::DeterminateRole).toBool();
    look.percent = MinerTableModel::percentText(look.progress);
    look.ring = ringColor(hasSuccess, hasError, _dark);
    look.track = trackColor(_dark);
    look.percentColor = _dark ? QColor(0xee, 0xee, 0xee) : QColor(0x21, 0x21, 0x21);
    look.focused = focused;
    look.focusColor = infoColor(_dark);

    const auto refresh = index.data(MinerTableModel::RefreshOutcomeRole).value<RefreshOutcome>();
    const auto update = index.data(MinerTableModel::UpdateOutcomeRole).value<UpdateOutcome>();
    // A null argument, the default, leaves the placeholders in the text, so callers can fill
    // several of them afterwards with arg().
    const auto text = [this](const char *key, const QString &arg = {}) {
        QString t = _texts.text(QString::fromLatin1(key));
        return arg.isNull() ? t : t.arg(arg);
    };
    // Mark and status start with the same colour but are corrected for contrast separately at the
    // end, so they may differ on screen.
    const auto set = [&look](Mark mark, const QString &icon, const QColor &color, const QString &status) {
        look.mark = mark;
        look.markIcon = icon;
        look.markColor = color;
        look.status = status;
        look.statusColor = color;
    };
    // A failure in the few words an operator acts on; the full text is in the tooltip.
    const auto causeStatus = [&text](UpdateFailureCause cause) {
        switch (cause) {
        case UpdateFailureCause::WrongPassword:
            return text("causeWrongPassword");
        case UpdateFailureCause::FileRefused:
            return text("causeFileRefused");
        case UpdateFailureCause::UnexpectedAnswer:
            return text("causeUnexpectedAnswer");
        case UpdateFailureCause::ConnectionLost:
            return text("causeConnectionLost");
        case UpdateFailureCause::CouldNotCheck:
            return text("causeCouldNotCheck");
        case UpdateFailureCause::DidNotComeBack:
            return text("statusUnreachable");
        case UpdateFailureCause::BackOnOldVersion:
            return text("causeBackOnOldVersion");
        case UpdateFailureCause::NeverRestarted:
            return text("causeNeverRestarted");
        case UpdateFailureCause::None:
        case UpdateFailureCause::Other:
            break;
        }
        // Causes without words of their own get the general failure text, so a failed row always
        // asks for a status.
        return text("statusUpdateFailed");
    };

    // A valid _clock replaces the system time, so the time left can be worked out for a fixed
    // moment.
    const QDateTime now = _clock.isValid() ? _clock : QDateTime::currentDateTime();
    const QString version = update.version.isEmpty() ? QStringLiteral("…") : update.version;
    switch (update.kind) {
    case UpdateOutcome::Kind::Queued:
        set(Mark::Queued, QString(), mutedColor(_dark), text("statusQueued"));
        break;
    case UpdateOutcome::Kind::Unlocking:
        set(Mark::Updating, QString(), infoColor(_dark), text("statusUnlocking"));
        break;
    case UpdateOutcome::Kind::Downloading:
        set(Mark::Updating, QString(), infoColor(_dark), text("statusDownloading", version));
        break;
    case UpdateOutcome::Kind::Uploading:
        set(Mark::Updating, QString(), infoColor(_dark), text("statusUploading", version));
        break;
    case UpdateOutcome::Kind::Failed:
    case UpdateOutcome::Kind::CouldNotCheck:
    case UpdateOutcome::Kind::Unchanged:
    case UpdateOutcome::Kind::Unreachable:
        set(Mark::Failure, QStringLiteral("error"), failureColor(_dark), causeStatus(failureCause(update)));
        break;
    case UpdateOutcome::Kind::NoUpdateInChannel:
        set(Mark::NoUpdateInChannel, QStringLiteral("block"), warningColor(_dark),
            text("statusNoUpdateInChannel", index.data(MinerTableModel::ChannelRole).toString()));
        break;
    case UpdateOutcome::Kind::Cancelled:
        // Cancelled during its watch: the file went in, only the check was stopped.
        set(Mark::Cancelled, QStringLiteral("cancel"), mutedColor(_dark),
            update.watched ? text("statusUploaded", update.expected) : text("statusCancelled"));
        break;
    case UpdateOutcome::Kind::Uploaded:
        set(Mark::Success, QStringLiteral("check_circle"), ringColor(true, false, _dark),
            text("statusUploaded", update.version));
        break;
    case UpdateOutcome::Kind::Rebooting: {
        // What the watch knows, with the time it still gives the miner.
        const QString left = timeLeft(update.deadline, now);
        // Without a recorded expected version, the update's own version is what the miner should
        // come back with.
        const QString expected = update.expected.isEmpty() ? version : update.expected;
        // The most telling fact wins. No deadline means no countdown; a miner that is down shows
        // since when; one that answers with another version, say 1.2 when 1.3 is expected, shows
        // both; otherwise only the time left is added.
        QString status;
        if (!update.deadline.isValid())
            status = text("statusRebooting", version);
        else if (update.downSince.isValid())
            status
                = text("statusDownSince").arg(update.downSince.toLocalTime().toString(QStringLiteral("HH:mm")), left);
        else if (!update.seenVersion.isEmpty() && update.seenVersion != expected)
            status = text("statusBackOn").arg(update.seenVersion, expected, left);
        else
            status = text("statusRebootingLeft").arg(version, left);
        set(Mark::Rebooting, QStringLiteral("sync"), infoColor(_dark), status);
        break;
    }
    case UpdateOutcome::Kind::Updated:
        set(Mark::Success, QStringLiteral("check_circle"), ringColor(true, false, _dark),
            text("statusUpdated", update.version));
        break;
    case UpdateOutcome::Kind::None:
        break;
    }
    // An update that never happened leaves the detail and time unset, for the refresh result below
    // to fill.
    if (update.kind != UpdateOutcome::Kind::None) {
        look.detail = update.text;
        // Back on the old version: which one.
        if (update.kind == UpdateOutcome::Kind::Unchanged && update.text.isEmpty())
            look.detail = text("statusUnchanged", update.version.isEmpty() ? QStringLiteral("?") : update.version);
        look.at = update.at;
    }

    // A refresh that failed outranks an ended update's quieter marks: the miner may be gone.
    const bool busy = look.mark == Mark::Queued || look.mark == Mark::Updating || look.mark == Mark::Rebooting
        || look.mark == Mark::Failure;
    // Success, cancelled and no-update marks give way here, while a queued, running or failed
    // update keeps its own. Detail and time are replaced along with the status, so the tooltip
    // explains what the row shows.
    if (refresh.failed() && !busy) {
        const bool description = refresh.kind == RefreshOutcome::Kind::DescriptionFailed;
        set(Mark::RefreshFailed, QStringLiteral("report"), warningColor(_dark),
            text(description ? "statusDescriptionFailed" : "statusCatalogueFailed"));
        look.detail = refresh.text;
        look.at = refresh.at;
    } else if (look.mark == Mark::None && index.data(MinerTableModel::UpToDateRole).toBool()) {
        set(Mark::UpToDate, QStringLiteral("verified_user"), infoColor(_dark), text("statusUpToDate"));
        // The time is the refresh's, as no update outcome is being shown.
        look.at = refresh.at;
    }
    // This does not depend on which mark won: a row busy updating still explains its empty cells.
    // value(1) gives an empty string when the list is too short.
    if (refresh.kind == RefreshOutcome::Kind::DescriptionFailed
        && index.data(MinerTableModel::CellsRole).toStringList().value(1).isEmpty())
        look.placeholder = text("statusDescriptionFailed");

    // Any failure is red whatever its percentage: a solid ring, the arc darker on it.
    if (look.mark == Mark::Failure || hasError) {
        // The error flag can be set while another mark stands, such as a failed refresh. The ring
        // and percentage then turn red, but that mark keeps its icon and words; only a row without
        // a mark gets the general failure.
        const QColor red = failureColor(_dark);
        look.track = _dark ? QColor(0xc6, 0x28, 0x28) : QColor(0xef, 0x53, 0x50);
        look.ring = _dark ? QColor(0xff, 0x8a, 0x80) : QColor(0xb7, 0x1c, 0x1c);
        look.percentColor = red;
        if (look.mark == Mark::None)
            set(Mark::Failure, QStringLiteral("error"), red, text("statusUpdateFailed"));
    }

    // Every colour on the row stands out from the row's own background, a selected one too:
    // words at 4.5:1, the ring's arc, the badge and the box at 3:1.
    using namespace Contrast;
    // This has to stay after every colour choice above, since a colour set later would miss the
    // correction. The ring's track is left as it is.
    look.statusColor = readable(look.statusColor, look.background, Contrast::text);
    look.percentColor = readable(look.percentColor, look.background, Contrast::text);
    look.markColor = readable(look.markColor, look.background, Contrast::control);
    look.ring = readable(look.ring, look.background, Contrast::control);
    look.focusColor = readable(look.focusColor, look.background, Contrast::control);
    look.addressColor = readable(addressColor(_dark), look.background, Contrast::text);
    look.textColor
        = readable(_dark ? QColor(0xee, 0xee, 0xee) : QColor(0x21, 0x21, 0x21), look.background, Contrast::text);
    // Takes the text colour after its correction, so this line must follow the one that sets it.
    look.box = CheckIndicator::look(look.background, infoColor(_dark), look.textColor, _boxesEnabled);
    return look;
}

// The pre-wrap style keeps the line breaks that statusReport() puts between its lines, which rich
// text would otherwise fold into spaces. A device text such as <b> appears literally. Empty text
// stays empty and gets no paragraph.
QString MinerRowDelegate::plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Escaped inside a paragraph of its own: QToolTip takes anything that looks like markup as
    // rich text, and these texts come from devices and services.
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

// Looks for a cut cell under the point first, then a cut name, and falls back to the status
// report. Text that fits is not repeated in a tip, so pointing at it gives the status.
QString MinerRowDelegate::toolTipAt(
    const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &point) const
{
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const int boxSize = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, widget);
    const MinerRowLayout layout
        = MinerRowLayout::compute(option.rect, option.fontMetrics, option.direction, boxSize, _plan);
    const QStringList cells = index.data(MinerTableModel::CellsRole).toStringList();
    for (int i = 0; i < MinerTableModel::cellCount && i < cells.size(); ++i) {
        // The same 3 px inset as in paintLook(), so a cell counts as cut exactly when its drawn
        // text is shortened.
        const QRect cell = layout.cells[size_t(i)].adjusted(3, 0, -3, 0);
        if (cell.contains(point) && option.fontMetrics.horizontalAdvance(cells.at(i)) > cell.width())
            return cells.at(i);
    }
    const QString name = index.data(MinerTableModel::NameRole).toString();
    if (layout.title.contains(point) && option.fontMetrics.horizontalAdvance(name) > layout.title.width())
        return name;
    return look(index).statusReport();
}

// Handles only tooltip requests on a valid row and leaves the rest to the base class. Empty text
// hides any tip still open from another row, and the row's rectangle limits where the new one
// stays up.
bool MinerRowDelegate::helpEvent(
    QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString text = toolTipAt(option, index, event->pos());
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPos(), plainToolTip(text), view->viewport(), option.rect);
    return true;
}

// The width is a nominal 60 px per column, as the real widths follow from the row when it is
// drawn. The height depends on the font alone, so rows with the same font are equally high.
QSize MinerRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return { MinerRowLayout::leadingWidth + MinerRowLayout::trailingWidth + 7 * 60,
        MinerRowLayout::rowHeight(option.fontMetrics) };
}

void MinerRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    ++_paintCount;
    paintLook(painter, option, index, look(index, option.state.testFlag(QStyle::State_HasFocus)));
}

// Draws from a finished look and decides no status itself. The background goes first and the focus
// frame last, so nothing covers the frame.
void MinerRowDelegate::paintLook(
    QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index, const MinerRowLook &look) const
{
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const Qt::LayoutDirection direction = option.direction;
    const bool selected = index.data(MinerTableModel::SelectedRole).toBool();
    const int boxSize = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, widget);
    const MinerRowLayout layout = MinerRowLayout::compute(option.rect, option.fontMetrics, direction, boxSize, _plan);

    painter->save();
    painter->fillRect(option.rect, look.background);
    // The thin divider between neighbouring rows.
    painter->setPen(option.palette.color(QPalette::Mid));
    // The divider uses the row's own last pixel line, which the focus frame leaves free.
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());

    // Progress ring with its percentage inside.
    ProgressRing::paint(*painter, layout.ring,
        { .progress = look.progress,
            .determinate = look.determinate,
            .color = look.ring,
            .track = look.track,
            .phase = ProgressRing::phaseNow(),
            .width = 3.5 });
    QFont small = option.font;
    small.setPointSizeF(option.font.pointSizeF() * 0.72);
    if (look.mark == MinerRowLook::Mark::Failure)
        small.setBold(true);
    painter->setFont(small);
    painter->setPen(look.percentColor);
    painter->drawText(layout.ring, Qt::AlignCenter, look.percent);

    // The status badge on the ring's lower trailing edge.
    if (!look.markIcon.isEmpty()) {
        // The outline in the row's background colour separates the badge from the ring it
        // overlaps. The glyph is set 4 px smaller than the 18 px badge, so it stays inside the
        // circle.
        const QRect badge = MinerRowLayout::badge(layout, direction);
        const int side = badge.width();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(look.background, 2));
        painter->setBrush(look.markColor);
        painter->drawEllipse(badge);
        painter->setFont(MaterialIcons::font(side - 4));
        painter->setPen(Contrast::onColor(look.markColor));
        painter->drawText(badge, Qt::AlignCenter, MaterialIcons::glyph(look.markIcon));
        // The brush is cleared so that later shapes are not filled with the badge's colour.
        painter->setBrush(Qt::NoBrush);
    }

    // Text starts at the row's leading side: the left, or the right in a right-to-left window.
    const Qt::Alignment leading = QStyle::visualAlignment(direction, Qt::AlignLeft | Qt::AlignVCenter);
    const Qt::Alignment trailing = QStyle::visualAlignment(direction, Qt::AlignRight | Qt::AlignVCenter);

    // Address line, in blue; the status at its other end.
    painter->setFont(option.font);
    painter->setPen(look.addressColor);
    const QString name = index.data(MinerTableModel::NameRole).toString();
    const QString shownName = option.fontMetrics.elidedText(name, Qt::ElideRight, layout.title.width());
    painter->drawText(layout.title, leading, shownName);
    if (!look.status.isEmpty()) {
        // Measured from the name as drawn, after any shortening, with a 24 px gap. A 300 px line
        // with a 120 px name leaves 156 px for the status; if the name fills the line, the status
        // is left out instead of overlapping it.
        const int room = layout.title.width() - option.fontMetrics.horizontalAdvance(shownName) - 24;
        if (room > 0) {
            painter->setPen(look.statusColor);
            painter->drawText(layout.title, trailing, option.fontMetrics.elidedText(look.status, Qt::ElideRight, room));
        }
    }

    // The seven cells; over the empty description cells, why they are empty.
    painter->setPen(look.textColor);
    const QStringList cells = index.data(MinerTableModel::CellsRole).toStringList();
    // Both limits are needed: the layout has a fixed number of cells, and the model's list may be
    // shorter.
    for (int i = 0; i < MinerTableModel::cellCount && i < cells.size(); ++i) {
        const QRect cell = layout.cells[size_t(i)].adjusted(3, 0, -3, 0);
        painter->drawText(cell, leading, option.fontMetrics.elidedText(cells.at(i), Qt::ElideRight, cell.width()));
    }
    // The text spans cells 1 to 5. Uniting the two outer rectangles works in either direction,
    // since it does not matter which one is on the left.
    if (!look.placeholder.isEmpty()) {
        // Upright: the oblique face of the usual font has no Persian letters.
        const QRect span = layout.cells[1].united(layout.cells[5]).adjusted(3, 0, -3, 0);
        painter->setPen(look.statusColor);
        painter->drawText(span, leading, option.fontMetrics.elidedText(look.placeholder, Qt::ElideRight, span.width()));
    }

    // Selection box.
    CheckIndicator::paint(*painter, layout.box, selected ? Qt::Checked : Qt::Unchecked, look.box);

    // The keyboard's current row.
    if (look.focused) {
        // The badge may have switched antialiasing on, which would blur the frame's straight
        // edges.
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(QPen(look.focusColor, 2));
        painter->setBrush(Qt::NoBrush);
        // The 2 px pen straddles the rectangle's edge, so the inset keeps the frame inside the
        // row; the extra pixel at the bottom spares the divider.
        painter->drawRect(option.rect.adjusted(1, 1, -1, -2));
    }
    // Undoes every pen, brush, font and hint change, as the view uses the same painter for the
    // next rows.
    painter->restore();
}
