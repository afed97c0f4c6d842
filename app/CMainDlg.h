#pragma once
// The program's main window: a frameless dialog drawn by the skin, with its controls, timers,
// sizing, accelerators and shutdown.
#include <QBasicTimer>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "platform/res/widgets/DialogBuilder.h"
#include "app/skin/CSkinListCtrl.h"
#include "libs/dropframe/KvDropDialog.h"
#include "platform/win/WinTypes.h"

class CChartWnd;
class CFilterPageHost;
class CGotoFrameDlg;
class CPlayerWnd;
class CSkinObj;
class KvObject;
class IGraphBuilder;
class QMenu;
class CStripButton;
class CTimeCodeWnd;
class CZoomSlider;
class QLabel;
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

  // --- Files, settings, engine notices and splits ---
  // Adds a media file to a file list: its engine file, or 0 (not added), -1 (no video or no
  // audio), -2 (no picture); strict mode refuses files without both streams or a picture.
  intptr_t AddMediaFile(CSkinListCtrl* list, const QString& path, bool replace, bool strict);
  // Adds files as the Add button and a drop do, with a message for each refused one.
  void AddMediaFiles(const QStringList& paths);
  void OnAddMediaFile();
  void OnFilesDropped(const QStringList& files) override;
  void OnEditDelete();
  void OnProperties();
  void OnAutoSplit();
  void OnAutoSplitMenu();
  // 1 when the parts were run, 0 when nothing was run, -1 when the file lacks video or audio.
  int AutoSplit();
  void OnSplit();
  void JobFinished();
  void OnStopProcess();
  void OnClearMessage();
  void OnSelectTempFolder();
  void OnAppAbout();
  void AppendLogLine(const QString& text);
  void SetProgress(int value);
  // Whether a command is enabled now (the command-update handlers of menus and keys).
  bool IsCommandEnabled(int id) const;
  // Shows popup menu id at a screen point with its items enabled by the update handlers.
  // Opens a menu of the resources at a point; the commands in leaveOut are not shown.
  void TrackPopupMenu(int id, const QPoint& global, const std::vector<int>& leaveOut = {});
  // The engine's notify callback and the continue callback of synchronous jobs.
  static int OnEngineMessage(void* user, const char* joblist, int code, const char* text, int* answer);
  int HandleEngineMessage(const char* joblist, int code, const char* text, int* answer);
  static int JobPump(void* user);
  // Files named on the command line, added once the saved lists are back.
  void SetStartupFiles(const QStringList& files) { startupFiles_ = files; }
  void RestoreFileLists();
  void SaveSettings();
  void LoadTempFolder();
  CSkinListCtrl* InputList() const { return inputList_; }
  CSkinListCtrl* OutputList() const { return outputList_; }
  QListWidget* LogList() const { return logList_; }
  QProgressBar* ProgressBar() const { return progress_; }
  bool Busy() const { return busy_ != 0; }
  const QString& TempFolder() const { return tempFolder_; }
  const QString& DefaultOutputFolder() const { return defaultOutputFolder_; }
  void SetDefaultOutputFolder(const QString& folder) { defaultOutputFolder_ = folder; }
  // The picture a list item's icon was made from (full size), for checks.
  QImage ItemPicture(CSkinListCtrl* list, int row) const;
  CSkinListCtrl* GetFocusedList() const;

  // The skin behind a child control (lists and sliders erase their background with it).
  BOOL PaintSkinBackground(QPainter* dc, QWidget* list, RECT* client) override;
  void SetFocusedList(CSkinListCtrl* list) override { focusedList_ = list; }
  // The clip list's mouse: a click on a transition slot, and clips dragged to a new place.
  BOOL OnClipListLButtonDown(CSkinListCtrl* list, Qt::MouseButtons flags, QPoint point) override;
  BOOL OnClipListMouseMove(CSkinListCtrl* list, Qt::MouseButtons flags, QPoint point) override;
  BOOL OnClipListLButtonUp(CSkinListCtrl* list, Qt::MouseButtons flags, QPoint point) override;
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
  // The slider's page notice (WM_VSCROLL from control 1010): the page count, the current page.
  void OnSliderPageNotice(int pageCount, int currentPage);
  void FocusPlayerFile();
  // The clip list and the timeline (cut mode), and the join.
  void AddClipRange(KvObject* file, double in, double out);
  BOOL InsertClipItem(KvObject* obj, const QString& caption, int position);
  QString FormatClipCaption(KvObject* obj);
  bool RemoveClipItem(int row);
  // A transition slot emptied: its filter leaves the timeline and the overlap closes.
  bool EmptyTransitionSlot(int row);
  // An effect clip of a filter mode removed: its filter leaves the timeline, and with the last
  // one the whole file that lies there.
  bool RemoveEffectItem(int row);
  // The clips of the rows move, in their order, to just after the anchor row's clip (-1: to the
  // front); the timeline follows.
  // false (list and timeline unchanged) when nothing moves or the engine refuses an edit.
  bool MoveClipItems(const std::vector<int>& rows, int anchor);
  // The row after which clips dropped at a point of the clip list go (-1: the front).
  int DropAnchorAt(const QPoint& point, const std::vector<int>& dragged) const;
  // A transition in the empty slot between two clips: the second clip then overlaps the first.
  bool CreateTransition(int slot);
  int OnTransitionFeedback(int slot, double length);
  // The transition plug-ins' way back: to the program's main window.
  static int TransitionFeedback(int slot, double length);
  // Makes the transition filter of a slot on the first clip's track (the plug-in of the
  // transition mode); none when no transition can be made.
  using TransitionMaker = std::function<KvObject*(KvObject* track, double start, double end)>;
  void SetTransitionMaker(TransitionMaker maker) { transitionMaker_ = std::move(maker); }
  // The clips of the list in order (transition slots left out), and the caption of a clip's item.
  std::vector<KvObject*> ListedClips() const;
  QString ClipCaptionOf(KvObject* clip) const;
  static bool IsSlotRow(const CSkinListCtrl* list, int row);
  // The timeline preview in the player (Preview clips, and a clip of the list opened).
  void OnPreview();
  void PreviewTimeline(int ignored, int play);
  static void BuildPreviewGraph(void* target, IGraphBuilder* graph);
  int PlayerContentIndex() const { return playerContentIndex_; }
  // How many sound output devices there are (tests may answer for the system).
  static void SetAudioDeviceCounter(int (*counter)()) { audioDevices_ = counter; }
  // The text command 32777 shows, "" for its own.
  QString CommandText(int id) const;
  void CloseTimelineGap(int k);
  void ShiftEntries(int from, double seconds);
  void ClearTimeline();
  KvObject* ClipOfRow(int row) const;
  void OnJoin();
  void JoinToFile();
  void JoinToOutputFolder(const QString& properties);
  bool SplitToFiles();
  CSkinListCtrl* ClipList() const { return clipList_; }
  KvObject* EditTarget() const { return editTarget_; }
  KvObject* Video1Track() const { return video1Track_; }
  const QString& LastOutputFolder() const { return lastOutputFolder_; }
  void OnSliderScroll();
  int OnTimeDisplayRequest(int sender, int request);
  CPlayerWnd* Player() const { return player_; }
  // Where the player sits in the window (a right click there opens the player's menu).
  QRect PlayerArea() const;
  CTimeCodeWnd* TimeDisplay() const { return timeDisplay_; }
  KvObject* CurrentFile() const { return currentFile_; }
  double MarkInTime() const { return markIn_; }
  double MarkOutTime() const { return markOut_; }
  bool PositionTimerActive() const { return positionTimer_.isActive(); }
  // Formats a position for the display (frame mode: frame numbers at the rate).
  static QString FormatPosition(bool frameMode, double position, double total, double rate);

  // ---- Filter modes, centre views, effect clips and plug-in pages (CMainDlgFilters.cpp)
  void InitFilterModes();
  // The mode buttons go where the skin places them (a skin may leave them out).
  void BindModeButtons();
  void ExitFilterModes();
  bool OnFilterCommand(int id);
  void OnCutMergeMode();
  // The TITLE (1), AUDIO (2) and EFFECT (3) mode buttons.
  void OnFilterMode(int mode, int id);
  bool EnterFilterLayout();
  void SetViewMode(int view);
  void ShowViewMode(bool show);
  void ShowCutButton(bool show);
  // A new effect clip of the current filter mode over [start, end] of the container (a track).
  KvObject* CreateEffectClip(KvObject* container, double start, double end);
  // A range of the timeline's file as an effect clip of the current mode, with its item and
  // its page shown (the file goes on the timeline first when it is empty).
  KvObject* AddEffectRange(KvObject* file, double in, double out);
  void ShowClipPage(KvObject* filter);
  intptr_t OnPluginRequest(uintptr_t wParam, intptr_t lParam);
  void RelayoutPluginPages();
  // The main window's accelerators for a key (true when one was used); every use is counted.
  bool TranslateAcceleratorKey(QKeyEvent* e);
  int AcceleratorUses() const { return acceleratorUses_; }
  int FilterMode() const { return filterMode_; }
  int ViewMode() const { return viewMode_; }
  CFilterPageHost* CurrentPageHost() const { return currentHost_; }
  const CLSID* FilterModeClass(int mode) const;
  KvObject* FilterClass(int index) const { return filterClasses_[index]; }
  CChartWnd* Chart() const { return chart_; }

  // ---- List clipboard, list drag and drop, the corner cursor (CMainDlgDrag.cpp)
  bool OnListCommand(int id);
  bool IsListCommandEnabled(int id) const;
  void OnEditCopy();
  void OnEditCut();
  void OnEditPaste();
  bool CanPaste() const;
  // Copies or moves objects to a list (or plays the first file on the player, log or page area).
  void TransferItems(QWidget* target, CSkinListCtrl* source, const std::vector<KvObject*>& objects, bool cut);
  void BeginListDrag(CSkinListCtrl* list, QPoint point);
  QPixmap CreateListDragImage(CSkinListCtrl* list, QPoint* corner) const;
  void DropInSameList(QPoint point);
  void StartDragScroll(int direction);
  void StopDragScroll();
  const std::vector<KvObject*>& Clipboard() const { return clipboard_; }
  bool Dragging() const { return dragging_ != 0; }
  bool DragScrolling() const { return timer11_.isActive(); }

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
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  // --- Files, settings, engine notices and splits ---
  struct SplitPart {
    QString path;
    double start = 0, end = 0;  // the part's time range [start, end)
    double out = 0;             // the clip's last time: one frame before end, or the file's end
  };
  enum class PartResult { Done, Failed, Stopped, NotCreated };
  // Runs one part through a fresh MPEG merge target of the job list.
  PartResult RunMergePart(KvObject* joblist, KvObject* file, const SplitPart& part);
  bool SplitToOutputFolder();
  void RestoreJoinButtons();
  QString FirstClipName() const;
  bool StartJoin(const QString& path);
  QString FindExistingSplitFiles(const QString& base, int count, int kind) const;
  void EndSplit(KvObject* joblist, bool report);
  KvObject* NewSplitterJoblist();
  // The common beginning of a split of the clip list: its job list, the stop button, no stop yet.
  KvObject* BeginClipSplit();
  // Before each part: a requested stop ends the split by its stop exit (true).
  bool StopRequested(KvObject* joblist);
  bool RemoveListItemByData(CSkinListCtrl* list, KvObject* obj);
  // A double click on a file list: its one selected file plays.
  void OpenSelectedItem(CSkinListCtrl* list);
  CSkinListCtrl* OtherFileList(CSkinListCtrl* list) const;
  bool ListHolds(CSkinListCtrl* list, KvObject* obj) const;
  KvObject* RemoveListItem(CSkinListCtrl* list, int row);
  // The item's icon from a picture, added to the list's pictures unless `known` (above 0) names
  // the one it shows already; answers the picture's index.
  int BuildItemIcon(CSkinListCtrl* list, int row, const QImage& picture, int known = 0);
  void ShowLogView();
  bool InGrip(const QPoint& p) const;
  QString DefaultTempFolder() const;
  KvObject* Editor() const { return editorJoblist_; }
  bool EditorRunning() const;

  KvObject* editorJoblist_ = nullptr;
  KvObject* editTarget_ = nullptr;
  KvObject* video1Track_ = nullptr;
  KvObject* audio1Track_ = nullptr;
  std::atomic<int> cancel_{1};
  int partsFailed_ = 0, partsRun_ = 0;
  bool splitStopped_ = false;
  bool lastJobWasJoin_ = false;
  QStringList startupFiles_;
  // Per file list: the full-size pictures behind its icons, by image index (0 is the grey one).
  std::map<CSkinListCtrl*, std::vector<QImage>> pictures_;
  QBasicTimer timer16_, timer19_;
  QPoint pressPos_;
  bool manualMove_ = false, manualSize_ = false;
  QRect pressGeometry_;

  // --- The player ---
  void CreatePlayerWindows();
  bool OnPlayerCommand(int id);
  // A right click on the player: its menu (145).
  void OnPlayerContextMenu(const QPoint& global);
  void OnClosePlayerClip();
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
  // The current page's share of a key: true when the page or, through its site, the window's
  // accelerators took it.
  bool PageTakesKey(QKeyEvent* k);
  bool FirstItemIsFilter() const;
  void SetFilterLayout(bool filters);
  RECT PageRect() const;
  int filterMode_ = 0, viewMode_ = 0;
  CFilterPageHost* currentHost_ = nullptr;
  std::map<int, CLSID> filterModeTable_;
  KvObject* filterClasses_[4] = {nullptr, nullptr, nullptr, nullptr};
  RECT pageRect_{0, 0, 0, 0};
  QSize logSize_;
  CChartWnd* chart_ = nullptr;
  int acceleratorUses_ = 0;
  const QEvent* lastKey_ = nullptr;  // the key event last seen (a key travels to the parents)
  quint64 lastKeyTime_ = 0;
  int lastKeyCode_ = 0;
  std::vector<KvObject*> SelectedObjects(CSkinListCtrl* list, bool forCut) const;
  // The item counts of the three lists into the trace file.
  void TraceLists() const;
  void TransferTo(QWidget* target, CSkinListCtrl* source, const std::vector<KvObject*>& objects, bool cut);
  // Removing an item removes its object from the clipboard and the drag.
  void ForgetListObject(KvObject* obj);
  bool ListDragFilter(QObject* o, QEvent* e);
  bool OnDragMouseMove(QMouseEvent* e);
  bool OnDragMouseRelease(QMouseEvent* e);
  void OnDragScrollTimer();
  void ShowDragImage(bool show);
  void EndListDrag();
  void UpdateGripCursor(QObject* o, QEvent* e);
  std::vector<KvObject*> clipboard_;
  int clipboardCut_ = 0;
  CSkinListCtrl* clipboardSource_ = nullptr;
  std::vector<KvObject*> dragList_;
  int firstDragged_ = -1;
  int dragging_ = 0;
  QLabel* dragImage_ = nullptr;
  CSkinListCtrl* dragSource_ = nullptr;
  QWidget* dropTarget_ = nullptr;
  QPoint dragPoint_;
  int scrollDirection_ = 0;
  QBasicTimer timer11_;
  CSkinListCtrl* pressList_ = nullptr;
  QPoint pressPoint_;
  int inGrip_ = 0;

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
  static inline int (*audioDevices_)() = nullptr;
  static inline CMainDlg* mainWindow_ = nullptr;  // the window whose edit target the plug-ins change
  TransitionMaker transitionMaker_;
  // A drag of clips inside the clip list.
  void InsertSlotItem(int row);
  void TakeClipItem(int row);
  void PaintSlotIcon(int row);
  void OnClipListClick(int row);
};
