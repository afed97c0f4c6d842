// The lists' clipboard (Copy, Cut, Paste of the Edit commands and of the list menu), dragging
// list items within and between the lists and files out of the window to other programs, and
// the corner's size cursor.
#include <QApplication>
#include <QBitmap>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWindow>

#include "app/CChartWnd.h"
#include "app/CFilterClip.h"
#include "app/CMainDlg.h"
#include "app/CPlayerWnd.h"
#include "app/EngineSeam.h"
#include "engine/Engine.h"

namespace {
constexpr int kItemRole = Qt::UserRole + 1;  // the item's engine object, as the lists keep it
constexpr int kImageIndexRole = Qt::UserRole + 2;

// The pointer is kept in the item as a plain integer. An item without that data reads as 0, so the
// result is null both for a missing item and for a row that stands for no object, and callers must
// test for it.
KvObject* ObjectOf(const QListWidgetItem* item) {
  return item ? reinterpret_cast<KvObject*>(static_cast<quintptr>(item->data(kItemRole).value<qulonglong>())) : nullptr;
}
// A null object is neither filter nor file, so both tests can take the result of ObjectOf
// directly.
bool IsFilter(KvObject* o) { return o && EngineIsType(o, ENGINE_FILTER); }
bool IsFile(KvObject* o) { return o && EngineIsType(o, ENGINE_FILE); }
}  // namespace

// ---- clipboard ----

bool CMainDlg::IsListCommandEnabled(int id) const {
  // Without a focused list copy and cut are off; paste makes its own check in CanPaste.
  CSkinListCtrl* list = GetFocusedList();
  const bool selected = list && !list->selectedItems().isEmpty();
  switch (id) {
    case 57634: return list && list != outputList_ && selected;                    // copy
    case 57635: return list && list == clipList_ && selected && !EditorRunning();  // cut
    case 57637: return CanPaste();                                                // paste
    default: return false;
  }
}

// The result tells whether the id is a list command, not whether anything happened: each handler
// checks again and may return without effect.
bool CMainDlg::OnListCommand(int id) {
  switch (id) {
    case 57634: OnEditCopy(); return true;
    case 57635: OnEditCut(); return true;
    case 57637: OnEditPaste(); return true;
    default: return false;
  }
}

// Walking the rows instead of asking for the selection gives the objects in row order, which paste
// and trace then follow. A null list yields an empty vector, and rows without an object are passed
// over.
std::vector<KvObject*> CMainDlg::SelectedObjects(CSkinListCtrl* list, bool forCut) const {
  std::vector<KvObject*> out;
  for (int i = 0; list && i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    if (!item->isSelected()) continue;
    KvObject* o = ObjectOf(item);
    if (!o) continue;
    // Cut takes files, filters and, in a filter mode, anything; never the clips of the cut mode.
    if (forCut && !(IsFile(o) || IsFilter(o) || filterMode_ != 0)) continue;
    out.push_back(o);
  }
  return out;
}

// The clipboard holds plain object pointers and the list they came from, not copies. An object is
// duplicated or added at paste time, in the state it has then.
void CMainDlg::OnEditCopy() {
  if (!IsListCommandEnabled(57634)) return;
  CSkinListCtrl* list = GetFocusedList();
  clipboard_ = SelectedObjects(list, false);
  clipboardCut_ = 0;
  clipboardSource_ = list;
}

// Cutting removes no row yet; it marks the objects, and the paste does the rest. When
// SelectedObjects filters out the whole selection, the clipboard becomes empty and CanPaste
// refuses.
void CMainDlg::OnEditCut() {
  if (!IsListCommandEnabled(57635)) return;
  CSkinListCtrl* list = GetFocusedList();
  clipboard_ = SelectedObjects(list, true);
  clipboardCut_ = 1;
  clipboardSource_ = list;
}

bool CMainDlg::CanPaste() const {
  if (EditorRunning() || clipboard_.empty()) return false;
  CSkinListCtrl* list = GetFocusedList();
  if (!list) return false;
  // The clip list accepts its own objects, since TransferTo can duplicate them there; for another
  // list, source and target must differ.
  return (list == clipList_ && clipboardSource_ == clipList_) || list != clipboardSource_;
}

