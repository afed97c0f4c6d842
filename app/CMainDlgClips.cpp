// The clip list and the timeline of the edit target (cut mode), and the join commands: what the
// user marks becomes a clip of "Video 1" with its sound on "Audio 1", every list edit is made on
// the engine's objects at once, and a join writes the timeline through the edit target on the
// engine's worker thread.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "app/AppMessageBox.h"
#include "app/CChartWnd.h"
#include "app/CFilterClip.h"
#include "app/CMainDlg.h"
#include "app/COptionDlg.h"
#include "app/CPlayerWnd.h"
#include "app/skin/CZoomSlider.h"
#include "app/skin/CStripButton.h"
#include "engine/Engine.h"
#include "platform/qt/BitmapImage.h"
#include "platform/qt/QtMediaBackends.h"
#include "platform/win/WinBitmap.h"

namespace {

// The object pointer travels as a qulonglong in the item's data. An item without this role reads
// back as 0, so an empty slot gives a null object in ClipOfRow.
constexpr int kObjectRole = Qt::UserRole + 1;  // the item's engine object, as the file lists keep it
constexpr int kImageRole = Qt::UserRole + 2;   // the item's image index
constexpr int kSlotRole = Qt::UserRole + 3;    // the item is the slot between two clips

// Only the last extension is cut: "a.b.mpg" gives "a.b".
QString BaseNameOf(const QString& path) { return QFileInfo(path).completeBaseName(); }


QString NameOf(KvObject* file) { return QString::fromUtf8(EngineGetFileName(file)); }

// The save dialog's extension and filter of an output type.
void ExtensionOf(int type, QString* ext, QString* filter) {
  // Any type other than 2, 3 and 5 falls through to MPEG, so the caller gets a usable extension
  // and filter in every case.
  if (type == 2 || type == 3) {
    *ext = "avi";
    *filter = "AVI File (*.avi)";
  } else if (type == 5) {
    *ext = "wmv";
    *filter = "WMV File (*.wmv)";
  } else {
    *ext = "mpg";
    *filter = "MPEG File (*.mpg *.mpeg)";
  }
}

}  // namespace

// The caption depends on the kind of object: a file shows its name with extension, a clip its
// source's base name and frame range, a filter only a frame range. A null object or another kind
// gives an empty string.
QString CMainDlg::FormatClipCaption(KvObject* obj) {
  if (!obj) return QString();
  if (EngineIsType(obj, ENGINE_FILE)) return QFileInfo(NameOf(obj)).fileName();
  if (EngineIsType(obj, ENGINE_CLIP)) {
    KvObject* src = EngineGetSourceFile(obj);
    if (!src) return "Untitle";
    double r = EngineGetFrameRate(src);
    double in = EngineGetClipOffset(obj);
    // Seconds become frames by adding a half and truncating, so at 25 frames a second an offset of
    // 1.98 s (49.5) gives frame 50. A clip from 2 s with a length of 2 s reads "name 50 - 100".
    int i = static_cast<int>(in * r + 0.5);
    int o = static_cast<int>((in + (EngineGetEnd(obj) - EngineGetStart(obj))) * r + 0.5);
    QString name = BaseNameOf(NameOf(src));
    // The file's length is truncated here while the clip's end was rounded, so a clip over the
    // whole file still counts as whole: 10.01 s at 25 is 250.25, which gives 250 on both sides,
    // and the range is left out.
    if (i == 0 && o >= static_cast<int>(EngineGetDuration(src) * r)) return name;
    return name + " " + QString::asprintf("%d - %d", i, o);
  }
  if (EngineIsType(obj, ENGINE_FILTER)) {
    // Frames of the timeline's file, whose first clip lies on "Video 1".
    KvObject* first = video1Track_ && EngineGetClipCount(video1Track_) > 0 ? EngineGetClip(video1Track_, 0) : nullptr;
    // With no clip on the track there is no rate to count by; a rate of 0 makes the caption "0 -
    // 0".
    double r = first ? EngineGetFrameRate(EngineGetSourceFile(first)) : 0;
    return QString::asprintf("%d - %d", static_cast<int>(EngineGetStart(obj) * r + 0.5),
                             static_cast<int>(EngineGetEnd(obj) * r + 0.5));
  }
  return QString();
}

