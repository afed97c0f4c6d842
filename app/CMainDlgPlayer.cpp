// The main dialog's side of the player: which file is current, the transport buttons, the marks,
// the position slider and the time-code display with its go-to-frame requests.
#include <QListWidget>
#include <algorithm>
#include <cmath>

#include "app/CGotoFrameDlg.h"
#include "app/CMainDlg.h"
#include "app/CPlayerWnd.h"
#include "app/CTimeCodeWnd.h"
#include "app/EngineSeam.h"
#include "app/skin/CSkinObj.h"
#include "app/skin/CStripButton.h"
#include "app/skin/CZoomSlider.h"
#include "engine/Engine.h"
#include "platform/dshow/filters/FilterGuids.h"

namespace {
// The decoders and splitter the player's graph uses for the MPEG-2 kinds.
const GUID kMpeg2Filters[] = {CLSID_Mpeg2VideoDecoder, CLSID_Mpeg2AudioDecoder, CLSID_Mpeg2PsSplitter, GUID_NULL};

// A time cut into the fields of the time code, whose last field counts sixtieths of a second
// whatever the file's frame rate is.
struct Clock {
  int h, m, s, sixtieths;
};
// Turns seconds into whole ticks of 1/60 s, dropping any remainder, and peels the fields off from
// the smallest up. For example 75.5 s is 4530 ticks: 30 sixtieths, then 75 s left, which gives 15
// s and 1 min.
Clock Split(double t) {
  long long ticks = static_cast<long long>(t * 60);
  Clock c{};
  c.sixtieths = static_cast<int>(ticks % 60);
  ticks /= 60;
  c.s = static_cast<int>(ticks % 60);
  ticks /= 60;
  c.m = static_cast<int>(ticks % 60);
  ticks /= 60;
  c.h = static_cast<int>(ticks % 60);
  return c;
}
}  // namespace

// Builds the player hidden, since it has nothing to show until a file is opened, and registers
// both windows under their control ids. The position slider must already exist here, or its
// scrolling is never connected to the player.
void CMainDlg::CreatePlayerWindows() {
  player_ = new CPlayerWnd(this);
  player_->hide();
  player_->SetCallbacks(this, &CMainDlg::OnPlayerOpenState, &CMainDlg::OnPlayerStateChange, &CMainDlg::OnPlayerError,
                        &CMainDlg::OnPlayerPosition);
  controls_.controls[1080] = player_;
  timeDisplay_ = new CTimeCodeWnd(this, &CMainDlg::OnTimeDisplayNotice, this);
  timeDisplay_->show();
  controls_.controls[CTimeCodeWnd::kControlId] = timeDisplay_;
  if (positionSlider_)
    connect(positionSlider_, &CZoomSlider::HScroll, this, [this](int, CZoomSlider*) { OnSliderScroll(); });
  UpdateControls();
}

// Maps button and menu ids to the player actions. False means the id is not a player command, so
// the caller can try it elsewhere. The play and pause buttons (1001 and 1003) share one handler,
// which decides by the player's state.
bool CMainDlg::OnPlayerCommand(int id) {
  switch (id) {
    case 1001:
    case 1003: OnPlayPause(); return true;
    case 1004:
    case 32793: OnPrevFrame(); return true;
    case 1005:
    case 32792: OnNextFrame(); return true;
    case 1013: OnGoToBegin(); return true;
    case 1016: OnGoToEnd(); return true;
    case 1007: OnMarkIn(); return true;
    case 1008: OnMarkOut(); return true;
    case 1009: OnClearMark(); return true;
    case 1011: OnCutMarked(); return true;
    case 32783: OnClosePlayerClip(); return true;
    default: return false;
  }
}

void CMainDlg::KillPositionTimer() { positionTimer_.stop(); }