void CMainDlg::OnEditPaste() {
  CSkinListCtrl* list = GetFocusedList();
  if (!list || !CanPaste()) return;
  // A separate copy is handed on because the transfer takes it by reference: were ForgetListObject
  // to erase from clipboard_ meanwhile, the loops over the vector would break.
  const std::vector<KvObject*> objects = clipboard_;
  TransferItems(list, clipboardSource_, objects, clipboardCut_ != 0);
  // A cut can be pasted once, while a copy stays on the clipboard for further pastes.
  if (clipboardCut_) clipboard_.clear();
}

// Both vectors hold bare pointers, so an object that goes away has to be taken out of them here
// first. An object that is in neither is no error, and duplicates go together.
void CMainDlg::ForgetListObject(KvObject* obj) {
  clipboard_.erase(std::remove(clipboard_.begin(), clipboard_.end(), obj), clipboard_.end());
  dragList_.erase(std::remove(dragList_.begin(), dragList_.end(), obj), dragList_.end());
}

void CMainDlg::TransferItems(QWidget* target, CSkinListCtrl* source, const std::vector<KvObject*>& objects, bool cut) {
  if (!target) return;
  // The two numbers serve the trace line alone; the branch taken depends on the widget pointers in
  // TransferTo. Any other target is traced as 1077, any other source as 0.
  const int id = target == clipList_ ? 1000 : target == inputList_ ? 1006 : target == outputList_ ? 1033
                 : target == logList_ ? 1055 : target == player_ ? 1080 : 1077;
  const int from = source == clipList_ ? 1000 : source == inputList_ ? 1006 : source == outputList_ ? 1033 : 0;
  AppTrace(QString("transfer %1 -> %2 objects %3%4").arg(from).arg(id).arg(objects.size()).arg(cut ? " cut" : "").toUtf8().constData());
  TransferTo(target, source, objects, cut);
  TraceLists();
}

// The counts stand in the order input, clips, output, with 0 for a list that does not exist.
void CMainDlg::TraceLists() const {
  AppTrace(QString("lists %1 %2 %3")
               .arg(inputList_ ? inputList_->count() : 0)
               .arg(clipList_ ? clipList_->count() : 0)
               .arg(outputList_ ? outputList_->count() : 0)
               .toUtf8()
               .constData());
}

// The target decides the branch, and for some targets the source too. A pair that fits no branch,
// such as a drop on the output list, changes nothing.
void CMainDlg::TransferTo(QWidget* target, CSkinListCtrl* source, const std::vector<KvObject*>& objects, bool cut) {
  if (target == clipList_ && source == clipList_) {
    // A cut put back into its own list has nothing to do, as its rows were not taken out.
    if (cut) return;
    for (KvObject* o : objects) {
      if (filterMode_ != 0) {
        if (!IsFilter(o)) continue;
        // Two engine filters must not share one CFilterClip, so the data is cloned first and the
        // new filter gets the same parent, class and time range as the old one.
        auto* original = static_cast<CFilterClip*>(EngineGetFilterData(o));
        CFilterClip* clone = original ? original->Clone() : nullptr;
        if (!clone) continue;
        KvObject* f = EngineCreateFilter(EngineGetParent(o), EngineGetFilterClass(o), EngineGetStart(o), EngineGetEnd(o), clone);
        // Until the engine has made the filter the clone belongs to this loop and must be deleted
        // here; afterwards it is the filter's data and gets its back pointer.
        if (!f) {
          delete clone;
          continue;
        }
        clone->filter = f;
        InsertClipItem(f, FormatClipCaption(f), -1);
      } else {
        if (!o || !EngineIsType(o, ENGINE_CLIP)) continue;
        KvObject* file = EngineGetSourceFile(o);
        // The length is measured on the timeline but the range is given in file time. A clip lying
        // at 10 to 14 with offset 3 has length 4 and is appended with the range 3 to 7.
        const double in = EngineGetClipOffset(o), length = EngineGetEnd(o) - EngineGetStart(o);
        KvObject* c = file ? EngineAppendClip(editTarget_, file, in, in + length) : nullptr;
        if (!c) continue;
        // A slot row has to part two neighbouring clips, so one is added when the last row is not
        // a slot already. In an empty list the clip comes first without one.
        if (clipList_->count() > 0 && !IsSlotRow(clipList_, clipList_->count() - 1)) InsertSlotItem(clipList_->count());
        InsertClipItem(c, "copy", -1);
      }
    }
    if (chart_) chart_->Refresh();
    return;
  }
  if (target == clipList_) {
    if (busy_ || EditorRunning()) return;
    for (KvObject* o : objects) {
      // From another list only files can be laid on the timeline, each with its full duration;
      // after a cut the row leaves the source list as its file is handled.
      if (!IsFile(o)) continue;
      AddClipRange(o, 0, EngineGetDuration(o));
      if (cut) RemoveListItemByData(source, o);
    }
    return;
  }
  if (target == inputList_) {
    if (!objects.empty() && !IsFilter(objects.front())) {
      PausePlayback();
      UpdateControls();
    }
    return;
  }
  if (target == logList_ || target == GetDlgItem(1077) || target == player_) {
    // The centre area takes objects from the input list alone and plays just the first of them,
    // provided SelectClip accepts it.
    if (source != inputList_ || objects.empty() || busy_ || EditorRunning()) return;
    if (SelectClip(objects.front())) OnPlayPause();
  }
}

