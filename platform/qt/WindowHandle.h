#pragma once
// Window and drawing handles of the platform layer as the toolkit's objects: a window handle is
// a QWidget, a device context a QPainter.  Both sides of a COM call (the program and its
// in-process plug-ins) share one Qt library, so the pointers mean the same on either side.
#include <QPainter>
#include <QWidget>

#include "platform/com/OlePropertyPage.h"

struct HDC__;
using HDC = HDC__*;

inline HWND HwndOf(QWidget* w) { return reinterpret_cast<HWND>(w); }
inline QWidget* WidgetOf(HWND h) { return reinterpret_cast<QWidget*>(h); }
inline HDC HdcOf(QPainter* p) { return reinterpret_cast<HDC>(p); }
inline QPainter* PainterOf(HDC h) { return reinterpret_cast<QPainter*>(h); }
