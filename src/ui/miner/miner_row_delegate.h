#pragma once

#include "l10n/app_localizations.h"
#include "ui/common/check_indicator.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QRect>
#include <QStyledItemDelegate>

#include <array>

// How wide the seven columns want to be: the widest text of each column's cells and its
// title. Columns share the room of a row by these, so the current version is never cut while
// another column has room to give; with nothing known yet they share it equally.
struct MinerColumnPlan {
    std::array<int, 7> cells {}; // widest cell text of each column, in pixels
    std::array<int, 7> titles {}; // each column's title (with room for the sort arrow)

    // The widths of the seven columns over `available` pixels (they add up to it). Titles are
    // cut before cells; when cells must be cut too, the current version keeps its width and
    // the other columns give up room alike.
    std::array<int, 7> widths(int available) const;
    bool operator==(const MinerColumnPlan &) const = default;
};

// Where the parts of one miner row stand: the ring, the address line, the seven cells and
// the selection box. Computed the same way for painting, for hit tests and for the header
// above the list, so the header's columns stand over the cells.
struct MinerRowLayout {
    static constexpr int leadingWidth = 64; // ring and its margins
    static constexpr int trailingWidth = 48; // selection box and its margins
    static constexpr int ringSize = 40;
    static constexpr int padding = 8;

    QRect ring;
    QRect title; // the whole address line
    std::array<QRect, 7> cells;
    QRect box;

    // `row`: the row's rectangle; `direction`: the rows are mirrored right to left.
    static MinerRowLayout compute(const QRect &row, const QFontMetrics &metrics, Qt::LayoutDirection direction,
        int boxSize, const MinerColumnPlan &plan = {});
    // The seven columns over the span of a row of that rectangle (the header uses them).
    static std::array<QRect, 7> columns(
        const QRect &row, Qt::LayoutDirection direction, const MinerColumnPlan &plan = {});
    // The status badge, on the ring's lower trailing edge.
    static QRect badge(const MinerRowLayout &layout, Qt::LayoutDirection direction);
    // Height of a row for a font.
    static int rowHeight(const QFontMetrics &metrics);
    // The part of the address line covered by the text itself (the tap target).
    static QRect titleText(
        const MinerRowLayout &layout, const QFontMetrics &metrics, const QString &name, Qt::LayoutDirection direction);
};

// Everything a miner row shows, decided from the row's data: `paint` only draws it, and tests
// read it. The status of the row is one mark (a badge on the ring) with a short text at the
// end of the address line; the full text behind it and its time are in the tooltip.
struct MinerRowLook {
    enum class Mark {
        None,
        Updating, // an update of this miner runs
        Success, // the miner took the file (and, when watched, came back with it)
        Failure, // the update failed, the miner came back unchanged or not at all
        NoUpdateInChannel,
        UpToDate, // already runs the version its channel offers
        Rebooting, // watched after the upload: waiting for it to come back
        Cancelled,
        RefreshFailed, // its description or the update list could not be read
        Queued, // part of the running bulk update, its turn has not come
    };

    QColor background;
    double progress = 0;
    bool determinate = true;
    QColor ring; // the arc
    QColor track; // the full circle under the arc
    QString percent;
    QColor percentColor;
    Mark mark = Mark::None;
    QString markIcon; // Material icon name of the badge on the ring; empty: no badge
    QColor markColor;
    QString status; // short, at the end of the address line
    QColor statusColor;
    QString placeholder; // drawn over the empty description cells
    QString detail; // the full text behind the status (a failure's text), plain
    QDateTime at; // when the outcome came
    bool focused = false; // the keyboard's current row
    QColor focusColor;
    // Text colours, each readable on `background` (4.5:1); the box at a control's 3:1.
    QColor addressColor;
    QColor textColor;
    CheckIndicator::Look box;

    // Status, detail and time, one per line: the tooltip and the text the row's menu copies.
    QString statusReport() const;
};

// Paints a whole miner row: green or grey background, the progress ring with its percentage,
// the blue address, the seven cells (elided) and the selection box. No widget per row.
class MinerRowDelegate final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit MinerRowDelegate(QObject *parent = nullptr);

    void setDarkMode(bool dark) { _dark = dark; }
    bool isDarkMode() const { return _dark; }
    void setLocalizations(const AppLocalizations &texts) { _texts = texts; }

    // What the row of `index` shows; `focused`: it is the keyboard's current row.
    MinerRowLook look(const QModelIndex &index, bool focused = false) const;
    // The time rows are drawn at (a watch's time left counts down to its deadline); invalid:
    // the current time.
    void setClock(const QDateTime &now) { _clock = now; }
    // A watch's time left as the row shows it: m:ss, never below 0:00.
    static QString timeLeft(const QDateTime &deadline, const QDateTime &now);
    // The plain text of the tooltip at `point` of a row drawn in `option`: the full text of a
    // cut cell or address, else the row's status report; empty when there is nothing to say.
    QString toolTipAt(const QStyleOptionViewItem &option, const QModelIndex &index, const QPoint &point) const;
    // `text` as a tooltip that shows it literally: devices' texts never render as markup.
    static QString plainToolTip(const QString &text);

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;
    // The selection boxes are drawn disabled while a bulk update runs.
    void setBoxesEnabled(bool enabled) { _boxesEnabled = enabled; }
    // How the columns share a row; the list measures the cells, the header the titles.
    const MinerColumnPlan &columnPlan() const { return _plan; }
    void setColumnCells(const std::array<int, 7> &cells) { _plan.cells = cells; }
    void setColumnTitles(const std::array<int, 7> &titles) { _plan.titles = titles; }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Colours, by theme.
    static QColor rowBackground(bool selected, bool dark);
    static QColor addressColor(bool dark);
    static QColor ringColor(bool hasSuccess, bool hasError, bool dark);
    static QColor trackColor(bool dark);
    static QColor failureColor(bool dark);
    static QColor warningColor(bool dark);
    static QColor infoColor(bool dark);
    static QColor mutedColor(bool dark);

    // How many rows have been painted (the benchmark checks that a change repaints one row).
    quint64 paintCount() const { return _paintCount; }

private:
    void paintLook(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index,
        const MinerRowLook &look) const;

    AppLocalizations _texts;
    MinerColumnPlan _plan;
    QDateTime _clock;
    bool _dark = false;
    bool _boxesEnabled = true;
    mutable quint64 _paintCount = 0;
};