// Adds the row for an object that already exists in the engine; it creates nothing on the
// timeline. A negative position, or one past the end, appends. The picture's index is kept in the
// object's user data, so a later insertion of the same object finds its picture again.
BOOL CMainDlg::InsertClipItem(KvObject* obj, const QString& caption, int position) {
  // The override cursor is a stack in Qt, so this call needs the matching restore at the end. A
  // return added in between would leave the wait cursor on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QString text = caption;
  auto taken = [this](const QString& t) { return !clipList_->findItems(t, Qt::MatchFixedString).isEmpty(); };
  // A taken caption gets a number from 2 upwards: with "Film" and "Film(2)" listed the next one is
  // "Film(3)". The match ignores case, so "film" also counts as taken.
  for (int n = 2; taken(text); ++n) text = QString::asprintf("%s(%d)", caption.toUtf8().constData(), n);
  int row = position < 0 || position > clipList_->count() ? clipList_->count() : position;
  auto* item = new QListWidgetItem(text);
  item->setData(kObjectRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(obj)));
  clipList_->insertItem(row, item);
  const bool filter = EngineIsType(obj, ENGINE_FILTER);
  KvObject* first = video1Track_ && EngineGetClipCount(video1Track_) > 0 ? EngineGetClip(video1Track_, 0) : nullptr;
  KvObject* source = first ? EngineGetSourceFile(first) : nullptr;
  // An object shown before keeps its picture; else a clip's thumbnail, or for an effect clip
  // the frame at its start, or a blank.
  const std::vector<QImage>& pics = pictures_[clipList_];
  // Index 0 counts as no picture yet, and an index past the end of this list's pictures is ignored
  // as well; both lead to a new picture.
  const uintptr_t known = EngineGetUserData(obj);
  QImage picture;
  HBITMAP frame = nullptr;  // made here; it goes to the plug-in or is deleted
  if (known > 0 && known < pics.size()) {
    picture = pics[known];
  } else if (filter) {
    // The effect's start is a timeline position, but it is used directly as a position in the
    // first clip's source file.
    if (filterMode_ != 0 && source) frame = EngineGetFrameBitmap(source, EngineGetStart(obj));
    picture = ImageOfBitmap(frame);
  } else if (HBITMAP bmp = EngineGetThumbnail(obj)) {
    picture = ImageOfBitmap(bmp);
  }
  if (picture.isNull()) {
    picture = QImage(48, 48, QImage::Format_RGB32);
    picture.fill(Qt::black);
  }
  if (filter) {
    if (auto* fc = static_cast<CFilterClip*>(EngineGetFilterData(obj))) {
      // When the picture came from the cache or is the black blank, no bitmap exists yet, so one
      // is made from it for the plug-in.
      if (!frame) frame = BitmapOfImage(picture);
      if (fc->SetPreview(frame)) frame = nullptr;  // the plug-in's now
      // The plug-in may read the frames of its range.
      if (source) fc->AttachStream(source, EngineGetStart(obj), EngineGetEnd(obj));
    }
  }
  // After a successful SetPreview the handle is null here, so a bitmap the plug-in has taken over
  // is not deleted under it.
  DeleteBitmap(frame);
  const int index = BuildItemIcon(clipList_, row, picture, known > 0 && known < pics.size() ? static_cast<int>(known) : 0);
  EngineSetUserData(obj, static_cast<uintptr_t>(index));
  clipList_->scrollToItem(item);
  UpdateControls();
  QApplication::restoreOverrideCursor();
  return TRUE;
}

// The engine gets the clip before the list does: when the append fails, the user sees a message
// and neither a slot nor an item is added. The clip goes to the end of both.
void CMainDlg::AddClipRange(KvObject* file, double in, double out) {
  if (!file || !editTarget_) return;
  if (filterMode_ != 0) {
    AddEffectRange(file, in, out);  // a filter mode lays an effect clip over the range
    return;
  }
  KvObject* clip = EngineAppendClip(editTarget_, file, in, out);
  if (!clip) {
    AppMessageBox(this, AppString(1061));
    return;
  }
  // Between two clips lies a slot that can take a transition.
  if (clipList_->count() > 0 && !IsSlotRow(clipList_, clipList_->count() - 1)) InsertSlotItem(clipList_->count());
  InsertClipItem(clip, FormatClipCaption(clip), -1);
}

// Returns whatever object the row holds, so a slot with a transition gives a filter, and callers
// that need a clip must check the type. A row out of range, an empty slot or a missing list gives
// null.
KvObject* CMainDlg::ClipOfRow(int row) const {
  QListWidgetItem* item = clipList_ ? clipList_->item(row) : nullptr;
  return item ? reinterpret_cast<KvObject*>(static_cast<quintptr>(item->data(kObjectRole).value<qulonglong>())) : nullptr;
}

// The slot mark is separate from the object, so a slot stays recognisable whether or not it holds
// a transition. A row out of range is no slot, which lets callers ask about row + 1 without a
// bounds check.
bool CMainDlg::IsSlotRow(const CSkinListCtrl* list, int row) {
  QListWidgetItem* item = list ? list->item(row) : nullptr;
  return item && item->data(kSlotRole).toBool();
}

std::vector<KvObject*> CMainDlg::ListedClips() const {
  std::vector<KvObject*> clips;
  for (int i = 0; clipList_ && i < clipList_->count(); ++i)
    if (KvObject* o = ClipOfRow(i); o && EngineIsType(o, ENGINE_CLIP)) clips.push_back(o);
  return clips;
}

// The text comes from the item, so it includes a number such as "(2)" that InsertClipItem added to
// keep captions apart. A clip that isn't listed gives an empty string.
QString CMainDlg::ClipCaptionOf(KvObject* clip) const {
  for (int i = 0; clipList_ && i < clipList_->count(); ++i)
    if (ClipOfRow(i) == clip) return clipList_->item(i)->text();
  return QString();
}

// The new slot has no object and therefore starts out empty. The item must be in the list before
// painting, since PaintSlotIcon looks it up by row.
void CMainDlg::InsertSlotItem(int row) {
  auto* item = new QListWidgetItem(QString());
  item->setData(kSlotRole, true);
  item->setToolTip("Transition");
  clipList_->insertItem(row, item);
  PaintSlotIcon(row);
}

