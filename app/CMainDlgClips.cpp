// The clip list and the timeline of the edit target (cut mode), and the join commands: what the
// user marks becomes a clip of "Video 1" with its sound on "Audio 1", every list edit is made on
// the engine's objects at once, and a join writes the timeline through the edit target on the
// engine's worker thread.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPixmap>
#include <cmath>

#include "app/AppMessageBox.h"
#include "app/CMainDlg.h"
#include "app/COptionDlg.h"
#include "app/skin/CStripButton.h"
#include "engine/Engine.h"
#include "platform/win/WinBitmap.h"

namespace {

constexpr int kObjectRole = Qt::UserRole + 1;  // the item's engine object, as the file lists keep it

QString BaseNameOf(const QString& path) { return QFileInfo(path).completeBaseName(); }

// A 24-bit bitmap of the engine as an image.
QImage ImageOf(HBITMAP bmp) {
  if (!bmp || bmp->header.biBitCount != 24 || bmp->header.biWidth <= 0 || bmp->header.biHeight == 0) return QImage();
  const int w = bmp->header.biWidth, h = std::abs(bmp->header.biHeight);
  const int stride = ((w * 3) + 3) & ~3;
  if (bmp->bits.size() < static_cast<size_t>(stride) * h) return QImage();
  QImage img(bmp->bits.data(), w, h, stride, QImage::Format_RGB888);
  return img.rgbSwapped().mirrored(false, bmp->header.biHeight > 0);
}

QString NameOf(KvObject* file) { return QString::fromUtf8(EngineGetFileName(file)); }

// The save dialog's extension and filter of an output type.
void ExtensionOf(int type, QString* ext, QString* filter) {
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

QString CMainDlg::FormatClipCaption(KvObject* obj) {
  if (!obj) return QString();
  if (EngineIsType(obj, ENGINE_FILE)) return QFileInfo(NameOf(obj)).fileName();
  if (EngineIsType(obj, ENGINE_CLIP)) {
    KvObject* src = EngineGetSourceFile(obj);
    if (!src) return "Untitle";
    double r = EngineGetFrameRate(src);
    double in = EngineGetClipOffset(obj);
    int i = static_cast<int>(in * r + 0.5);
    int o = static_cast<int>((in + (EngineGetEnd(obj) - EngineGetStart(obj))) * r + 0.5);
    QString name = BaseNameOf(NameOf(src));
    if (i == 0 && o >= static_cast<int>(EngineGetDuration(src) * r)) return name;
    return name + " " + QString::asprintf("%d - %d", i, o);
  }
  return QString();
}

BOOL CMainDlg::InsertClipItem(KvObject* obj, const QString& caption, int position) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QString text = caption;
  auto taken = [this](const QString& t) { return !clipList_->findItems(t, Qt::MatchFixedString).isEmpty(); };
  for (int n = 2; taken(text); ++n) text = QString::asprintf("%s(%d)", caption.toUtf8().constData(), n);
  int row = position < 0 || position > clipList_->count() ? clipList_->count() : position;
  auto* item = new QListWidgetItem(text);
  item->setData(kObjectRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(obj)));
  clipList_->insertItem(row, item);
  QImage picture;
  if (HBITMAP bmp = EngineGetThumbnail(obj)) picture = ImageOf(bmp);
  if (picture.isNull()) {
    picture = QImage(48, 48, QImage::Format_RGB32);
    picture.fill(Qt::black);
  }
  BuildItemIcon(clipList_, row, picture);
  clipList_->scrollToItem(item);
  UpdateControls();
  QApplication::restoreOverrideCursor();
  return TRUE;
}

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
  InsertClipItem(clip, FormatClipCaption(clip), -1);
}

KvObject* CMainDlg::ClipOfRow(int row) const {
  QListWidgetItem* item = clipList_ ? clipList_->item(row) : nullptr;
  return item ? reinterpret_cast<KvObject*>(static_cast<quintptr>(item->data(kObjectRole).value<qulonglong>())) : nullptr;
}

void CMainDlg::ShiftEntries(int from, double d) {
  for (int k = from; k < clipList_->count(); ++k) {
    KvObject* clip = ClipOfRow(k);
    if (!clip || !EngineIsType(clip, ENGINE_CLIP)) continue;
    double in = EngineGetClipOffset(clip), start = EngineGetStart(clip), end = EngineGetEnd(clip);
    EngineSetClipRange(EngineGetParent(clip), clip, in, in + (end - start), start - d);
  }
}

void CMainDlg::CloseTimelineGap(int k) {
  int count = clipList_->count();
  if (k < 0 || k >= count) return;
  if (k == 0) {
    KvObject* first = ClipOfRow(0);
    if (first && EngineGetStart(first) > 0) ShiftEntries(0, EngineGetStart(first));
    return;
  }
  if (k < count - 1) {
    KvObject* a = ClipOfRow(k - 1);
    KvObject* b = ClipOfRow(k + 1);
    if (!a || !b) return;
    double d = EngineGetStart(b) - EngineGetEnd(a);
    if (d != 0) ShiftEntries(k + 1, d);
  }
}

