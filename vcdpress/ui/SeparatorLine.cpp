#include "vcdpress/ui/SeparatorLine.h"

#include <QPainter>

CSeparatorLine::CSeparatorLine(QWidget* parent) : QWidget(parent) {}

void CSeparatorLine::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width(), h = height();
    // The colours are read at every paint, so a change of the palette shows at once.
    QColor shadow = palette().color(QPalette::Dark), light = palette().color(QPalette::Light);
    QColor topLeft = sunken_ ? shadow : light, bottomRight = sunken_ ? light : shadow;
    if (w < h) {
        p.fillRect(QRect(w / 2 - 1, 0, 1, h), topLeft);
        p.fillRect(QRect(w / 2, 0, 1, h), bottomRight);
    } else {
        p.fillRect(QRect(0, h / 2 - 1, w, 1), topLeft);
        p.fillRect(QRect(0, h / 2, w, 1), bottomRight);
    }
}