// Where the player sits: the skin's player area (the player is moved onto it at every open).
QRect CMainDlg::PlayerArea() const {
  if (CSkinObj* o = CSkinObj::FindByName("LeftPlayer")) return QRect(o->rect.left, o->rect.top, o->RectWidth(), o->RectHeight());
  return player_ ? player_->geometry() : QRect();
}

// Selects the player's file in the input list and makes that list the focused one before the menu
// opens, so that list and menu refer to the same file.
void CMainDlg::OnPlayerContextMenu(const QPoint& global) {
  FocusPlayerFile();
  // Close and Properties.. only while the player shows something.
  std::vector<int> leaveOut;
  if (!player_ || !player_->isVisible()) leaveOut = {32783, 32771};
  TrackPopupMenu(145, global, leaveOut);
}

void CMainDlg::OnClosePlayerClip() {
  // Only a file of the input list; the timeline preview closes with its own commands.
  if (playerContentIndex_ >= 0 || !currentFile_) return;
  ClosePlayerClip();
}

void CMainDlg::FocusPlayerFile() {
  if (!currentFile_ || !inputList_) return;
  // The item count stands for "not found": then no row is scrolled to and the loop below clears
  // every selection.
  int row = inputList_->count();
  for (int i = 0; i < inputList_->count(); ++i)
    if (reinterpret_cast<KvObject*>(inputList_->item(i)->data(Qt::UserRole + 1).value<qulonglong>()) == currentFile_) {
      row = i;
      break;
    }
  if (row < inputList_->count()) inputList_->scrollToItem(inputList_->item(row));
  for (int i = 0; i < inputList_->count(); ++i) inputList_->item(i)->setSelected(i == row);
  inputList_->setFocus();
  SetFocusedList(inputList_);
}

// Keeps the page suffix for the time display, such as " (2/3)" for page 2 of 3, and none for a
// single page. The display is redrawn at once with the player's own position.
void CMainDlg::OnSliderPageNotice(int pageCount, int currentPage) {
  pageNotice_ = pageCount < 2 ? QString() : QString::asprintf(" (%d/%d)", currentPage, pageCount);
  UpdateTimeDisplay(-1);
}

// Toggles between playing and paused. The player states used here are 0 stopped, 1 paused and 2
// running.
void CMainDlg::OnPlayPause() {
  if (!player_) return;
  if (!currentFile_ && video1Track_ && EngineGetClipCount(video1Track_) > 0)
    currentFile_ = EngineGetSourceFile(EngineGetClip(video1Track_, 0));  // the timeline's first clip (not opened)
  if (!currentFile_) return;
  if (player_->GetState() == 2) {
    PausePlayback();
    return;
  }
  KillPositionTimer();
  // A stopped player, or one that has reached the end, starts again from the beginning.
  if (player_->GetState() == 0 || player_->GetPosition() >= EngineGetDuration(currentFile_)) player_->SetPosition(0);
  player_->Play();
  // The timer starts last, because seeking a stopped player runs and pauses it, and the pause
  // notice (OnPlayerStateChange) would kill a timer started earlier.
  positionTimer_.start(100, this);
}

// Does nothing unless the player is running, so the seek and cut commands can call it first in any
// state.
void CMainDlg::PausePlayback() {
  if (!player_ || player_->GetState() != 2) return;
  KillPositionTimer();
  player_->Pause();
  UpdateTimeDisplay(-1);
}

// Steps back by the length of one frame, at 25 frames per second from 2.00 s to 1.96 s, and stops
// at 0. Playback is paused first so that the position does not run on between reading and setting
// it.
void CMainDlg::OnPrevFrame() {
  if (!currentFile_) return;
  PausePlayback();
  double t = player_->GetPosition() - 1.0 / EngineGetFrameRate(currentFile_);
  player_->SetPosition(t > 0 ? t : 0);
}

void CMainDlg::OnNextFrame() {
  if (!currentFile_) return;
  PausePlayback();
  double d = EngineGetDuration(currentFile_);
  double t = player_->GetPosition() + 1.0 / EngineGetFrameRate(currentFile_);
  // A step past the end lands on the file's duration.
  player_->SetPosition(t < d ? t : d);
}

