/*
 * Translates Qt drag events into overridable handlers that answer with DROPEFFECT codes, and
 * starts outgoing file drags. An incoming drag goes through dragEnterEvent and dragMoveEvent,
 * which accept it when the handler returns a nonzero effect; dropEvent then passes the local paths
 * to OnFilesDropped. The window takes part only after DragAcceptFiles(true), because acceptFiles_
 * starts false.
 */
#include "libs/dropframe/KvDropDialog.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>

KvDropDialog::KvDropDialog(int templateId, QWidget* parent) : QDialog(parent), templateId_(templateId) {}
KvDropDialog::~KvDropDialog() = default;

void KvDropDialog::DragAcceptFiles(bool accept) {
  acceptFiles_ = accept;
  setAcceptDrops(accept);
}

bool KvDropDialog::DoDragDrop2(const QStringList& paths, uint32_t& effect, bool) {
  // setMimeData hands the MIME data to the drag, and Qt disposes of the drag after exec, so
  // neither is deleted here.
  auto* drag = new QDrag(this);
  auto* mime = new QMimeData;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  mime->setUrls(urls);
  drag->setMimeData(mime);
  // effect comes in as a mask and goes out as a single code: 3 allows copy and move, and a target
  // that moves the files turns it into 2.
  Qt::DropActions allowed;
  if (effect & DROPEFFECT_COPY) allowed |= Qt::CopyAction;
  if (effect & DROPEFFECT_MOVE) allowed |= Qt::MoveAction;
  if (effect & DROPEFFECT_LINK) allowed |= Qt::LinkAction;
  Qt::DropAction done = drag->exec(allowed ? allowed : Qt::CopyAction);
  effect = done == Qt::MoveAction ? DROPEFFECT_MOVE : done == Qt::CopyAction ? DROPEFFECT_COPY
           : done == Qt::LinkAction ? DROPEFFECT_LINK : DROPEFFECT_NONE;
  return done != Qt::IgnoreAction;
}

uint32_t KvDropDialog::OnDragOver(const QMimeData* data, uint32_t, QPoint) {
  return data && data->hasUrls() ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}
uint32_t KvDropDialog::OnDragOver(QPoint) { return DROPEFFECT_NONE; }
void KvDropDialog::OnFilesDropped(const QStringList&) {}
void KvDropDialog::OnDeleteFiles(const QStringList&) {}
// Entering asks the same question as moving, so a subclass that overrides the three-argument
// OnDragOver governs both.
uint32_t KvDropDialog::OnDragEnter(const QMimeData* data, uint32_t keyState, QPoint point) {
  return OnDragOver(data, keyState, point);
}
uint32_t KvDropDialog::OnDropEx(const QMimeData*, uint32_t, uint32_t, QPoint) { return static_cast<uint32_t>(-1); }
bool KvDropDialog::OnDrop(const QMimeData*, uint32_t, QPoint) { return false; }
void KvDropDialog::OnDragLeave() {}

void KvDropDialog::dragEnterEvent(QDragEnterEvent* e) {
  if (acceptFiles_ && e->mimeData()->hasUrls() && OnDragEnter(e->mimeData(), 0, e->position().toPoint()))
    e->acceptProposedAction();
}

void KvDropDialog::dragMoveEvent(QDragMoveEvent* e) {
  if (acceptFiles_ && OnDragOver(e->mimeData(), 0, e->position().toPoint())) e->acceptProposedAction();
}

void KvDropDialog::dragLeaveEvent(QDragLeaveEvent*) { OnDragLeave(); }

void KvDropDialog::dropEvent(QDropEvent* e) {
  QStringList files;
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile()) files << u.toLocalFile();
  // A drop of web links alone yields no paths, and OnFilesDropped is not called.
  if (files.isEmpty()) return;
  e->acceptProposedAction();
  OnFilesDropped(files);
}
