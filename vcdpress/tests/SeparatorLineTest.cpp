// The conversion dialog's etched line, painted offscreen: where the groove lies and which colour
// goes on which side.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>

#include "vcdpress/ui/SeparatorLine.h"

namespace {

QApplication& App()
{
    static int argc = 1;
    static char name[] = "vcdpress_ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// The control painted over a magenta background, which stays wherever it draws nothing.
QImage Paint(CSeparatorLine& line)
{
    QImage image(line.size(), QImage::Format_RGB32);
    image.fill(Qt::magenta);
    line.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(VcdpressSeparatorLine, ShadowAboveOrLeftOfHighlightThroughTheMiddle)
{
    App();
    struct Case {
        int w, h;
        bool vertical;
        int first;  // the shadow's row or column; the highlight's is the next
    } cases[] = {{400, 12, false, 5}, {10, 40, true, 4}, {20, 20, false, 9}, {257, 13, false, 5}};
    const QColor shadow(10, 20, 30), highlight(200, 210, 220);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        CSeparatorLine line;
        QPalette pal = line.palette();
        pal.setColor(QPalette::Dark, shadow);
        pal.setColor(QPalette::Light, highlight);
        line.setPalette(pal);
        line.resize(c.w, c.h);
        QImage image = Paint(line);
        int wrong = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                int at = c.vertical ? x : y;
                QColor want = at == c.first ? shadow : at == c.first + 1 ? highlight : QColor(Qt::magenta);
                wrong += image.pixelColor(x, y) != want;
            }
        EXPECT_EQ(wrong, 0);
    }
    // The colours are taken at each paint: a new palette shows at the next one.
    CSeparatorLine line;
    line.resize(400, 12);
    QPalette pal = line.palette();
    pal.setColor(QPalette::Dark, Qt::blue);
    pal.setColor(QPalette::Light, Qt::yellow);
    line.setPalette(pal);
    Paint(line);
    pal.setColor(QPalette::Dark, Qt::darkGreen);
    line.setPalette(pal);
    QImage image = Paint(line);
    EXPECT_EQ(image.pixelColor(200, 5), QColor(Qt::darkGreen));
    EXPECT_EQ(image.pixelColor(200, 6), QColor(Qt::yellow));
}

}  // namespace