// ---- dragging ----

bool CMainDlg::ListDragFilter(QObject* o, QEvent* e) {
  // Mouse events of an item view arrive at its viewport, so the viewports are compared, not the
  // lists. Returning true swallows the event; false lets the list handle it as well.
  CSkinListCtrl* list = nullptr;
  for (CSkinListCtrl* l : {inputList_, clipList_, outputList_})
    if (l && o == l->viewport()) list = l;
  if (!list) return false;
  // Where the window could not take the pointer (a platform without grabs), the list's own
  // events carry the drag on.
  if (dragging_ && e->type() == QEvent::MouseMove) return OnDragMouseMove(static_cast<QMouseEvent*>(e));
  if (dragging_ && e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton)
    return OnDragMouseRelease(static_cast<QMouseEvent*>(e));
  // The press is merely noted and passed on, because the list must still update its selection,
  // which the begin-drag test below reads.
  if (e->type() == QEvent::MouseButtonPress) {
    auto* m = static_cast<QMouseEvent*>(e);
    if (m->button() == Qt::LeftButton) {
      pressList_ = list;
      pressPoint_ = m->position().toPoint();
    }
    return false;
  }
  if (e->type() == QEvent::MouseMove && !dragging_ && pressList_ == list) {
    auto* m = static_cast<QMouseEvent*>(e);
    if (!(m->buttons() & Qt::LeftButton)) return false;
    // The distance is the sum of both axes. With a start distance of 10, a move of 6 right and 3
    // down counts 9 and is still a click; one more pixel begins the drag.
    if ((m->position().toPoint() - pressPoint_).manhattanLength() < QApplication::startDragDistance()) return false;
    // The begin-drag notice: only from an item that is selected.
    QListWidgetItem* item = list->itemAt(pressPoint_);
    if (!item || !item->isSelected()) return false;
    // Forgetting the press before the drag begins stops later moves from trying again when
    // BeginListDrag finds nothing it may take.
    pressList_ = nullptr;
    BeginListDrag(list, pressPoint_);
    return dragging_ != 0;
  }
  if (e->type() == QEvent::MouseButtonRelease) pressList_ = nullptr;
  return false;
}

