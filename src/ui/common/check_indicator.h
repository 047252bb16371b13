#pragma once

#include <QColor>
#include <QRect>

class QPainter;

// The square of a check box, drawn the same way on the miner rows and the select-all box. The
// style's own square is nearly invisible on a dark background; this one keeps its edge and
// its fill at the contrast a control needs against whatever it stands on.
namespace CheckIndicator
{

struct Look {
    QColor edge; // the frame of an unchecked box
    QColor fill; // a checked or partly checked box
    QColor mark; // the tick or dash on the fill
};

// The colours for a box on `background`, from the accent and text colours of the theme.
// A disabled box keeps the same colours faded toward the background.
Look look(const QColor &background, const QColor &accent, const QColor &text, bool enabled = true);
void paint(QPainter &painter, const QRect &rect, Qt::CheckState state, const Look &look);

} // namespace CheckIndicator
