#pragma once
// The program's main window: a frameless dialog drawn by the skin, with its controls, timers,
// sizing, accelerators and shutdown.
#include <QBasicTimer>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <map>

#include "app/DialogBuilder.h"
#include "app/skin/CSkinListCtrl.h"
#include "libs/dropframe/KvDropDialog.h"
#include "platform/win/WinTypes.h"

class CGotoFrameDlg;
class CPlayerWnd;
class CSkinObj;
class CStripButton;
class CTimeCodeWnd;
class KvObject;
class CZoomSlider;
class QListWidget;
class QProgressBar;

class CMainDlg : public KvDropDialog, public CSkinListOwner {
 public:
  // Sections every load must bind (the binding table without its player variants).
  static const char* const kCommonSections[];
  static const int kCommonSectionCount;

  explicit CMainDlg(QWidget* parent = nullptr);
  ~CMainDlg() override;

  // Builds the controls from template 102 and runs the start-up steps; false when the program
  // must end (message already shown); the caller then stops the engine as on a normal close.
  bool OnInitDialog() override;
  void DoDataExchange() override;
  // Loads the skin from the archive resource and binds the controls; false (after the message)
  // when the archive is unreadable or the skin lacks a section the window must bind.
  bool LoadSkin();
  void OnChangeSkin();
  void OnCommand(int id);
  void OnCloseButton();
  void OnMinimize();
  void OnMaximizeRestore();
  void OnHelp();

  // The skin behind a child control (lists and sliders erase their background with it).
  BOOL PaintSkinBackground(QPainter* dc, QWidget* list, RECT* client) override;
  void SetFocusedList(CSkinListCtrl* list) override { focusedList_ = list; }
  BOOL OnClipListLButtonDown(CSkinListCtrl*, Qt::MouseButtons, QPoint) override { return FALSE; }
  BOOL OnClipListMouseMove(CSkinListCtrl*, Qt::MouseButtons, QPoint) override { return FALSE; }
  BOOL OnClipListLButtonUp(CSkinListCtrl*, Qt::MouseButtons, QPoint) override { return FALSE; }
  static BOOL SkinBackgroundCallback(QPainter* dc, QWidget* slider, RECT* client, void* data);

  QWidget* GetDlgItem(int id) const { return controls_.Item(id); }
  CSkinObj* SkinRoot() const { return skinRoot_; }
  int SkinNumber() const { return skinNumber_; }
  void SetSkinNumber(int n) { skinNumber_ = n; }
  bool ListsNotRestored() const { return listsNotRestored_ != 0; }
  bool Maximised() const { return maximised_ != 0; }
  // The archive bytes used by the next LoadSkin instead of the resource (tests).
  void SetSkinArchiveForTest(const std::vector<uint8_t>& bytes) { testArchive_ = bytes; haveTestArchive_ = true; }
  const QString& LastFatalMessage() const { return lastFatal_; }
  // Where messages that end the program go instead of a message box (tests); null: message box.
  static void SetFatalSink(void (*sink)(const QString&)) { fatalSink_ = sink; }

  // ---- The player: current file, transport, marks and the position display (CMainDlgPlayer.cpp)
  BOOL SelectClip(KvObject* file);
  void OpenClipInPlayer(KvObject* file, CPlayerWnd* player);
  void PlacePlayer(CPlayerWnd* player, int frameFormat);
  void ClosePlayerClip();
  void PausePlayback();
  double UpdateTimeDisplay(double position);
  void UpdateControls();
  void ShowPlayButtons(BOOL playing);
  void OnPlayPause();
  void OnPrevFrame();
  void OnNextFrame();
  void OnGoToBegin();
  void OnGoToEnd();
  void OnMarkIn();
  void OnMarkOut();
  void OnClearMark();
  void OnCutMarked();
  void OnSliderScroll();
  int OnTimeDisplayRequest(int sender, int request);
  CPlayerWnd* Player() const { return player_; }
  CTimeCodeWnd* TimeDisplay() const { return timeDisplay_; }
  KvObject* CurrentFile() const { return currentFile_; }
  double MarkInTime() const { return markIn_; }
  double MarkOutTime() const { return markOut_; }
  bool PositionTimerActive() const { return positionTimer_.isActive(); }
  // Formats a position for the display (frame mode: frame numbers at the rate).
  static QString FormatPosition(bool frameMode, double position, double total, double rate);

 protected:
  // Shows a message that ends the program (a message box; tests record it instead).
  virtual void ReportFatal(const QString& text);
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void closeEvent(QCloseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void OnDestroy() override;

 private:
  void CreatePlayerWindows();
  bool OnPlayerCommand(int id);
  void KillPositionTimer();
  static void OnPlayerOpenState(void* owner, int state);
  static void OnPlayerStateChange(void* owner, int oldState, int newState);
  static void OnPlayerError(void* owner, int, const char*, const char*, int);
  static void OnPlayerPosition(void* owner, double oldPos, double newPos);
  static void OnTimeDisplayNotice(void* owner, int sender, int request);
  CPlayerWnd* player_ = nullptr;
  CTimeCodeWnd* timeDisplay_ = nullptr;
  KvObject* currentFile_ = nullptr;
  int playerContentIndex_ = -1;
  double markIn_ = 0, markOut_ = 0;
  QBasicTimer positionTimer_;  // timer 12
  QString pageNotice_;

  void CreateControls();
  void BindSkin();
  void PlaceSkinWindows();
  bool CheckSkinSections(QString* missing) const;
  void InitTooltips();
  void InitFlatScrollBars(QWidget* list, bool on);
  bool TranslateAccelerators(QKeyEvent* e);

  BuiltDialog controls_;
  std::map<int, CStripButton*> buttons_;
  CSkinListCtrl* inputList_ = nullptr;
  CSkinListCtrl* outputList_ = nullptr;
  CSkinListCtrl* clipList_ = nullptr;
  CSkinListCtrl* focusedList_ = nullptr;
  QListWidget* logList_ = nullptr;
  QProgressBar* progress_ = nullptr;
  CZoomSlider* positionSlider_ = nullptr;
  CZoomSlider* spareSlider_ = nullptr;

  int listsNotRestored_ = 1;
  QString currentOutputPath_;
  QRect savedWindowRect_;
  int doubleIcon_ = 0;
  int maximised_ = 0;
  int relayoutPending_ = 0;
  CSkinObj* skinRoot_ = nullptr;
  int skinNumber_ = 0;
  int positionTimerId_ = 12;
  int logLineCount_ = 0;
  QString programFolder_;
  QString lastOutputFolder_;
  QString defaultOutputFolder_;
  QString tempFolder_;
  int cancelFlag_ = 1;
  int splitFinished_ = 0;
  int busy_ = 0;
  QBasicTimer timer15_;
  QBasicTimer flashTimer_;
  QRect sliderRect_;
  std::vector<uint8_t> testArchive_;
  bool haveTestArchive_ = false;
  QString lastFatal_;
  bool accelInstalled_ = false;
  static inline void (*fatalSink_)(const QString&) = nullptr;
};