void CMainDlg::OnGoToBegin() {
  if (!currentFile_) return;
  PausePlayback();
  player_->SetPosition(0);
}

void CMainDlg::OnGoToEnd() {
  if (!currentFile_) return;
  PausePlayback();
  player_->SetPosition(EngineGetDuration(currentFile_));
}

// Sets the start mark at the current position. If it is not before the end mark, the end mark
// moves to the end of the file: with marks 2 to 5 in a 10 s file, marking in at 7 gives 7 to 10.
void CMainDlg::OnMarkIn() {
  if (!currentFile_) return;
  markIn_ = player_->GetPosition();
  if (markIn_ >= markOut_) markOut_ = EngineGetDuration(currentFile_);
  if (positionSlider_) {
    positionSlider_->SetSelection(markIn_, markOut_);
    positionSlider_->update();
  }
}

void CMainDlg::OnMarkOut() {
  if (!currentFile_) return;
  markOut_ = player_->GetPosition();
  // An end mark at or before the start mark pulls the start back to 0: with marks 2 to 5, marking
  // out at 1 gives 0 to 1.
  if (markOut_ <= markIn_) markIn_ = 0;
  if (positionSlider_) {
    positionSlider_->SetSelection(markIn_, markOut_);
    positionSlider_->update();
  }
}

// Marks the whole file again, the same marks that SelectClip sets for a newly opened one.
void CMainDlg::OnClearMark() {
  if (!currentFile_) return;
  markIn_ = 0;
  markOut_ = EngineGetDuration(currentFile_);
  if (positionSlider_) {
    positionSlider_->SetSelection(0, markOut_);
    positionSlider_->update();
  }
}

void CMainDlg::OnCutMarked() {
  if (!currentFile_) return;
  PausePlayback();
  AddClipRange(currentFile_, markIn_, markOut_);
}

// Makes an input file the current one and opens it in the player, with the marks and the slider
// reset to its full length. Returns FALSE, leaving the old file in place, for null or an object
// that is not a file.
BOOL CMainDlg::SelectClip(KvObject* file) {
  if (!file || !EngineIsType(file, ENGINE_FILE)) return FALSE;
  player_->hide();
  OpenClipInPlayer(file, player_);
  currentFile_ = file;
  player_->show();
  markIn_ = 0;
  markOut_ = EngineGetDuration(file);
  if (positionSlider_) {
    positionSlider_->SetRange(0, markOut_);
    positionSlider_->SetSelection(0, markOut_);
    positionSlider_->update();
  }
  // OpenClipInPlayer has already updated the controls, but with the previous current file, so they
  // are updated again now that currentFile_ is set.
  UpdateControls();
  return TRUE;
}

void CMainDlg::OpenClipInPlayer(KvObject* file, CPlayerWnd* player) {
  // Set before Open, because Open reports success or failure through the callbacks before it
  // returns, and those clear the flag.
  player->openingFlag = 1;
  std::string name = EngineGetFileName(file);
  std::string type = EngineGetProperty(file, "TYPE");
  std::string subtype = EngineGetProperty(file, "SUBTYPE");
  bool mpeg2 = type == "MPEG" && (subtype == "MPEG2" || subtype == "SVCD" || subtype == "DVD");
  // For the MPEG-2 kinds the listed filters are put into the graph; for other files the list is
  // null and the graph picks its own.
  player->Open(name.c_str(), nullptr, nullptr, mpeg2 ? kMpeg2Filters : nullptr);
  UpdateControls();
  PlacePlayer(player, 0);
}