// Collects the draggable objects, builds the floating picture and takes the pointer. If nothing
// may be dragged it returns with dragging_ still 0, which ListDragFilter uses to leave the event
// to the list.
void CMainDlg::BeginListDrag(CSkinListCtrl* list, QPoint) {
  dragList_.clear();
  firstDragged_ = -1;
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    KvObject* o = ObjectOf(item);
    if (!item->isSelected() || !o) continue;
    // In the cut mode a filter row stays put, and so does a clip right beside one. With clip,
    // filter, clip, clip all selected, rows 0 to 2 are skipped and just row 3 is dragged.
    if (list == clipList_ && filterMode_ == 0) {
      const bool neighbourFilter = (i > 0 && IsFilter(ObjectOf(list->item(i - 1)))) ||
                                   (i + 1 < list->count() && IsFilter(ObjectOf(list->item(i + 1))));
      if (IsFilter(o) || neighbourFilter) continue;
    }
    if (firstDragged_ < 0) firstDragged_ = i;
    dragList_.push_back(o);
  }
  if (dragList_.empty()) return;
  QPoint corner;
  const QPixmap image = CreateListDragImage(list, &corner);
  // The picture is a window of its own so that it can leave the main window. It lets input through
  // and does not activate, so the pointer reaches what lies below and the focus stays.
  dragImage_ = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
  dragImage_->setObjectName("dragImage");
  dragImage_->setAttribute(Qt::WA_ShowWithoutActivating);
  dragImage_->setPixmap(image);
  dragImage_->resize(image.size());
  // This green must match the fill colour in CreateListDragImage; the mask cuts it away so that
  // only icons and captions show. The image is null when no selected item is in view.
  if (!image.isNull()) dragImage_->setMask(image.createMaskFromColor(QColor(0, 255, 0), Qt::MaskInColor));
  dragging_ = 1;
  dragSource_ = list;
  dropTarget_ = list;
  // ShowDragImage places the picture from dragPoint_, so the point has to be set before the call.
  dragPoint_ = QCursor::pos();
  ShowDragImage(true);
  // With the pointer grabbed, moves and the release come to this window even when they happen
  // outside it.
  grabMouse();
}

QPixmap CMainDlg::CreateListDragImage(CSkinListCtrl* list, QPoint* corner) const {
  QRect unite;
  std::vector<std::pair<QRect, QListWidgetItem*>> shown;
  const QRect client = list->viewport()->rect();
  for (QListWidgetItem* item : list->selectedItems()) {
    QRect r = list->visualItemRect(item);
    if (!r.intersects(client)) continue;  // only the visible ones
    // The rectangle is trimmed at the sides to the viewport, which keeps the picture no wider than
    // the list; its height is left as it is.
    r.setLeft(std::max(r.left(), 0));
    r.setRight(std::min(r.right(), client.right()));
    shown.push_back({r, item});
    // Uniting with the initial null rectangle gives the other one, so the first item needs no
    // special case.
    unite = unite.united(r);
  }
  if (shown.empty()) return QPixmap();
  QPixmap pix(unite.size());
  pix.fill(QColor(0, 255, 0));
  QPainter p(&pix);
  for (auto& [r, item] : shown) {
    const QPixmap icon = item->icon().pixmap(list->iconSize());
    // Item rectangles are in viewport coordinates, the pixmap starts at the union's corner. With
    // the corner at 40,10 an item at 100,10 is drawn at 60,0.
    const QPoint at = r.topLeft() - unite.topLeft();
    p.drawPixmap(at.x() + (r.width() - icon.width()) / 2, at.y(), icon);
    p.setPen(Qt::black);
    p.drawText(QRect(at.x(), at.y() + icon.height(), r.width(), r.height() - icon.height()), Qt::AlignHCenter | Qt::AlignTop,
               item->text());
  }
  p.end();
  if (corner) *corner = unite.topLeft();
  return pix;
}

void CMainDlg::ShowDragImage(bool show) {
  if (!dragImage_) return;
  if (show) {
    // The picture hangs 25 pixels up and left of the pointer: a pointer at 300,200 puts its corner
    // at 275,175.
    dragImage_->move(dragPoint_ - QPoint(25, 25));
    dragImage_->show();
  } else {
    dragImage_->hide();
  }
}

// Stops scrolling, the grab and the picture, but leaves dragList_ and dragSource_ alone, since the
// release handler still needs them for the drop.
void CMainDlg::EndListDrag() {
  StopDragScroll();
  if (QWidget::mouseGrabber() == this) releaseMouse();
  dragging_ = 0;
  delete dragImage_;
  dragImage_ = nullptr;
}

