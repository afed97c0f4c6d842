#pragma once
// The main dialog's position display: the player position as a time code or a frame count.  A
// left click switches the display, a right click asks for the go-to-frame dialog; both reach the
// parent as the notice WM_USER + 78 (the parent's OnTimeDisplayRequest).
#include <QWidget>

class CGotoFrameDlg;

class CTimeCodeWnd : public QWidget {
 public:
  static constexpr int kControlId = 1049;
  // What the parent hears: its handler gets (control id, request).
  using RequestProc = void (*)(void* parent, int id, int request);

  CTimeCodeWnd(QWidget* parent, RequestProc request, void* requestData);
  ~CTimeCodeWnd() override;

  void SetText(const QString& text);
  QString Text() const { return text_; }
  // "Go" in the go-to dialog: request 3 with the second flag, else 2.
  void NotifyGoTo(int secondFlag);
  int FrameMode() const { return frameMode_; }
  CGotoFrameDlg* GotoDialog() const { return gotoDlg_; }
  void AttachGotoDialog(CGotoFrameDlg* dlg) { gotoDlg_ = dlg; }
  // The placeholder drawn while the display is disabled, or the text.
  QString ShownText() const;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void Request(int request);

  int frameMode_ = 0;
  CGotoFrameDlg* gotoDlg_ = nullptr;
  QString text_;
  RequestProc request_;
  void* requestData_;
};
