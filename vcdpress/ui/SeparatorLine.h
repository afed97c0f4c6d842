#pragma once
// The etched dividing line of the conversion dialog: a two-pixel groove through the middle of the
// control, horizontal unless the control is taller than wide.
#include <QWidget>

class CSeparatorLine : public QWidget {
public:
    explicit CSeparatorLine(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool sunken_ = true;
};