bool CMainDlg::OnDragMouseMove(QMouseEvent* e) {
  if (!dragging_) return false;
  const QPoint global = e->globalPosition().toPoint();
  dragPoint_ = global;
  ShowDragImage(false);
  // Leaving the window frame with items of the input list turns the drag into a file drag for
  // other programs; from the other lists it goes on inside this window.
  if (!frameGeometry().contains(global) && dragSource_ == inputList_) {
    // The grab has to go first, as the system's drag loop needs the pointer itself.
    releaseMouse();
    QStringList paths;
    for (KvObject* o : dragList_)
      if (IsFile(o)) paths << QString::fromUtf8(EngineGetFileName(o));
    uint32_t effect = DROPEFFECT_MOVE;
    const bool dropped = !paths.isEmpty() && DoDragDrop2(paths, effect, false);
    AppTrace(QString("drag out %1 effect %2").arg(paths.size()).arg(dropped ? effect : 0).toUtf8().constData());
    if (dropped) {
      // The loop below works on a copy because removing rows may go along with changes to
      // dragList_, and an erased entry would upset the iteration.
      const std::vector<KvObject*> dragged = dragList_;
      EndListDrag();
      if (effect == DROPEFFECT_MOVE)
        for (KvObject* o : dragged) RemoveListItemByData(inputList_, o);
      dragList_.clear();
      TraceLists();
      return true;
    }
    // Without a drop, or without a single file path, the drag is not over: the pointer is taken
    // again and the items can still be dropped in the window.
    grabMouse();
    ShowDragImage(true);
    return true;
  }
  // Scrolling depends on the horizontal position alone. In a viewport 400 wide, -1 scrolls back,
  // 401 scrolls forward, and 0 to 400 stops it.
  const QPoint p = dragSource_->viewport()->mapFromGlobal(global);
  if (p.x() < 0) StartDragScroll(1);
  else if (p.x() > dragSource_->viewport()->width()) StartDragScroll(2);
  else StopDragScroll();
  ShowDragImage(true);
  return true;
}

bool CMainDlg::OnDragMouseRelease(QMouseEvent* e) {
  if (!dragging_) return false;
  const QPoint global = e->globalPosition().toPoint();
  playerContentIndex_ = -1;
  // The drag is ended before the drop is carried out, so the pointer is free and the picture gone
  // if the drop opens a message box or takes long.
  EndListDrag();
  // The control under the release point: the list, page area, log or player it belongs to.
  QWidget* under = childAt(mapFromGlobal(global));
  QWidget* target = nullptr;
  // childAt gives the innermost widget, for a list its viewport, so the search climbs the parents
  // until it meets a known target or the window itself.
  for (QWidget* w = under; w && w != this; w = w->parentWidget())
    if (w == inputList_ || w == clipList_ || w == outputList_ || w == logList_ || w == player_ || w == GetDlgItem(1077)) {
      target = w;
      break;
    }
  dropTarget_ = target;
  // A release over anything else ends the drag without touching the lists.
  if (!target) return true;
  if (target == dragSource_) DropInSameList(dragSource_->viewport()->mapFromGlobal(global));
  else TransferItems(target, dragSource_, dragList_, false);
  return true;
}

// This is called on each move outside the list. A running timer is left alone and only the
// direction changes, as restarting it would keep putting off the next step while the pointer
// moves.
void CMainDlg::StartDragScroll(int direction) {
  scrollDirection_ = direction;
  if (!timer11_.isActive()) timer11_.start(100, this);
}

void CMainDlg::StopDragScroll() { timer11_.stop(); }

void CMainDlg::OnDragScrollTimer() {
  if (!dragImage_ || !clipList_) return;
  ShowDragImage(false);
  clipList_->horizontalScrollBar()->triggerAction(scrollDirection_ == 1 ? QAbstractSlider::SliderSingleStepSub
                                                                        : QAbstractSlider::SliderSingleStepAdd);
  ShowDragImage(true);
}