bool CMainDlg::RemoveClipItem(int row) {
  KvObject* clip = ClipOfRow(row);
  if (!clip) return false;
  // The engine first: a refusal (a running preview, for instance) leaves list and timeline alone.
  if (!EngineDeleteObject(clip)) return false;
  delete clipList_->takeItem(row);
  // The clips after it move up to close the gap.
  if (row < clipList_->count()) {
    KvObject* next = ClipOfRow(row);
    double gapStart = row == 0 ? 0 : EngineGetEnd(ClipOfRow(row - 1));
    if (next) ShiftEntries(row, EngineGetStart(next) - gapStart);
  }
  UpdateControls();
  return true;
}

void CMainDlg::ClearTimeline() {
  while (clipList_ && clipList_->count() > 0) delete clipList_->takeItem(0);
  for (KvObject* track : {video1Track_, audio1Track_}) {
    if (!track) continue;
    while (EngineGetClipCount(track) > 0)
      if (!EngineDeleteObject(EngineGetClip(track, 0))) break;
    while (EngineGetFilterCount(track) > 0)
      if (!EngineDeleteObject(EngineGetFilter(track, 0))) break;
  }
}

// ---- the join

void CMainDlg::RestoreJoinButtons() {
  if (auto* b = buttons_[1059]) b->show();
  if (auto* b = buttons_[1138]) b->hide();
  if (auto* b = buttons_[1141]) b->setEnabled(true);
  UpdateControls();
}

void CMainDlg::OnJoin() {
  if (!clipList_ || clipList_->count() == 0) return;
  if (EditorRunning()) {
    if (AppMessageBox(this, AppString(1048), MB_YESNO) == IDYES) {
      if (auto* b = buttons_[1059]) b->show(), b->setEnabled(true);
      if (auto* b = buttons_[1138]) b->hide();
      if (auto* b = buttons_[1139]) b->setEnabled(true);
      if (auto* b = buttons_[1141]) b->setEnabled(true);
      cancel_ = 1;
    } else {
      if (auto* b = buttons_[1059]) b->hide();
      if (auto* b = buttons_[1138]) b->show(), b->setEnabled(true);
      if (auto* b = buttons_[1139]) b->setEnabled(false);
      if (auto* b = buttons_[1141]) b->setEnabled(false);
    }
    return;
  }
  int mode = 11;
  QString props;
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

QString CMainDlg::FirstClipName() const {
  QString name = clipList_->count() > 0 ? clipList_->item(0)->text() : QString();
  if (name.isEmpty()) name = BaseNameOf(NameOf(EngineGetSourceFile(EngineGetClip(video1Track_, 0))));
  return name;
}

bool CMainDlg::StartJoin(const QString& path) {
  if (EngineIsFileNameInUse(path.toUtf8().constData())) {
    AppMessageBox(this, AppString(1035));
    RestoreJoinButtons();
    return false;
  }
  if (currentFile_ && NameOf(currentFile_).compare(path, Qt::CaseInsensitive) == 0) ClosePlayerClip();
  if (!EngineOpenTargetOutput(editTarget_, path.toUtf8().constData())) {
    AppMessageBox(this, AppString(32777));
    RestoreJoinButtons();
    return false;
  }
  // The folder of the chosen file, not the process's current one.
  lastOutputFolder_ = QFileInfo(path).absolutePath();
  EngineSetJoblistProperty(nullptr, "ProgressView", "0");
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

void CMainDlg::JoinToOutputFolder(const QString& properties) {
  PausePlayback();
  if (!video1Track_ || EngineGetClipCount(video1Track_) == 0) {
    RestoreJoinButtons();
    return;
  }
  KvObject* src = EngineGetSourceFile(EngineGetClip(video1Track_, 0));
  if (!EngineHasVideo(src) || !EngineHasAudio(src)) {
    RestoreJoinButtons();
    AppMessageBox(this, AppString(1118));
    return;
  }
  if (!EngineSetTargetProperties(editTarget_, properties.toUtf8().constData())) {
    RestoreJoinButtons();
    return;
  }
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
    double in = EngineGetClipOffset(clip), out = in + EngineGetDuration(clip);
    if (in < 0 || out <= 0) in = EngineGetStart(clip), out = EngineGetEnd(clip);
    QString name = clipList_->item(i)->text();
    if (name.isEmpty()) name = BaseNameOf(NameOf(src));
    busy_ = 1;
    KvObject* target = EngineCreateTarget(joblist, 3);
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
    int notStopped = EngineRunJoblist(joblist, &CMainDlg::JobPump, this, nullptr);
    ++partsRun_;
    if (!notStopped) {
      splitStopped_ = true;
    } else if (EngineTargetSucceeded(target)) {
      splitFinished_ = 1;
      if (AddMediaFile(outputList_, path, true, false) != 0) outputList_->update();
    } else {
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
