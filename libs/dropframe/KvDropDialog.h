#pragma once
// KvDropDialog: a dialog that receives files dropped from the desktop and can drag files out.
#include <QDialog>
#include <QPoint>
#include <QStringList>

class QMimeData;

class KvDropDialog : public QDialog {
 public:
  enum : uint32_t { DROPEFFECT_NONE = 0, DROPEFFECT_COPY = 1, DROPEFFECT_MOVE = 2, DROPEFFECT_LINK = 4 };
  KvDropDialog(int templateId, QWidget* parent);
  ~KvDropDialog() override;

  int TemplateId() const { return templateId_; }
  virtual void DoDataExchange() {}
  virtual bool OnInitDialog() { return true; }
  virtual void OnDestroy() {}
  void DragAcceptFiles(bool accept);
  // Drags the files out of the window with the allowed effects; true when they were dropped
  // somewhere, with the effect performed in effect.
  bool DoDragDrop2(const QStringList& paths, uint32_t& effect, bool flag);

  virtual uint32_t OnDragOver(const QMimeData* data, uint32_t keyState, QPoint point);
  virtual uint32_t OnDragOver(QPoint point);
  // Files dropped on the window (the dropped-files operation).
  virtual void OnFilesDropped(const QStringList& files);
  virtual void OnDeleteFiles(const QStringList& files);
  virtual uint32_t OnDragEnter(const QMimeData* data, uint32_t keyState, QPoint point);
  virtual uint32_t OnDropEx(const QMimeData* data, uint32_t dropEffect, uint32_t dropList, QPoint point);
  virtual bool OnDrop(const QMimeData* data, uint32_t dropEffect, QPoint point);
  virtual void OnDragLeave();

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  int templateId_;
  bool acceptFiles_ = false;
};