void CMainDlg::DropInSameList(QPoint point) {
  CSkinListCtrl* list = dragSource_;
  AppTrace(list == inputList_ ? "drop in 1006" : "drop in 1000");
  auto dragged = [&](KvObject* o) { return std::find(dragList_.begin(), dragList_.end(), o) != dragList_.end(); };
  if (list == clipList_) {
    // Clips move on the timeline first; the list changes only when the engine takes the edit.
    if (filterMode_ != 0) return;
    // The rows are gathered in ascending order, along with the anchor for the drop, before
    // MoveClipItems changes anything.
    std::vector<int> rows;
    for (int i = 0; i < list->count(); ++i)
      if (dragged(ObjectOf(list->item(i)))) rows.push_back(i);
    MoveClipItems(rows, DropAnchorAt(point, rows));
    return;
  }
  if (list != inputList_) return;
  // The anchor: the nearest item left of the point that is not dragged (later ones win ties).
  int anchor = -1;
  long best = -1;
  for (int i = list->count() - 1; i >= 0; --i) {
    QListWidgetItem* item = list->item(i);
    if (dragged(ObjectOf(item))) continue;
    const QPoint c = list->visualItemRect(item).center();
    // An item counts as left only if its centre is strictly left of the point. For a drop at
    // 200,50, a centre at 140,50 scores 3600 and one at 150,130 scores 8900, so the first becomes
    // the anchor.
    if (c.x() >= point.x()) continue;
    const long d = static_cast<long>(c.x() - point.x()) * (c.x() - point.x()) + static_cast<long>(c.y() - point.y()) * (c.y() - point.y());
    if (best < 0 || d < best) {
      best = d;
      anchor = i;
    }
  }
  struct Entry {
    KvObject* obj;
    QString text;
    QIcon icon;
    QVariant image;
  };
  std::vector<Entry> first, moved, second;
  KvObject* anchorObj = anchor >= 0 ? ObjectOf(list->item(anchor)) : nullptr;
  // With no anchor the flag is set from the start: the items left in place all go to the second
  // part and the dragged ones come first.
  bool pastAnchor = anchor < 0;
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    Entry e{ObjectOf(item), item->text(), item->icon(), item->data(kImageIndexRole)};
    if (dragged(e.obj)) continue;
    (pastAnchor ? second : first).push_back(e);
    // The flag changes after the anchor was stored, so the anchor closes the first part. Dragging
    // A out of A, B, C, D with anchor C gives B, C, then A, then D.
    if (e.obj == anchorObj && anchorObj) pastAnchor = true;
  }
  for (KvObject* o : dragList_)
    for (int i = 0; i < list->count(); ++i)
      if (ObjectOf(list->item(i)) == o) {
        QListWidgetItem* item = list->item(i);
        moved.push_back({o, item->text(), item->icon(), item->data(kImageIndexRole)});
        break;
      }
  // Clearing deletes the items, which is why icons and data were copied into the entries
  // beforehand.
  list->clear();
  for (const auto* part : {&first, &moved, &second})
    for (const Entry& e : *part) {
      auto* item = new QListWidgetItem(e.icon, e.obj ? FormatClipCaption(e.obj) : QString("null"));
      // The new items need both roles again, or ObjectOf would find no object in them.
      item->setData(kItemRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(e.obj)));
      item->setData(kImageIndexRole, e.image);
      list->addItem(item);
    }
  list->doItemsLayout();
  list->viewport()->update();
}

// ---- the corner's size cursor ----

void CMainDlg::UpdateGripCursor(QObject* o, QEvent* e) {
  // Only the window's own corner shows the size cursor; over any child window the arrow (or the
  // child's own cursor) stays.
  if (dragging_) return;
  if (e->type() == QEvent::MouseMove && o == this) {
    const bool grip = InGrip(static_cast<QMouseEvent*>(e)->position().toPoint());
    // The state is remembered because the window gets no more moves of its own once the pointer is
    // over a child; the child's Enter event then takes the size cursor back.
    inGrip_ = grip ? 1 : 0;
    if (grip) setCursor(Qt::SizeFDiagCursor);
    else unsetCursor();
  } else if (e->type() == QEvent::Enter && o != this && inGrip_) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w && isAncestorOf(w)) {
      inGrip_ = 0;
      unsetCursor();
    }
  }
}