// An empty slot shows a plain frame, a slot holding a transition a filled one.
void CMainDlg::PaintSlotIcon(int row) {
  QListWidgetItem* item = clipList_->item(row);
  if (!item) return;
  QSize size = clipList_->iconSize();
  QPixmap pm(size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r(size.width() * 0.3, size.height() * 0.2, size.width() * 0.4, size.height() * 0.6);
  bool filled = ClipOfRow(row) != nullptr;
  p.setPen(QPen(QColor(0x04, 0x9C, 0xFF), 2));
  p.setBrush(filled ? QColor(0x04, 0x9C, 0xFF) : QColor(Qt::transparent));
  p.drawRoundedRect(r, 4, 4);
  p.setPen(QPen(filled ? Qt::white : QColor(0x04, 0x9C, 0xFF), 2));
  p.drawLine(QPointF(r.left() + 4, r.center().y()), QPointF(r.right() - 4, r.center().y()));
  p.end();
  item->setIcon(QIcon(pm));
}

// Moves the entries from row "from" to the end of the list by d seconds: a positive d moves them
// earlier, a negative one later. With d = 2 a clip at 10 to 15 goes to 8 to 13. The source range
// stays as it was, and empty slots are skipped.
void CMainDlg::ShiftEntries(int from, double d) {
  for (int k = from; k < clipList_->count(); ++k) {
    KvObject* obj = ClipOfRow(k);
    if (!obj) continue;
    double start = EngineGetStart(obj), end = EngineGetEnd(obj);
    if (EngineIsType(obj, ENGINE_CLIP)) {
      double in = EngineGetClipOffset(obj);
      EngineSetClipRange(EngineGetParent(obj), obj, in, in + (end - start), start - d);
    } else if (EngineIsType(obj, ENGINE_FILTER)) {
      EngineMoveFilter(EngineGetParent(obj), obj, start - d, end - d, 0);
    }
  }
}

// Joins up the timeline around row k, which must be a slot between two clips, or 0 for the front
// of the list. At the last row there is nothing behind to move, so nothing happens.
void CMainDlg::CloseTimelineGap(int k) {
  int count = clipList_->count();
  if (k < 0 || k >= count) return;
  auto clipAt = [this](int row) {
    KvObject* o = ClipOfRow(row);
    return o && EngineIsType(o, ENGINE_CLIP) ? o : nullptr;
  };
  if (k == 0) {
    KvObject* first = clipAt(0);
    // When the front clip was removed and the next one starts at 4 s, everything moves 4 s earlier
    // so that the timeline begins at 0 again.
    if (first && EngineGetStart(first) > 0) ShiftEntries(0, EngineGetStart(first));
    return;
  }
  if (k < count - 1) {
    KvObject* a = clipAt(k - 1);
    KvObject* b = clipAt(k + 1);
    if (!a || !b) return;
    // The difference is negative where the clips overlap. If a transition is gone and the first
    // clip ends at 10 while the second starts at 8, d is -2, and the second clip and all after it
    // move 2 s later.
    double d = EngineGetStart(b) - EngineGetEnd(a);
    if (d != 0) ShiftEntries(k + 1, d);
  }
}

// Takes the transition out of a slot but keeps the slot. The view changes before the deletion, as
// the transition's page may be showing. When the engine refuses the deletion, the item and the
// timeline keep their state.
bool CMainDlg::EmptyTransitionSlot(int row) {
  KvObject* filter = ClipOfRow(row);
  if (!IsSlotRow(clipList_, row) || !filter) return false;
  SetViewMode(0);
  if (!EngineDeleteObject(filter)) return false;
  ForgetListObject(filter);
  clipList_->item(row)->setData(kObjectRole, QVariant());
  PaintSlotIcon(row);
  CloseTimelineGap(row);
  return true;
}

// The list side of a clip's removal: the slot after it goes; the one before is emptied, or goes
// with the last clip; the clips after it move up to close the gap.  The clip stays on the track.
void CMainDlg::TakeClipItem(int row) {
  // Must be read before any row is removed, because dropping a slot changes the count and would
  // make another clip look like the last.
  bool last = row == clipList_->count() - 1;
  auto dropSlot = [this](int r) {
    if (KvObject* f = ClipOfRow(r)) {
      EngineDeleteObject(f);
      ForgetListObject(f);
    }
    delete clipList_->takeItem(r);
  };
  // The slot behind goes first, so the clip's own row number stays valid. In A, slot, B, slot, C,
  // removing B at row 2 drops row 3 and empties row 1.
  if (IsSlotRow(clipList_, row + 1)) dropSlot(row + 1);
  if (row > 0 && IsSlotRow(clipList_, row - 1)) {
    if (!last) {
      if (KvObject* f = ClipOfRow(row - 1)) {
        EngineDeleteObject(f);
        ForgetListObject(f);
        clipList_->item(row - 1)->setData(kObjectRole, QVariant());
        PaintSlotIcon(row - 1);
      }
    } else {
      dropSlot(row - 1);
      // Dropping the slot in front moves the clip up one row, so the row number has to follow
      // before the clip's item is taken.
      --row;
    }
  }
  delete clipList_->takeItem(row);
  // The slot before the removed clip now lies between its two new neighbours: for B at row 2 that
  // is row 1, with A at 0 and C at 2. After removing the front clip, row 0 itself is checked.
  // Behind a removed last clip no gap can remain.
  if (!last) CloseTimelineGap(row >= 2 ? row - 1 : 0);
}

// Deletes a clip from the engine and then from the list; false means that nothing was changed.
// TakeClipItem comes after the engine's deletion, so the gap is measured between the clips that
// remain.
bool CMainDlg::RemoveClipItem(int row) {
  KvObject* clip = ClipOfRow(row);
  if (!clip || !EngineIsType(clip, ENGINE_CLIP)) return false;
  // The engine first: a refusal (an edit a running job does not allow) leaves list and timeline.
  if (!EngineDeleteObject(clip)) return false;
  ForgetListObject(clip);  // a paste must not find it
  if (currentFile_ && playerContentIndex_ >= 0) ClosePlayerClip();
  TakeClipItem(row);
  UpdateControls();
  return true;
}

bool CMainDlg::RemoveEffectItem(int row) {
  KvObject* filter = ClipOfRow(row);
  if (filterMode_ == 0 || !filter || !EngineIsType(filter, ENGINE_FILTER)) return false;
  SetViewMode(0);  // its page goes back to the player first
  if (!EngineDeleteObject(filter)) return false;
  ForgetListObject(filter);
  delete clipList_->takeItem(row);
  // The effect clips lie over one clip on the video track. Once the last effect is gone that clip
  // is removed too, after the player is closed if it shows content.
  if (clipList_->count() == 0 && video1Track_ && EngineGetClipCount(video1Track_) > 0) {
    if (currentFile_ && playerContentIndex_ >= 0) ClosePlayerClip();
    EngineDeleteObject(EngineGetClip(video1Track_, 0));
  }
  if (chart_) chart_->Refresh();
  UpdateControls();
  return true;
}

// Finds the clip that the dragged ones should follow: the nearest one, by squared distance, whose
// centre lies left of the pointer. Slots and dragged rows don't count. The result -1 means the
// drop goes to the front of the list.
int CMainDlg::DropAnchorAt(const QPoint& point, const std::vector<int>& dragged) const {
  int best = -1;
  long long bestDistance = 0;
  auto isDragged = [&](int r) { return std::find(dragged.begin(), dragged.end(), r) != dragged.end(); };
  for (int i = clipList_->count() - 1; i >= 0; --i) {
    KvObject* obj = ClipOfRow(i);
    if (!obj || !EngineIsType(obj, ENGINE_CLIP) || isDragged(i)) continue;
    // A clip may be followed by the drop when no clip of its own comes right after it.
    QPoint c = clipList_->visualItemRect(clipList_->item(i)).center();
    if (c.x() >= point.x()) continue;
    long long dx = c.x() - point.x(), dy = c.y() - point.y();
    long long d = dx * dx + dy * dy;
    // The rows are walked from the end and only a strictly smaller distance wins, so at equal
    // distance the later clip is the anchor.
    if (best < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// Works in stages: collect the clips with what their items show, work out the new order, choose
// which transitions stay, move the clips on the engine's timeline, and only then rebuild the list.
// False means no move was made, either because nothing would change or because the engine refused.
bool CMainDlg::MoveClipItems(const std::vector<int>& rows, int anchor) {
  if (EditorRunning() || busy_) return false;
  // An anchor of -1 gives null, which matches no clip below and so puts the moved clips at the
  // front.
  KvObject* anchorClip = anchor >= 0 ? ClipOfRow(anchor) : nullptr;
  struct Entry {
    // The rebuild destroys the list items, so icon, caption and image index are copied here first;
    // otherwise they would be lost with the old rows.
    KvObject* clip;
    QIcon icon;
    QString caption;
    QVariant image;
    KvObject* transition;  // in the slot after the clip
  };
  std::vector<Entry> order;
  for (int i = 0; i < clipList_->count(); ++i) {
    KvObject* o = ClipOfRow(i);
    if (!o || !EngineIsType(o, ENGINE_CLIP)) continue;
    QListWidgetItem* item = clipList_->item(i);
    KvObject* t = IsSlotRow(clipList_, i + 1) ? ClipOfRow(i + 1) : nullptr;
    order.push_back({o, item->icon(), item->text(), item->data(kImageRole), t});
  }
  // The anchor itself is never moved, even when it is among the given rows: the others need it as
  // a fixed place.
  std::vector<KvObject*> moving;
  for (int r : rows)
    if (KvObject* o = ClipOfRow(r); o && EngineIsType(o, ENGINE_CLIP) && o != anchorClip) moving.push_back(o);
  if (moving.empty()) return false;
  auto isMoving = [&](KvObject* c) { return std::find(moving.begin(), moving.end(), c) != moving.end(); };
  // The new order: the others as they were, the moved clips (in list order) after the anchor.
  std::vector<Entry> rest, moved, next;
  for (const Entry& e : order) (isMoving(e.clip) ? moved : rest).push_back(e);
  // With A, B, C, D and A dropped after C, the rest is B, C, D, the insertion point is 2, and the
  // new order is B, C, A, D.
  size_t at = 0;
  for (size_t i = 0; i < rest.size(); ++i)
    if (rest[i].clip == anchorClip) at = i + 1;
  next.insert(next.end(), rest.begin(), rest.begin() + static_cast<long>(at));
  next.insert(next.end(), moved.begin(), moved.end());
  next.insert(next.end(), rest.begin() + static_cast<long>(at), rest.end());
  // Dropping clips where they already are ends here, before any engine object is touched.
  if (std::equal(next.begin(), next.end(), order.begin(), [](const Entry& x, const Entry& y) { return x.clip == y.clip; }))
    return false;
  // A transition stays only between the two clips it joined.
  std::vector<KvObject*> dropped;
  // A transition is kept only if its two clips are still neighbours in the same order; swapping
  // them is enough to lose it.
  for (size_t i = 0; i < order.size(); ++i) {
    KvObject* t = order[i].transition;
    if (!t) continue;
    bool kept = false;
    for (size_t j = 0; j + 1 < next.size(); ++j)
      if (next[j].clip == order[i].clip && next[j + 1].clip == order[i + 1].clip) kept = true;
    if (!kept) dropped.push_back(t);
  }
  // The timeline first: the new places, one after another (overlapping by a kept transition);
  // an edit the engine refuses puts back what was moved and leaves the list as it was.
  struct Place {
    KvObject* clip;
    double in, len, was, now;
  };
  std::vector<Place> places;
  double position = 0;
  for (size_t j = 0; j < next.size(); ++j) {
    KvObject* c = next[j].clip;
    double start = EngineGetStart(c), len = EngineGetEnd(c) - start;
    // This pass only reads, so starts and ends are still the old ones. With A at 0 to 10 and B at
    // 8 to 14 under a kept transition, the position after A is 10, the overlap is 2, and B goes to
    // 8.
    if (j > 0 && next[j - 1].transition && std::find(dropped.begin(), dropped.end(), next[j - 1].transition) == dropped.end())
      position -= EngineGetEnd(next[j - 1].clip) - start;  // the overlap it had
    places.push_back({c, EngineGetClipOffset(c), len, start, position});
    position += len;
  }
  for (size_t j = 0; j < places.size(); ++j) {
    const Place& p = places[j];
    // A clip that keeps its place needs no engine call; both values are compared exactly.
    if (p.was == p.now) continue;
    if (!EngineSetClipRange(EngineGetParent(p.clip), p.clip, p.in, p.in + p.len, p.now)) {
      // Undoes the moves in reverse order with the saved source ranges and old starts. The clip
      // that was refused is not among them.
      for (size_t k = j; k-- > 0;)
        EngineSetClipRange(EngineGetParent(places[k].clip), places[k].clip, places[k].in, places[k].in + places[k].len,
                           places[k].was);
      return false;
    }
  }
  for (size_t j = 0; j + 1 < next.size(); ++j) {
    KvObject* t = next[j].transition;
    if (!t) continue;
    if (std::find(dropped.begin(), dropped.end(), t) != dropped.end()) {
      if (!EngineDeleteObject(t)) dropped.erase(std::find(dropped.begin(), dropped.end(), t));
      next[j].transition = nullptr;
      continue;
    }
    // The transition spans the overlap of its neighbours, from the start of the second clip to the
    // end of the first, so it can only be placed after both clips have moved.
    double end = EngineGetEnd(next[j].clip), start = EngineGetStart(next[j + 1].clip);
    EngineMoveFilter(EngineGetParent(t), t, start, end, 0);
  }
  for (KvObject* t : dropped) EngineDeleteObject(t);  // a transition after the last clip of the new order
  next.back().transition = nullptr;
  // The list in the new order, a slot between each two clips.
  while (clipList_->count() > 0) delete clipList_->takeItem(0);
  for (size_t j = 0; j < next.size(); ++j) {
    if (j > 0) {
      InsertSlotItem(clipList_->count());
      if (KvObject* t = next[j - 1].transition) {
        clipList_->item(clipList_->count() - 1)->setData(kObjectRole,
                                                           QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(t)));
        PaintSlotIcon(clipList_->count() - 1);
      }
    }
    auto* item = new QListWidgetItem(next[j].icon, next[j].caption);
    item->setData(kObjectRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(next[j].clip)));
    item->setData(kImageRole, next[j].image);
    clipList_->addItem(item);
  }
  UpdateControls();
  return true;
}

// Fills the empty slot k with a transition and pulls the following clips forward to make the
// overlap. Nothing is changed if the slot is taken, a job is running or a neighbour is not a clip.
bool CMainDlg::CreateTransition(int k) {
  if (!IsSlotRow(clipList_, k) || ClipOfRow(k) || EditorRunning()) return false;
  KvObject* first = ClipOfRow(k - 1);
  KvObject* second = ClipOfRow(k + 1);
  if (!first || !second || !EngineIsType(first, ENGINE_CLIP) || !EngineIsType(second, ENGINE_CLIP)) return false;
  // The overlap leaves at least half a second of the first clip; a first clip that is not longer
  // than that takes no transition.
  double m = std::min(EngineGetEnd(second) - EngineGetStart(second), EngineGetEnd(first) - EngineGetStart(first) - 0.5);
  if (m <= 0) return false;
  double length = m > 3 ? 3 : m;
  // The transition plug-in of the transition mode (9) for the call, unless a maker stands in.
  KvObject* filter = nullptr;
  KvObject* track = EngineGetParent(first);
  if (transitionMaker_) {
    filter = transitionMaker_(track, EngineGetEnd(first) - length, EngineGetEnd(first));
  } else {
    // CreateEffectClip takes no mode argument, so the mode is switched around the call. It is put
    // back before the result is tested, so a failure doesn't leave the window in mode 9.
    const int mode = filterMode_;
    filterMode_ = 9;
    filter = CreateEffectClip(track, EngineGetEnd(first) - length, EngineGetEnd(first));
    filterMode_ = mode;
  }
  if (!filter) return false;
  clipList_->item(k)->setData(kObjectRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(filter)));
  PaintSlotIcon(k);
  // If the first clip ends at 20 and the length is 3, the transition lies at 17 to 20 and the
  // second clip now starts at 17. Later clips and transitions follow by the same amount.
  ShiftEntries(k + 1, length);
  // The plug-in may ask for another length later.
  mainWindow_ = this;
  if (auto* plugin = static_cast<CFilterClip*>(EngineGetFilterData(filter))) {
    plugin->SetFeedBack(&CMainDlg::TransitionFeedback, k, length, m);
    ShowClipPage(filter);
  }
  return true;
}

int CMainDlg::TransitionFeedback(int slot, double length) {
  return mainWindow_ ? mainWindow_->OnTransitionFeedback(slot, length) : 1;
}

// Changes the length of the transition in slot k at the plug-in's request. The first clip and the
// transition's end stay fixed; the transition's start and everything behind it move.
int CMainDlg::OnTransitionFeedback(int k, double length) {
  KvObject* filter = ClipOfRow(k);
  KvObject* first = ClipOfRow(k - 1);
  KvObject* second = ClipOfRow(k + 1);
  if (!filter || !first || !second || !EngineIsType(filter, ENGINE_FILTER)) return 1;
  // The new length is held between 0 and the shorter of the two clips, so the overlap cannot be
  // longer than either.
  double e = std::min(EngineGetEnd(first) - EngineGetStart(first), EngineGetEnd(second) - EngineGetStart(second));
  if (std::min(e, length) <= 0) length = 0;
  else if (length >= e) length = e;
  double end = EngineGetEnd(first);
  EngineMoveFilter(EngineGetParent(filter), filter, end - length, end, 0);
  // Only the difference from the present overlap is shifted. Going from 3 s to 1 s gives 1 - 3 =
  // -2, so the second clip and those after it move 2 s later.
  ShiftEntries(k + 1, length - (end - EngineGetStart(second)));
  return 1;
}

// Row -1 stands for a click beside the items. While a job runs, clicks have no effect, so neither
// the page nor the timeline changes under it.
void CMainDlg::OnClipListClick(int row) {
  if (EditorRunning()) return;
  KvObject* obj = row >= 0 ? ClipOfRow(row) : nullptr;
  if (row >= 0 && !obj) {
    // An empty slot takes a transition; a filter mode has none.
    if (filterMode_ == 0 && IsSlotRow(clipList_, row)) CreateTransition(row);
    return;
  }
  // An effect clip or a transition shows its page; a clip or a click beside the items the player.
  if (obj && EngineIsType(obj, ENGINE_FILTER)) ShowClipPage(obj);
  else SetViewMode(0);
}

// Dragging clips is the lists' drag (CMainDlgDrag.cpp); the clip list's own hooks only take a click.
BOOL CMainDlg::OnClipListLButtonDown(CSkinListCtrl*, Qt::MouseButtons, QPoint) { return FALSE; }

BOOL CMainDlg::OnClipListMouseMove(CSkinListCtrl*, Qt::MouseButtons, QPoint) { return FALSE; }

BOOL CMainDlg::OnClipListLButtonUp(CSkinListCtrl* list, Qt::MouseButtons, QPoint point) {
  if (list != clipList_) return FALSE;
  QListWidgetItem* item = clipList_->itemAt(point);
  OnClipListClick(item ? clipList_->row(item) : -1);
  return FALSE;
}

// Empties list and tracks. Each object is forgotten before its item goes, because the item is
// where the pointer is read from.
void CMainDlg::ClearTimeline() {
  while (clipList_ && clipList_->count() > 0) {
    ForgetListObject(ClipOfRow(0));
    delete clipList_->takeItem(0);
  }
  for (KvObject* track : {video1Track_, audio1Track_}) {
    if (!track) continue;
    // The first entry is deleted again and again until none is left. The break is needed because a
    // refused deletion leaves the count unchanged and the loop would never end.
    while (EngineGetClipCount(track) > 0)
      if (!EngineDeleteObject(EngineGetClip(track, 0))) break;
    while (EngineGetFilterCount(track) > 0)
      if (!EngineDeleteObject(EngineGetFilter(track, 0))) break;
  }
}

// ---- the timeline preview

void CMainDlg::OnPreview() {
  ClosePlayerClip();
  PreviewTimeline(0, 0);
}

// Callback for the player's OpenGraph, which is given the edit target as an untyped pointer; the
// cast back relies on that being a KvObject.
void CMainDlg::BuildPreviewGraph(void* target, IGraphBuilder* graph) {
  if (target && graph) EngineRenderTargetToGraph(static_cast<KvObject*>(target), graph);
}

// Plays the edit target's timeline in the player without writing a file. Without an audio output
// device it stops with a message, before anything open in the player is closed.
void CMainDlg::PreviewTimeline(int, int play) {
  int devices = audioDevices_ ? audioDevices_() : qtmedia::AudioOutputCount();
  if (devices == 0) {
    AppMessageBox(this, AppString(57353));
    return;
  }
  if (EditorRunning() || !player_ || !video1Track_ || EngineGetClipCount(video1Track_) == 0) return;
  ClosePlayerClip();
  if (play == 0) playerContentIndex_ = 0;
  KvObject* src = EngineGetSourceFile(EngineGetClip(video1Track_, 0));
  // Frame rate and sample rate are taken from the first clip's source for the whole preview. The
  // engine returns them as text, and text that is not a number becomes 0.
  double rate = QString::fromUtf8(EngineGetProperty(src, "FRAMERATE")).toDouble();
  int sampleRate = QString::fromUtf8(EngineGetProperty(src, "SAMPLERATE")).toInt();
  EngineSetPreviewSettings(editTarget_, 640, 480, rate, sampleRate);
  player_->OpenGraph(&CMainDlg::BuildPreviewGraph, editTarget_);
  double d = player_->GetDuration();
  OnPlayPause();
  if (positionSlider_) {
    positionSlider_->SetRange(0, d);
    positionSlider_->SetSelection(0, d);
    positionSlider_->update();
  }
  UpdateControls();
}

// ---- the join

void CMainDlg::RestoreJoinButtons() {
  if (auto* b = buttons_[1059]) b->show();
  if (auto* b = buttons_[1138]) b->hide();
  if (auto* b = buttons_[1141]) b->setEnabled(true);
  UpdateControls();
}

// With no job running this starts a join; during one it asks whether to stop it. The button states
// are set on both answers, so they match the job whatever the user chose.
void CMainDlg::OnJoin() {
  if (!clipList_ || clipList_->count() == 0) return;
  if (EditorRunning()) {
    if (AppMessageBox(this, AppString(1048), MB_YESNO) == IDYES) {
      if (auto* b = buttons_[1059]) b->show(), b->setEnabled(true);
      if (auto* b = buttons_[1138]) b->hide();
      if (auto* b = buttons_[1139]) b->setEnabled(true);
      if (auto* b = buttons_[1141]) b->setEnabled(true);
      // The engine was given the address of this flag in StartJoin, so setting it is the whole
      // request to stop.
      cancel_ = 1;
    } else {
      if (auto* b = buttons_[1059]) b->hide();
      if (auto* b = buttons_[1138]) b->show(), b->setEnabled(true);
      if (auto* b = buttons_[1139]) b->setEnabled(false);
      if (auto* b = buttons_[1141]) b->setEnabled(false);
    }
    return;
  }
  // The mode stays 11 only if every source on the track is MPEG; a single other type makes it 10
  // and ends the search. The properties come from the first clip's source alone.
  int mode = 11;
  QString props;
  // The list also counts its slots, so with three clips it has five rows; the smaller number keeps
  // the index within the track.
  int n = std::min(clipList_->count(), video1Track_ ? EngineGetClipCount(video1Track_) : 0);
  for (int i = 0; i < n; ++i) {
    KvObject* src = EngineGetSourceFile(EngineGetClip(video1Track_, i));
    if (QString::fromUtf8(EngineGetProperty(src, "TYPE")) != "MPEG") {
      mode = 10;
      break;
    }
    if (i == 0) props = QString::fromUtf8(EngineGetProperty(src, nullptr));
  }
  COptionDlg choice(this);
  choice.mode = mode;
  if (choice.DoModal() != IDOK) return;
  if (auto* b = buttons_[1059]) b->hide();
  if (auto* b = buttons_[1138]) b->show();
  if (auto* b = buttons_[1139]) b->setEnabled(false);
  if (auto* b = buttons_[1141]) b->setEnabled(false);
  if (choice.GetChoice() == 1) JoinToOutputFolder(props);
  else JoinToFile();
}

// The item's text is preferred, as it is what the user sees; the source file's base name stands in
// when it is empty. The fallback reads clip 0, so callers first make sure that the track has one.
QString CMainDlg::FirstClipName() const {
  QString name = clipList_->count() > 0 ? clipList_->item(0)->text() : QString();
  if (name.isEmpty()) name = BaseNameOf(NameOf(EngineGetSourceFile(EngineGetClip(video1Track_, 0))));
  return name;
}

// The last step shared by both join commands: checks the path, opens the output and starts the job
// list. It returns before the writing is done, and the timer started here ticks every half second.
bool CMainDlg::StartJoin(const QString& path) {
  if (EngineIsFileNameInUse(path.toUtf8().constData())) {
    AppMessageBox(this, AppString(1035));
    RestoreJoinButtons();
    return false;
  }
  // The player may be showing the very file that is to be written, so it is closed before the
  // output is opened. The comparison ignores case, as Windows file names do.
  if (currentFile_ && NameOf(currentFile_).compare(path, Qt::CaseInsensitive) == 0) ClosePlayerClip();
  if (!EngineOpenTargetOutput(editTarget_, path.toUtf8().constData())) {
    AppMessageBox(this, AppString(32777));
    RestoreJoinButtons();
    return false;
  }
  // The folder of the chosen file, not the process's current one.
  lastOutputFolder_ = QFileInfo(path).absolutePath();
  EngineSetJoblistProperty(nullptr, "ProgressView", "0");
  // Cleared before the start, since a join stopped earlier leaves it at 1 and the new job would
  // see a stop request at once.
  cancel_ = 0;
  lastJobWasJoin_ = true;
  if (EngineStartJoblist(nullptr, reinterpret_cast<EngineCancelFlag*>(&cancel_), nullptr)) PausePlayback();
  UpdateControls();
  timer16_.start(500, this);
  return true;
}

void CMainDlg::JoinToFile() {
  PausePlayback();
  if (!video1Track_ || EngineGetClipCount(video1Track_) == 0) {
    RestoreJoinButtons();
    return;
  }
  // The target is configured before the save dialog opens, because the extension and filter depend
  // on the output type that is set by then.
  if (!EngineConfigureTarget(this, editTarget_, nullptr)) {
    RestoreJoinButtons();
    return;
  }
  QString ext, filter;
  ExtensionOf(EngineGetTargetType(editTarget_), &ext, &filter);
  QString name = FirstClipName() + "." + ext;
  QFileDialog dlg(this, QString(), lastOutputFolder_.isEmpty() ? QDir::homePath() : lastOutputFolder_, filter);
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setDefaultSuffix(ext);
  dlg.selectFile(name);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) {
    RestoreJoinButtons();
    return;
  }
  StartJoin(dlg.selectedFiles().first());
}

