#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;
class QTimer;

// Circular progress indicators drawn with QPainter: the rows' update rings, the "Loading..."
// indicator and the Scan button's spinner share one look.
namespace ProgressRing
{

struct Look {
    double progress = 0; // 0..1, drawn when determinate
    bool determinate = true; // false: a spinning arc
    QColor color; // the arc
    QColor track; // the full circle under it; invalid: none
    qreal phase = 0; // 0..1, the spin's position (one turn per unit)
    qreal width = 3; // stroke width in pixels
};

void paint(QPainter &painter, const QRectF &rect, const Look &look);

// The spin phase shared by every spinning ring, from a steady clock: rings drawn at the same
// moment turn together and a repaint never restarts one.
qreal phaseNow();
// Milliseconds between two frames of a spinning ring.
constexpr int frameMs = 33;

} // namespace ProgressRing

// A spinning ring as a widget ("Loading...").
class BusyRing final : public QWidget
{
    Q_OBJECT

public:
    explicit BusyRing(QWidget *parent = nullptr);
    QSize sizeHint() const override { return { 40, 40 }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer *_frames;
};