// Must follow Open, as the time format can only be set on an open graph. Format 0 selects media
// time, which makes the player's positions seconds, the unit used throughout this dialog.
void CMainDlg::PlacePlayer(CPlayerWnd* player, int frameFormat) {
  player->SetTimeFormat(frameFormat);
  CSkinObj* o = CSkinObj::FindByName("LeftPlayer");
  if (!o) return;
  player->setGeometry(o->rect.left, o->rect.top, o->RectWidth(), o->RectHeight());
  player->update();
}

void CMainDlg::ClosePlayerClip() {
  if (!player_) return;
  int s = player_->GetState();
  if (s == 1 || s == 2) player_->Stop();
  // An empty path closes the old graph and opens nothing.
  player_->Open("", nullptr, nullptr, nullptr);
  KillPositionTimer();
  UpdateTimeDisplay(-1);
  player_->hide();
  currentFile_ = nullptr;
  UpdateControls();
}

// Builds the "position / total" text. Frame mode rounds to the nearest frame: 2 s of 10 s at 25
// frames per second is "50 / 250". Time mode leaves out hours that are zero, so 75.5 s of one hour
// reads "01:15:30 / 01:00:00:00".
QString CMainDlg::FormatPosition(bool frameMode, double position, double total, double rate) {
  if (frameMode)
    return QString::asprintf("%d / %d", static_cast<int>(position * rate + 0.5), static_cast<int>(rate * total + 0.5));
  Clock p = Split(position), t = Split(total);
  if (p.h > 0)
    return QString::asprintf("%02d:%02d:%02d:%02d / %02d:%02d:%02d:%02d", p.h, p.m, p.s, p.sixtieths, t.h, t.m, t.s,
                             t.sixtieths);
  if (t.h > 0)
    return QString::asprintf("%02d:%02d:%02d / %02d:%02d:%02d:%02d", p.m, p.s, p.sixtieths, t.h, t.m, t.s, t.sixtieths);
  return QString::asprintf("%02d:%02d:%02d / %02d:%02d:%02d", p.m, p.s, p.sixtieths, t.m, t.s, t.sixtieths);
}

// Shows a position in the time display and on the slider and returns it. A negative position asks
// the player for its own; without a display or a current file the result is 0.
double CMainDlg::UpdateTimeDisplay(double position) {
  if (!timeDisplay_) return 0;
  if (!currentFile_) {
    timeDisplay_->SetText(QString());
    return 0;
  }
  if (position < 0) position = player_->GetPosition();
  double total = EngineGetDuration(currentFile_);
  if (playerContentIndex_ >= 0 && video1Track_) {
    // During a timeline preview: the clips' length.
    total = 0;
    // The list widget and the engine's track are counted separately, so the smaller count keeps
    // the index valid in the track.
    int n = std::min(clipList_ ? clipList_->count() : 0, EngineGetClipCount(video1Track_));
    for (int i = 0; i < n; ++i) total += EngineGetDuration(EngineGetClip(video1Track_, i));
  }
  if (positionSlider_) positionSlider_->SetPos(position);
  QString text = FormatPosition(timeDisplay_->FrameMode() != 0, position, total, EngineGetFrameRate(currentFile_));
  timeDisplay_->SetText(text + pageNotice_);
  return position;
}

void CMainDlg::OnSliderScroll() {
  if (currentFile_ && positionSlider_) player_->SetPosition(positionSlider_->GetPos());
}