// Joins without a save dialog: the target takes over the given properties of the first source, and
// the file goes to the default output folder as an .mpg named after the first clip.
void CMainDlg::JoinToOutputFolder(const QString& properties) {
  PausePlayback();
  if (!video1Track_ || EngineGetClipCount(video1Track_) == 0) {
    RestoreJoinButtons();
    return;
  }
  KvObject* src = EngineGetSourceFile(EngineGetClip(video1Track_, 0));
  // This way of joining needs both picture and sound in the first source; if either is missing the
  // user gets a message and no target property is changed.
  if (!EngineHasVideo(src) || !EngineHasAudio(src)) {
    RestoreJoinButtons();
    AppMessageBox(this, AppString(1118));
    return;
  }
  if (!EngineSetTargetProperties(editTarget_, properties.toUtf8().constData())) {
    RestoreJoinButtons();
    return;
  }
  // mkpath creates missing parent folders as well and does nothing when the folder is already
  // there.
  QDir().mkpath(defaultOutputFolder_);
  QString path = defaultOutputFolder_ + "/" + FirstClipName() + ".mpg";
  QString existing = FindExistingSplitFiles(path, 1, -1);
  if (!existing.isEmpty() && AppMessageBox(this, AppString(1130, {existing}), MB_YESNO) != IDYES) {
    RestoreJoinButtons();
    return;
  }
  StartJoin(path);
}

// ---- a split by the user's settings

bool CMainDlg::SplitToFiles() {
  if (!clipList_ || !video1Track_ || clipList_->count() == 0) return false;
  KvObject* joblist = BeginClipSplit();
  int n = std::min(clipList_->count(), EngineGetClipCount(video1Track_));
  for (int i = 0; i < n; ++i) {
    if (StopRequested(joblist)) return true;
    KvObject* clip = EngineGetClip(video1Track_, i);
    KvObject* src = EngineGetSourceFile(clip);
    // The range is counted in the source file: an offset of 5 s and a duration of 10 s give 5 to
    // 15. If that yields no usable range, the clip's timeline position is used instead.
    double in = EngineGetClipOffset(clip), out = in + EngineGetDuration(clip);
    if (in < 0 || out <= 0) in = EngineGetStart(clip), out = EngineGetEnd(clip);
    QString name = ClipCaptionOf(clip);
    if (name.isEmpty()) name = BaseNameOf(NameOf(src));
    // Set for the whole pass; MoveClipItems, for one, refuses to reorder clips while it is on.
    busy_ = 1;
    KvObject* target = EngineCreateTarget(joblist, 3);
    // The three steps depend on each other and stop at the first failure. Declining the settings
    // therefore ends the whole split, while cancelling the save dialog below only skips this clip.
    if (!target || !EngineAppendClip(target, src, in, out) || !EngineConfigureTarget(this, target, nullptr)) {
      while (EngineGetTargetCount(joblist) > 0) EngineDeleteObject(EngineGetTarget(joblist, 0));
      EndSplit(joblist, true);
      return false;
    }
    QString ext, filter;
    ExtensionOf(EngineGetTargetType(target), &ext, &filter);
    QFileDialog dlg(this, QString(), lastOutputFolder_.isEmpty() ? QDir::homePath() : lastOutputFolder_, filter);
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDefaultSuffix(ext);
    dlg.selectFile(name + "." + ext);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) {
      while (EngineGetTargetCount(joblist) > 0) EngineDeleteObject(EngineGetTarget(joblist, 0));
      // Nothing was run for this clip, so only its target is removed and the busy mark cleared;
      // the loop goes on with the next clip.
      busy_ = 0;
      continue;
    }
    QString path = dlg.selectedFiles().first();
    lastOutputFolder_ = QFileInfo(path).absolutePath();
    currentOutputPath_ = path;
    if (!EngineOpenTargetOutput(target, path.toUtf8().constData())) {
      AppMessageBox(this, AppString(32777));
      while (EngineGetTargetCount(joblist) > 0) EngineDeleteObject(EngineGetTarget(joblist, 0));
      EndSplit(joblist, false);
      JobFinished();
      return false;
    }
    EngineSetJoblistProperty(joblist, "ProgressView", "0");
    cancel_ = 0;
    // Blocks until the job ends. A result of 0 means it was stopped, which is recorded apart from
    // failure; otherwise the target itself tells whether the file was written.
    int notStopped = EngineRunJoblist(joblist, &CMainDlg::JobPump, this, nullptr);
    // Counts each job that was run, including stopped and failed ones; a clip whose save dialog
    // was cancelled never gets here.
    ++partsRun_;
    if (!notStopped) {
      splitStopped_ = true;
    } else if (EngineTargetSucceeded(target)) {
      splitFinished_ = 1;
      if (AddMediaFile(outputList_, path, true, false) != 0) outputList_->update();
    } else {
      // A failed part is counted and logged, but the split carries on with the remaining clips.
      ++partsFailed_;
      AppendLogLine(AppString(61702, {path}));
    }
    while (EngineGetTargetCount(joblist) > 0) EngineDeleteObject(EngineGetTarget(joblist, 0));
    busy_ = 0;
    currentOutputPath_.clear();
  }
  EndSplit(joblist, true);
  return true;
}