// Serves the time display: request 0 redraws it, 1 opens the go-to dialog filled with the current
// position, 2 and 3 seek to what the dialog holds. The dialog is not modal, so its answer comes
// back later as a request of its own.
int CMainDlg::OnTimeDisplayRequest(int sender, int request) {
  if (sender != CTimeCodeWnd::kControlId) return 0;
  if (request == 0) {
    UpdateTimeDisplay(-1);
  } else if (request == 1 && currentFile_) {
    auto* dlg = new CGotoFrameDlg(timeDisplay_, this);
    double pos = player_->GetPosition(), rate = EngineGetFrameRate(currentFile_);
    // The fields are filled before OnInitDialog runs, in the unit the display is showing.
    dlg->unit = timeDisplay_->FrameMode();
    if (dlg->unit) {
      dlg->frame = static_cast<int>(std::lround(rate * pos));
    } else {
      Clock c = Split(pos);
      dlg->hours = c.h;
      dlg->minutes = c.m;
      dlg->seconds = c.s;
      dlg->sixtieths = c.sixtieths;
    }
    dlg->OnInitDialog();
    dlg->show();
  } else if ((request == 2 || request == 3) && currentFile_ && timeDisplay_->GotoDialog()) {
    CGotoFrameDlg* d = timeDisplay_->GotoDialog();
    double rate = EngineGetFrameRate(currentFile_);
    // Both units end up as seconds: frame 50 at 25 frames per second is 2 s, and 1 min 15 s 30
    // sixtieths is 75.5 s.
    double t = d->unit ? d->frame / rate : d->hours * 3600.0 + d->minutes * 60.0 + d->seconds + d->sixtieths / 60.0;
    player_->SetPosition(t);
  }
  return 0;
}

void CMainDlg::OnTimeDisplayNotice(void* owner, int sender, int request) {
  static_cast<CMainDlg*>(owner)->OnTimeDisplayRequest(sender, request);
}

// Derives what is enabled from the current file, the clip list, busy_ and whether the editor runs.
// Call it after a change to any of these.
void CMainDlg::UpdateControls() {
  static const int kTransport[] = {1011, 1001, 1013, 1004, 1005, 1016, 1007, 1008, 1009};
  bool running = EditorRunning();
  bool player = !busy_ && currentFile_ && !running;
  bool clips = !busy_ && clipList_ && clipList_->count() > 0 && !running;
  for (int id : kTransport)
    if (QWidget* w = GetDlgItem(id)) w->setEnabled(player);
  if (positionSlider_) {
    positionSlider_->setEnabled(player);
    if (!player) positionSlider_->SetPos(0);
  }
  if (timeDisplay_) timeDisplay_->setEnabled(player);
  for (int id : {1023, 1139, 1059})
    if (QWidget* w = GetDlgItem(id)) w->setEnabled(clips || (id == 1139 && busy_));  // Split stops a running split
}

void CMainDlg::ShowPlayButtons(BOOL playing) {
  if (QWidget* pause = GetDlgItem(1003)) pause->setVisible(playing != 0);
  if (QWidget* play = GetDlgItem(1001)) play->setVisible(playing == 0);
}

// Static entry for the player's callback, with the dialog as owner. The player sends 4 once a
// graph is rendered, which ends the opening phase; 0, sent as an old file closes, leaves the flag
// alone.
void CMainDlg::OnPlayerOpenState(void* owner, int state) {
  auto* d = static_cast<CMainDlg*>(owner);
  if ((state == 3 || state == 4) && d->player_) d->player_->openingFlag = 0;
}

void CMainDlg::OnPlayerError(void* owner, int, const char*, const char*, int) {
  auto* d = static_cast<CMainDlg*>(owner);
  if (d->player_) d->player_->openingFlag = 0;
}

// Keeps the buttons and the timer in step with the player, whoever caused the change. On stop or
// pause the display is refreshed once more, since the timer no longer does it.
void CMainDlg::OnPlayerStateChange(void* owner, int, int newState) {
  auto* d = static_cast<CMainDlg*>(owner);
  if (newState == 0 || newState == 1) {
    d->KillPositionTimer();
    d->ShowPlayButtons(FALSE);
    d->UpdateTimeDisplay(-1);
  } else if (newState == 2) {
    d->ShowPlayButtons(TRUE);
    if (d->player_) d->player_->show();
  }
}

// Shows the position that was asked for, without reading it back from the graph.
void CMainDlg::OnPlayerPosition(void* owner, double, double newPos) {
  static_cast<CMainDlg*>(owner)->UpdateTimeDisplay(newPos);
}
