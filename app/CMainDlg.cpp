/*
 * Drives the editor's main window: builds its controls from a dialog template, dresses them with a
 * skin read from an archive, keeps the file lists and turns clicks, keys and menu choices into
 * engine jobs. OnInitDialog sets all this up in a fixed order, and half a second later a timer
 * restores the saved lists. Commands meet in OnCommand. Splits run on the window's own thread
 * while JobPump keeps events flowing, so handlers can be entered during a job; busy_ and
 * EditorRunning are the guards against that. Engine notices come back as posted events, and
 * JobFinished writes the closing log line and resets the counters.
 */
#include "app/CMainDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListWidget>
#include <algorithm>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QWindow>

#include <memory>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CAboutDlg.h"
#include "app/CChartWnd.h"
#include "app/CFilterPageHost.h"
#include "app/PluginRequest.h"
#include "app/CChooseDir.h"
#include "app/CPlayerWnd.h"
#include "app/CDeleteIconDlg.h"
#include "app/COptionDlg.h"
#include "app/CSplashWnd.h"
#include "app/CSplitOptionDlg.h"
#include "app/EngineSeam.h"
#include "app/HelpManual.h"
#include "app/MediaRuntimeCheck.h"
#include "app/skin/CSkinGroup.h"
#include "app/skin/CSkinWindow.h"
#include "app/skin/CStripButton.h"
#include "app/skin/CZoomSlider.h"
#include "app/skin/ZipArchive.h"
#include "engine/Engine.h"

namespace {
// The skin archive, open only while a skin loads.
CZipArchive g_skinArchive;
// Set by SkinOpenFile and read by LoadSkin after the whole skin has been parsed. The callback can
// hand the skin loader no more than a null pointer, so the reason for a failure travels through
// these two variables.
bool g_skinEntryDamaged = false;
std::string g_skinEntryError;

// File callback given to the skin classes in LoadSkin. It unpacks a whole archive entry into
// memory, so the result no longer depends on the archive once it is returned. The object is
// released to the caller, which then owns it; null means the entry is absent or could not be read
// in full.
SkinFile* SkinOpenFile(const char* name) {
  int index = g_skinArchive.FindFile(name ? name : "", false);
  if (index < 0) {
    // A file the skin names that the archive lacks: the archive is incomplete.
    g_skinEntryDamaged = true;
    g_skinEntryError = std::string("no entry ") + (name ? name : "");
    return nullptr;
  }
  if (!g_skinArchive.OpenFile(index)) {
    g_skinEntryDamaged = true;
    g_skinEntryError = g_skinArchive.LastError();
    return nullptr;
  }
  auto f = std::make_unique<SkinFile>();
  // The entry is read in pieces of up to 64 KB. The loop stops on zero at the end of the entry and
  // on a negative count after an error, which is why n is looked at again below.
  std::vector<uint8_t> buf(65536);
  long n;
  while ((n = g_skinArchive.ReadFile(buf.data(), buf.size())) > 0) f->data.insert(f->data.end(), buf.begin(), buf.begin() + n);
  // CloseFile stands first in the condition so that the entry is closed even after a failed read;
  // with the operands swapped, a negative n would skip the close.
  bool ok = g_skinArchive.CloseFile() && n == 0;
  if (!ok) {
    g_skinEntryDamaged = true;
    g_skinEntryError = g_skinArchive.LastError();
    return nullptr;
  }
  f->SeekToBegin();
  return f.release();
}

// Ties a section of the skin text to a control id. One control may have two sections: 1080 is
// Player_Window under an even skin number and LeftPlayer under an odd one.
struct Binding {
  const char* section;
  int id;
  int variant;  // 0 both, 1 even skin number, 2 odd
};
// Walked by BindSkin. The names with variant 0 are the same as those in kCommonSections, so a
// section added here for both variants has to be added there too, or LoadSkin will not notice when
// it is absent.
const Binding kBindings[] = {
    {"Play", 1001, 0},         {"Pause", 1003, 0},        {"Begin", 1013, 0},        {"Prev", 1004, 0},
    {"Next", 1005, 0},         {"End", 1016, 0},          {"Cut", 1011, 0},          {"MarkIn", 1007, 0},
    {"MarkOut", 1008, 0},      {"Clear", 1009, 0},        {"Preview", 1023, 0},      {"Join", 1059, 0},
    {"Join_Stop", 1138, 0},    {"Split", 1139, 0},        {"Split_Stop", 1140, 0},   {"Player_Window", 1080, 1},
    {"OutputWindow", 1033, 1}, {"LeftPlayer", 1080, 2},   {"InputWindow", 1006, 0},  {"ClipWindow", 1000, 0},
    {"LeftSlider", 1010, 0},   {"LeftFrame", 1049, 0},    {"Add", 3, 0},             {"AutoSplit", 1141, 0},
    {"Tavolex", 1082, 0},      {"Minimize", 1088, 0},     {"Maximize", 1091, 0},     {"Restore", 1094, 0},
    {"Help", 1090, 0},         {"Close", 1089, 0},        {"ProgressBar", 1021, 0},  {"Logging", 1055, 0},
    {"ControlPage", 1077, 0},  {"ClipLeft", 1096, 0},     {"ClipRight", 1097, 0},    {"FilterLeft", 1098, 0},
    {"FilterRight", 1100, 0}};

// Tooltips: button id and string id, in the order they are added.
const int kTooltips[][2] = {{1001, 1003}, {1003, 1004}, {1013, 1007}, {1004, 1005}, {1005, 1006}, {1016, 1008},
                            {1059, 1009}, {1138, 57347}, {1139, 57348}, {1140, 57350}, {1023, 1010}, {1007, 1011},
                            {1008, 1012}, {1009, 1013}, {1011, 1014}, {3, 1071},   {1141, 57349}, {1094, 1122},
                            {1091, 1114}, {1088, 1113}, {1089, 1115}, {1090, 1112}, {1082, 1128}};

// Shape of the window when it is not maximised, used as its mask by resizeEvent. The path is
// flattened to a polygon with whole-number corners because QRegion takes no curves.
QRegion RoundRectRegion(int cx, int cy) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, cx, cy), 7.5, 7.5);
  return QRegion(path.toFillPolygon().toPolygon());
}
}  // namespace

// Sections that must exist whatever the skin number. CheckSkinSections adds two more for even
// numbers.
const char* const CMainDlg::kCommonSections[] = {
    "Play",       "Pause",    "Begin",    "Prev",        "Next",        "End",       "Cut",        "MarkIn",
    "MarkOut",    "Clear",    "Preview",  "Join",        "Join_Stop",   "Split",     "Split_Stop", "InputWindow",
    "ClipWindow", "LeftSlider", "LeftFrame", "Add",      "AutoSplit",   "Tavolex",   "Minimize",   "Maximize",
    "Restore",    "Help",     "Close",    "ProgressBar", "Logging",     "ControlPage", "ClipLeft", "ClipRight",
    "FilterLeft", "FilterRight"};
const int CMainDlg::kCommonSectionCount = static_cast<int>(sizeof kCommonSections / sizeof kCommonSections[0]);

// The window has no system frame, so the mouse handlers below move and size it themselves.
// WA_OpaquePaintEvent tells Qt not to clear the background first, which makes paintEvent
// responsible for all pixels of the area it is asked to paint.
CMainDlg::CMainDlg(QWidget* parent) : KvDropDialog(102, parent) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setWindowTitle("KV Cutweave");
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// The application-wide event filter goes first, so that no further event reaches this object
// through it while the rest is taken down. It was installed only if OnInitDialog got to its end,
// hence the flag.
CMainDlg::~CMainDlg() {
  if (mainWindow_ == this) mainWindow_ = nullptr;
  if (accelInstalled_) qApp->removeEventFilter(this);
  EndListDrag();
  OnDestroy();
}

// Keeps the text in lastFatal_ and then either hands it to the sink or shows it. With a sink set
// no modal box opens, so the caller does not wait for a user.
void CMainDlg::ReportFatal(const QString& text) {
  lastFatal_ = text;
  if (fatalSink_) fatalSink_(text);
  else QMessageBox::critical(nullptr, windowTitle(), text);
}

// The factory below picks the widget class for buttons and list views. Returning null means it
// makes no widget of its own for that control. Without a template nothing is created, and the
// later code copes because it tests its control pointers.
void CMainDlg::CreateControls() {
  const res::DialogTemplate* tpl = AppResources::Instance().Dialog(TemplateId());
  if (!tpl) return;
  controls_ = BuildDialog(this, *tpl, [this](const res::DialogControl& c, QWidget* parent) -> QWidget* {
    QString cls = QString::fromStdString(c.cls).toLower();
    if (cls == "button") {
      if (c.id == 1010) return new CZoomSlider(parent);
      if (c.id == 1037) return nullptr;
      auto* b = new CStripButton(parent, c.id);
      b->PreSubclassWindow(c.style);
      return b;
    }
    if (cls == "syslistview32") {
      if (c.id == 1055) return new QListWidget(parent);
      return new CSkinListCtrl(parent, this);
    }
    return nullptr;
  });
}

// Sorts the created controls into typed members. dynamic_cast gives null for a control that is
// missing or of another class, so the members may be null and their users check them. A click on
// any strip button arrives in OnCommand with the button's command id.
void CMainDlg::DoDataExchange() {
  for (auto& [id, w] : controls_.controls) {
    if (auto* b = dynamic_cast<CStripButton*>(w)) {
      buttons_[id] = b;
      connect(b, &CStripButton::Clicked, this, [this](int cmd) { OnCommand(cmd); });
    }
  }
  inputList_ = dynamic_cast<CSkinListCtrl*>(GetDlgItem(1006));
  outputList_ = dynamic_cast<CSkinListCtrl*>(GetDlgItem(1033));
  clipList_ = dynamic_cast<CSkinListCtrl*>(GetDlgItem(1000));
  logList_ = dynamic_cast<QListWidget*>(GetDlgItem(1055));
  progress_ = dynamic_cast<QProgressBar*>(GetDlgItem(1021));
  positionSlider_ = dynamic_cast<CZoomSlider*>(GetDlgItem(1010));
}

// Builds the window in an order that matters: controls before the skin that binds to them, and the
// temporary folder before the job list that is given its path. A false result means the media
// libraries or the skin failed; the user has been told by then, and neither the timer for the
// lists nor the event filter has been set up.
bool CMainDlg::OnInitDialog() {
  CreateControls();
  DoDataExchange();
  // The media libraries and codecs the program needs.
  std::string missing;
  if (!CheckMediaRuntime(&missing)) {
    // The message may carry a %s for the missing names. If a translation has none, the names are
    // put after the text so that they are not lost.
    QString t = AppResources::Instance().String(61701);
    ReportFatal(t.contains("%s") ? t.replace("%s", QString::fromStdString(missing)) : t + " " + QString::fromStdString(missing));
    return false;
  }
  // Must come before the first QSettings object: the default constructor uses the application name
  // to find its store, and the standard cache folder depends on it as well.
  QCoreApplication::setApplicationName("KV Cutweave");
  programFolder_ = QCoreApplication::applicationDirPath();
  // Parts and joins go to a folder of the user's own (the program's folder is not writable
  // once the program is installed).
  {
    QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    defaultOutputFolder_ = (videos.isEmpty() ? QDir::homePath() : videos) + "/Cutweave";
  }
  // The hidden placeholder of the Flash control goes after a second, without blocking the window.
  flashTimer_.start(1000, this);
  if (auto icon = AppResources::Instance().FindAppResource("ICON", 128)) {
    QImage img;
    if (img.loadFromData(icon->data(), static_cast<int>(icon->size()))) setWindowIcon(QIcon(QPixmap::fromImage(img)));
  }
  lastOutputFolder_ = defaultOutputFolder_;
  // The player window and the time display; the timeline chart is created by its own code.
  CreatePlayerWindows();
  // CreatePlayerWindows has to run before LoadSkin, because BindSkin passes over a control that
  // does not exist yet. The number read here picks the even or odd set of sections.
  skinNumber_ = QSettings().value("Window/Skin", 0).toInt();
  if (!LoadSkin()) return false;
  // Gives the restore branch of OnMaximizeRestore a rectangle that is not empty. Maximising later
  // overwrites it with the real position.
  savedWindowRect_ = geometry();
  if (skinRoot_) resize(skinRoot_->width, skinRoot_->height);
  if (auto* b = buttons_[1004]) b->autoRepeat = TRUE;
  if (auto* b = buttons_[1005]) b->autoRepeat = TRUE;
  InitTooltips();
  InitFlatScrollBars(inputList_, true);
  InitFlatScrollBars(outputList_, true);
  if (auto* b = buttons_[1092]) b->SetCheck(1);
  // BuildItemIcon scales pictures to the list's icon size at the moment an item is added, so the
  // sizes must be set before the lists are filled.
  if (inputList_) inputList_->setIconSize(QSize(48, 42));
  if (clipList_) {
    clipList_->setIconSize(QSize(48, 42));
    clipList_->setResizeMode(QListView::Fixed);
    clipList_->setMovement(QListView::Static);  // clips move on the timeline, not as loose icons
  }
  if (outputList_) outputList_->setIconSize(QSize(44, 33));
  if (logList_) {
    QPalette pal = logList_->palette();
    pal.setColor(QPalette::Base, QColor(0xE1, 0xE8, 0xEE));
    pal.setColor(QPalette::Text, Qt::black);
    logList_->setPalette(pal);
    logList_->clear();
    logLineCount_ = 0;
    // One column as wide as the list: long lines end in an ellipsis rather than a scroll bar.
    logList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    logList_->setTextElideMode(Qt::ElideRight);
    logList_->setUniformItemSizes(true);
  }
  if (positionSlider_) positionSlider_->SetBackgroundCallback(&CMainDlg::SkinBackgroundCallback, this);
  for (CSkinListCtrl* l : {inputList_, clipList_, outputList_})
    if (l) l->UseSkinBackground();
  DragAcceptFiles(true);
  // The temporary folder, then the "Editor" job list (the engine's default job list, so it
  // must be the first one) and the edit target with its tracks.
  LoadTempFolder();
  {
    QByteArray temp = tempFolder_.toUtf8();
    editorJoblist_ = EngineCreateJoblist("Editor", &CMainDlg::OnEngineMessage, this, temp.constData());
  }
  editTarget_ = EngineCreateTarget(editorJoblist_, 3);
  if (editTarget_) {
    // The tracks are added in table order. Where keep is set, the track is also remembered in a
    // member; OnSplit and SplitToOutputFolder read their clips from video1Track_. If a track
    // cannot be made, its member becomes null, which those methods test.
    const struct { const char* label; int video, flag; KvObject** keep; } tracks[] = {
        {"Video 1", 1, 1, &video1Track_}, {"Video 2", 1, 1, nullptr}, {"Audio 1", 0, 0, &audio1Track_},
        {"Audio 2", 0, 0, nullptr}, {"Audio-Mix", 0, 1, nullptr}};
    for (const auto& t : tracks) {
      KvObject* track = EngineAddTrack(editTarget_, t.video, 0);
      if (track) EngineSetTrackInfo(track, t.label, t.flag, nullptr);
      if (t.keep) *t.keep = track;
    }
  }
  InitFilterModes();
  // Splitting and joining marked clips need the clip list's editing, which this window does
  // not have yet: the two buttons stay disabled.
  for (int id : {1139, 1059})
    if (auto* b = buttons_[id]) b->setEnabled(false);
  if (auto* b = buttons_[1082]) b->setEnabled(CAboutDlg::HaveHomepage());
  for (CSkinListCtrl* l : {inputList_, outputList_, clipList_}) {
    if (!l) continue;
    l->setSelectionMode(QAbstractItemView::ExtendedSelection);
    l->setAcceptDrops(false);  // files dropped on a list reach the window
    l->viewport()->setAcceptDrops(false);
    l->setContextMenuPolicy(Qt::CustomContextMenu);
    // Qt reports the position for a scrolling list in the coordinates of its viewport, so it is
    // mapped through the viewport; mapping through the list would shift the menu by the frame.
    connect(l, &QWidget::customContextMenuRequested, this, [this, l](const QPoint& at) {
      TrackPopupMenu(143, l->viewport()->mapToGlobal(at));
    });
    connect(l, &QListWidget::itemDoubleClicked, this, [this, l] { OpenSelectedItem(l); });
  }
  if (logList_) {
    logList_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(logList_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { TrackPopupMenu(279, logList_->viewport()->mapToGlobal(at)); });
  }
  // Deferred restore of the file lists; closing is refused until it has run.
  timer15_.start(500, this);
  // Installed on the application object, so eventFilter sees the events of all widgets on this
  // thread, children and other windows included. That is why it checks whom a key belongs to
  // before acting.
  qApp->installEventFilter(this);
  accelInstalled_ = true;
  // Left until the end because maximising stores the present geometry for the later restore, and
  // by now the window has the size the skin asks for.
  if (QSettings().value("Window/Maximize", 0).toInt()) OnMaximizeRestore();
  return true;
}

// Collects all missing names instead of stopping at the first, so that one message lists them. A
// section that exists but is not a CSkinWindow counts as missing, since BindSkin could not use it
// as a window. The pointer may be null when just the answer is wanted.
bool CMainDlg::CheckSkinSections(QString* missing) const {
  QStringList gone;
  if (!skinRoot_) gone << "Main";
  for (int i = 0; i < kCommonSectionCount; ++i)
    if (!dynamic_cast<CSkinWindow*>(CSkinObj::FindByName(kCommonSections[i]))) gone << kCommonSections[i];
  if (skinNumber_ % 2 == 0)
    for (const char* s : {"Player_Window", "OutputWindow"})
      if (!dynamic_cast<CSkinWindow*>(CSkinObj::FindByName(s))) gone << s;
  if (missing) *missing = gone.join(", ");
  return gone.isEmpty();
}

// Loads, lays out and checks the skin before binding any control. On success skinNumber_ is raised
// and so names the next skin: starting at 0, the even set is bound and the number becomes 1, and
// the next call binds the odd set. On failure the skin objects are deleted, skinRoot_ is null and
// the user has been told.
bool CMainDlg::LoadSkin() {
  bool fromLocale = false;
  std::optional<std::vector<uint8_t>> bytes;
  if (haveTestArchive_) bytes = testArchive_;
  else bytes = AppResources::Instance().FindAppResource("IMG", 284, &fromLocale);
  QString fatal = AppResources::Instance().String(61700);
  if (fatal.isEmpty()) fatal = "The skin archive could not be read: %s";
  if (!bytes || !g_skinArchive.Open(bytes->data(), bytes->size())) {
    ReportFatal(QString(fatal).replace("%s", bytes ? QString::fromStdString(g_skinArchive.LastError())
                                                   : QStringLiteral("resource missing")));
    CSkinObj::DeleteAll();
    skinRoot_ = nullptr;
    return false;
  }
  // Cleared here because an earlier load may have left it set, and a good skin would then be
  // refused.
  g_skinEntryDamaged = false;
  CSkinObj::SetFileCallback(&SkinOpenFile);
  CSkinObj::SetAlias("Logo", "11.bmp");
  CSkinObj::LoadSkin("skinblue.txt");
  skinRoot_ = CSkinObj::FindByName("Main");
  bool laidOut = skinRoot_ && skinRoot_->Layout();
  QString missing;
  // The sections are looked up only after the layout worked and no entry was damaged; missing
  // therefore stays empty in the other failures, which have their own texts below.
  bool complete = laidOut && !g_skinEntryDamaged && CheckSkinSections(&missing);
  if (complete) {
    BindSkin();
    ++skinNumber_;
  }
  g_skinArchive.Close();
  if (!complete) {
    // The causes are asked in order of origin. A damaged entry comes first because it can also be
    // the reason why Main or its layout is missing.
    QString why = g_skinEntryDamaged ? QString::fromStdString(g_skinEntryError)
                  : !skinRoot_        ? QStringLiteral("no section Main")
                  : !laidOut          ? QStringLiteral("the layout of Main failed")
                                      : "missing sections " + missing;
    ReportFatal(QString(fatal).replace("%s", why));
    CSkinObj::DeleteAll();
    skinRoot_ = nullptr;
    return false;
  }
  return true;
}

// Must run before skinNumber_ is raised, as it takes the set from the current value. With number
// 0, control 1033 is bound to OutputWindow; with number 1 that row is passed over and 1033 gets no
// section.
void CMainDlg::BindSkin() {
  bool even = skinNumber_ % 2 == 0;
  for (const Binding& b : kBindings) {
    if ((b.variant == 1 && !even) || (b.variant == 2 && even)) continue;
    QWidget* w = GetDlgItem(b.id);
    if (!w) continue;  // created by code that is not part of this window yet
    CSkinObj::BindWindow(b.section, w);
  }
  BindModeButtons();
}

void CMainDlg::OnChangeSkin() {
  if (!LoadSkin()) {
    // LoadSkin has already deleted the skin objects at this point, so there is nothing left to
    // draw the window with and the dialog ends.
    done(0);
    return;
  }
  for (const char* a : {"ClipBack", "ClipLeftBack", "ClipRightBack"})
    if (auto* an = dynamic_cast<CSkinAnimate*>(CSkinObj::FindByName(a))) an->SetFrame("0");
  // The plug-in pages draw from the new skin.
  for (CFilterPageHost* h : CFilterPageHost::Hosts()) h->Refresh();
  if (skinRoot_) {
    // No resize event follows a change of skin, so the new root is given the current size here.
    // The inset matches resizeEvent: a maximised window of 1920 by 1080 puts the root at 5,5 with
    // a size of 1910 by 1070.
    QRect r = rect();
    if (maximised_) r.adjust(5, 5, -5, -5);
    skinRoot_->MoveTo(r.left(), r.top());
    skinRoot_->SetSize(r.width(), r.height());
    update();
  }
}

void CMainDlg::InitTooltips() {
  for (const auto& t : kTooltips)
    if (QWidget* w = GetDlgItem(t[0])) w->setToolTip(AppResources::Instance().String(t[1]));
}

// Tints the vertical scroll bar to suit the skin, or with on false gives it back the application's
// own colour, as OnCloseButton does before the dialog ends. A null list, or a widget that does not
// scroll, is passed over.
void CMainDlg::InitFlatScrollBars(QWidget* list, bool on) {
  auto* area = dynamic_cast<QAbstractScrollArea*>(list);
  if (!area) return;
  QScrollBar* bar = area->verticalScrollBar();
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, on ? QColor(0xD0, 0xDB, 0xE6) : QApplication::palette().color(QPalette::Window));
  bar->setPalette(pal);
}

BOOL CMainDlg::SkinBackgroundCallback(QPainter* dc, QWidget* w, RECT* client, void* data) {
  return static_cast<CMainDlg*>(data)->PaintSkinBackground(dc, w, client);
}

// Lets a child look transparent by drawing the piece of skin that lies beneath it. For a viewport
// at 100,200 and a client area of 50 by 20, the clip is 100,200 to 150,220 and the painter is
// shifted by -100,-200, so that skin pixel 100,200 lands on the buffer's 0,0. FALSE means nothing
// was painted and the child must fill its own background.
BOOL CMainDlg::PaintSkinBackground(QPainter* dc, QWidget* w, RECT* client) {
  if (!skinRoot_ || !w) return FALSE;
  QWidget* surface = w;
  if (auto* l = dynamic_cast<CSkinListCtrl*>(w)) surface = l->viewport();
  QPoint at = surface->mapTo(this, QPoint(client->left, client->top));
  int cx = client->right - client->left, cy = client->bottom - client->top;
  if (cx <= 0 || cy <= 0) return FALSE;
  QImage buf(cx, cy, QImage::Format_RGB32);
  buf.fill(Qt::black);
  {
    QPainter p(&buf);
    p.translate(-at.x(), -at.y());
    RECT clip{at.x(), at.y(), at.x() + cx, at.y() + cy};
    skinRoot_->Draw(&p, &clip, TRUE);
  }
  dc->drawImage(QPoint(client->left, client->top), buf);
  return TRUE;
}

// Draws into an image and copies it in one step, so half-drawn skin is not seen. The black strips
// along the edges fill the margin that the root leaves when the window is maximised; a new QImage
// holds arbitrary pixels until something is painted.
void CMainDlg::paintEvent(QPaintEvent* e) {
  if (!skinRoot_) return;
  QRect box = e->rect();
  QImage buf(box.size(), QImage::Format_RGB32);
  {
    QPainter p(&buf);
    p.translate(-box.topLeft());
    QRect all = rect();
    p.fillRect(QRect(0, 0, all.width(), 10), Qt::black);
    p.fillRect(QRect(0, all.height() - 10, all.width(), 10), Qt::black);
    p.fillRect(QRect(0, 0, 10, all.height()), Qt::black);
    p.fillRect(QRect(all.width() - 10, 0, 10, all.height()), Qt::black);
    // The RECT has exclusive right and bottom edges. QRect::right() is one less than left plus
    // width, so using it here would cut off the last column and row.
    RECT clip{box.left(), box.top(), box.left() + box.width(), box.top() + box.height()};
    skinRoot_->Draw(&p, &clip, TRUE);
  }
  QPainter screen(this);
  screen.drawImage(box.topLeft(), buf);
  // Set by resizeEvent. The work waits for the drawing above because drawing is what moves the
  // bound windows: the slider's rectangle and the plug-in pages would otherwise be taken from the
  // old layout.
  if (relayoutPending_) {
    relayoutPending_ = 0;
    CSkinObj::InvalidateAll();
    if (positionSlider_) sliderRect_ = positionSlider_->geometry();
    RelayoutPluginPages();
  }
}

// A maximised window is a full rectangle with the skin inset by 5 pixels on each side; otherwise
// it gets the rounded mask and the skin fills it. The child windows are placed at once, while the
// remaining layout is left to the next paint through relayoutPending_.
void CMainDlg::resizeEvent(QResizeEvent* e) {
  KvDropDialog::resizeEvent(e);
  if (skinRoot_) {
    int cx = width(), cy = height();
    if (maximised_) {
      clearMask();
      skinRoot_->MoveTo(5, 5);
      skinRoot_->SetSize(cx - 10, cy - 10);
    } else {
      setMask(RoundRectRegion(cx, cy));
      skinRoot_->MoveTo(0, 0);
      skinRoot_->SetSize(cx, cy);
    }
    PlaceSkinWindows();
    update();
  }
  relayoutPending_ = 1;
}

void CMainDlg::PlaceSkinWindows() {
  // The skin moves its bound windows when it is drawn; draw it once with nothing to paint, so
  // the windows are in place before the window paints (child windows moved during a paint
  // leave stale pixels behind).
  if (!skinRoot_) return;
  QImage none(1, 1, QImage::Format_RGB32);
  QPainter p(&none);
  // Lies outside the one-pixel image, so the pass moves windows but has no visible area to draw.
  RECT empty{-2, -2, -1, -1};
  skinRoot_->Draw(&p, &empty, TRUE);
}

// Switches between the two states, deciding by whether the window has the size of the screen's
// work area and not by maximised_. In both branches maximised_ is set before setGeometry, because
// the resize event that follows reads it to choose mask and inset.
void CMainDlg::OnMaximizeRestore() {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect work = s->availableGeometry();
  if (geometry().size() == work.size()) {
    if (savedWindowRect_.isEmpty()) return;
    if (auto* b = buttons_[1091]) b->show();
    if (auto* b = buttons_[1094]) b->hide();
    maximised_ = 0;
    setGeometry(savedWindowRect_);
    relayoutPending_ = 1;
    update();
  } else {
    if (auto* b = buttons_[1094]) b->show();
    if (auto* b = buttons_[1091]) b->hide();
    maximised_ = 1;
    // Taken before the window grows; after setGeometry the old position would be gone and restore
    // would have nothing to go back to.
    savedWindowRect_ = geometry();
    setGeometry(work);
  }
}

void CMainDlg::OnMinimize() { showMinimized(); }

void CMainDlg::OnHelp() {
  // The manual is HTML shipped with the program; nothing is reported when it cannot be opened.
  OpenHelpManual();
}

// Central dispatch for buttons, menus and keys, which is why several cases pair two ids for one
// action. A start id and its stop id also share a handler, and the handler finds out from busy_
// which is meant. An id not listed is offered to the filter, list and player handlers in turn
// until one accepts it.
void CMainDlg::OnCommand(int id) {
  // A job works with what the plug-in pages show: their pending changes go to their clips first.
  for (int job : {1139, 1140, 1059, 1138, 1141, 32779})
    if (id == job && currentHost_) currentHost_->ApplyChanges();
  switch (id) {
    case 1089: OnCloseButton(); break;
    case 1088: OnMinimize(); break;
    case 1091:
    case 1094: OnMaximizeRestore(); break;
    case 1090:
    case 57670: OnHelp(); break;
    case 1086:
      if (!busy_) OnChangeSkin();  // never inside a split's job pump
      break;
    case 3:
    case 32774: OnAddMediaFile(); break;
    case 4:
    case 57632: OnEditDelete(); break;
    case 1085:
    case 32771: OnProperties(); break;
    case 1141: OnAutoSplit(); break;
    case 32779: OnAutoSplitMenu(); break;
    case 1139:
    case 1140: OnSplit(); break;
    case 1059:
    case 1138: OnJoin(); break;
    case 32777: JoinToFile(); break;
    case 1023: OnPreview(); break;
    case 32787: OnStopProcess(); break;
    case 32789: OnClearMessage(); break;
    case 32778: OnSelectTempFolder(); break;
    case 57664: OnAppAbout(); break;
    case 1082: CAboutDlg::OpenHomepage(); break;
    default:
      if (OnFilterCommand(id)) break;
      if (OnListCommand(id)) break;
      if (OnPlayerCommand(id)) break;
      break;  // the commands of the clipboard and the clip editor arrive with their code
  }
}

// The way out through which both the Close button and closeEvent go. Waiting for the lists matters
// because SaveSettings replaces the stored paths with what the lists show: closing before the
// restore would store empty lists over the user's files.
void CMainDlg::OnCloseButton() {
  // Not while a join runs, before the lists are back, nor inside a split's job pump.
  if (EditorRunning() || listsNotRestored_ || busy_) return;
  InitFlatScrollBars(inputList_, false);
  InitFlatScrollBars(outputList_, false);
  SaveSettings();
  done(0);
}

void CMainDlg::closeEvent(QCloseEvent* e) {
  // Qt must not close the window by itself, since OnCloseButton may refuse. If it agrees, done
  // ends the dialog.
  e->ignore();
  OnCloseButton();
}

void CMainDlg::keyPressEvent(QKeyEvent* e) {
  // Enter and Escape never end the dialog.
  if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return;
  KvDropDialog::keyPressEvent(e);
}

bool CMainDlg::TranslateAcceleratorKey(QKeyEvent* e) {
  const bool used = TranslateAccelerators(e);
  if (used) ++acceleratorUses_;
  return used;
}

// Compares a key with the accelerator table of the resources, which uses Windows key codes.
// Letters and digits have the same values in Qt, so just the special keys are translated. The
// three modifiers must match exactly: Ctrl+Shift with a letter does not trigger an entry that asks
// for Ctrl alone.
bool CMainDlg::TranslateAccelerators(QKeyEvent* e) {
  const auto* table = AppResources::Instance().Accelerators(143);
  if (!table) return false;
  Qt::KeyboardModifiers m = e->modifiers();
  for (const res::Accelerator& a : *table) {
    int key = a.key;
    int qk = key == 0x2E ? Qt::Key_Delete : key == 0x25 ? Qt::Key_Left : key == 0x27 ? Qt::Key_Right
             : key == 0x0D ? Qt::Key_Return : key == 0x7A ? Qt::Key_F11 : key == 0x7B ? Qt::Key_F12 : key;
    if (e->key() != qk) continue;
    if (a.ctrl != bool(m & Qt::ControlModifier) || a.alt != bool(m & Qt::AltModifier) ||
        a.shift != bool(m & Qt::ShiftModifier))
      continue;
    // As a menu would, a key sends its command only while the command is enabled.
    int cmd = a.command;
    // These are the ids for which the state is asked. IsCommandEnabled answers false for ids
    // outside its list, so asking it about the others would silence their keys. A disabled command
    // still counts as a used key.
    bool ownUpdate = cmd == 57632 || cmd == 32771 || cmd == 32779;
    if (!ownUpdate || IsCommandEnabled(cmd)) OnCommand(cmd);
    return true;
  }
  return false;
}

// Order decides who gets an event: a drag between lists comes first and may swallow it, then F1,
// then the current plug-in page, and last the accelerator table. Keys are looked at only while
// this window is active and when they are meant for it or one of its children.
bool CMainDlg::eventFilter(QObject* o, QEvent* e) {
  UpdateGripCursor(o, e);
  if (ListDragFilter(o, e)) return true;
  if (e->type() == QEvent::KeyPress && isActiveWindow()) {
    auto* w = qobject_cast<QWidget*>(o);
    auto* k = static_cast<QKeyEvent*>(e);
    // F1 is the class library's help key: the same command as the Help button.
    if (w && (w == this || isAncestorOf(w)) && k->key() == Qt::Key_F1 && k->modifiers() == Qt::NoModifier) {
      OnCommand(57670);
      return true;
    }
    // A key a child does not take travels on to its parents and passes here again: it is
    // translated once, when it first arrives.  The current plug-in page sees it first; what the
    // page or its site took is not looked at again here.
    if (w && (w == this || isAncestorOf(w))) {
      // The address alone would not do, because a later event can be built at the same place in
      // memory. Time stamp and key code together with the address tell a repeated visit from a new
      // key.
      const bool again = e == lastKey_ && k->timestamp() == lastKeyTime_ && k->key() == lastKeyCode_;
      lastKey_ = e;
      lastKeyTime_ = k->timestamp();
      lastKeyCode_ = k->key();
      if (!again && !PageTakesKey(k)) TranslateAcceleratorKey(k);
    }
  }
  return KvDropDialog::eventFilter(o, e);
}

// Compares the id with each timer in turn. Timers 15, 19 and the flash timer act once and stop
// themselves, 16 keeps polling until the engine's job has ended, and the drag and position timers
// repeat until other code stops them.
void CMainDlg::timerEvent(QTimerEvent* e) {
  if (e->timerId() == timer11_.timerId()) {
    OnDragScrollTimer();
    return;
  }
  if (e->timerId() == timer15_.timerId()) {
    // Stopped before the work: files from the command line can bring up message boxes, and their
    // event loop would deliver this timer again and restore the lists a second time.
    timer15_.stop();
    RestoreFileLists();
    return;
  }
  if (e->timerId() == timer16_.timerId()) {
    if (!EditorRunning()) {
      timer16_.stop();
      JobFinished();
    }
    return;
  }
  if (e->timerId() == timer19_.timerId()) {
    timer19_.stop();
    JobFinished();
    return;
  }
  if (e->timerId() == positionTimer_.timerId()) {
    UpdateTimeDisplay(-1);
    return;
  }
  if (e->timerId() == flashTimer_.timerId()) {
    flashTimer_.stop();
    if (QWidget* f = GetDlgItem(1124)) f->hide();
    return;
  }
  KvDropDialog::timerEvent(e);
}

// The filter modes are left while the skin objects still exist. DeleteAll also removes the root,
// so the pointer is cleared to make a late paint or resize skip the skin.
void CMainDlg::OnDestroy() {
  ExitFilterModes();
  CSkinObj::DeleteAll();
  skinRoot_ = nullptr;
  clearMask();
}

// --- Files, settings, engine notices and splits ---

namespace {
// Has to differ from kPluginRequestEvent, since event() tells the two kinds apart by this number.
constexpr int kEngineNotice = QEvent::User + 38;
constexpr int kObjectRole = Qt::UserRole + 1;   // the item's engine object
constexpr int kImageRole = Qt::UserRole + 2;    // the item's image index

// A notice of the engine carried to the window's thread.
class CEngineNoticeEvent : public QEvent {
 public:
  CEngineNoticeEvent(int code, QString text) : QEvent(QEvent::Type(kEngineNotice)), code(code), text(std::move(text)) {}
  int code;
  QString text;
};

// The pointer is kept in the item as a plain number. An item without one yields 0 and so a null
// object, the same as a null item.
KvObject* ItemObject(const QListWidgetItem* item) {
  return item ? reinterpret_cast<KvObject*>(item->data(kObjectRole).value<qulonglong>()) : nullptr;
}

QString FileTitle(const QString& path) { return QFileInfo(path).fileName(); }
// Cuts just the last suffix: "trip.day1.mpg" gives "trip.day1", so names with dots stay distinct
// when parts are named after them.
QString BaseNameOf(const QString& path) { return QFileInfo(path).completeBaseName(); }

// The frame callback of EngineExtractFrame: the first picture of a file as an image.
int OnThumbnail(void* holder, int, const BITMAPINFOHEADER* h, const void* bits) {
  auto* out = static_cast<QImage*>(holder);
  // Other than 24-bit pictures and bad sizes are passed over, which leaves the caller's image
  // null. AddMediaFile takes a null image as "no picture". A negative height is valid and means
  // that the rows run from the top down.
  if (!h || !bits || h->biBitCount != 24 || h->biWidth <= 0 || h->biHeight == 0) return 1;
  int w = h->biWidth, rows = std::abs(h->biHeight);
  // Rows in such a bitmap are padded to a multiple of four bytes. A width of 5 gives 15 bytes of
  // pixels and a stride of 16; a width of 4 gives 12 and needs no padding.
  int stride = ((w * 3) + 3) & ~3;
  QImage img(w, rows, QImage::Format_RGB888);
  const uint8_t* src = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < rows; ++y) {
    // Bottom-up rows of blue, green, red.
    const uint8_t* row = src + static_cast<size_t>(h->biHeight > 0 ? rows - 1 - y : y) * stride;
    uint8_t* dst = img.scanLine(y);
    for (int x = 0; x < w; ++x) {
      dst[3 * x] = row[3 * x + 2];
      dst[3 * x + 1] = row[3 * x + 1];
      dst[3 * x + 2] = row[3 * x];
    }
  }
  *out = img;
  return 1;
}

// Numbered profile values ("path0", "path1", ...) of a section, in number order.
QStringList ReadNumberedPaths(QSettings& s, const QString& group) {
  // Sorting goes by number because the keys come as text, where "path10" stands before "path2".
  // Gaps in the numbers do no harm; keys whose rest is not a number of 0 or more are ignored.
  s.beginGroup(group);
  std::map<long, QString> byNumber;
  for (const QString& k : s.childKeys()) {
    if (!k.startsWith("path")) continue;
    bool ok = false;
    long n = k.mid(4).toLong(&ok);
    if (ok && n >= 0) byNumber[n] = s.value(k).toString();
  }
  s.endGroup();
  QStringList out;
  for (auto& [n, v] : byNumber) out << v;
  return out;
}

void WriteNumberedPaths(QSettings& s, const QString& group, const QStringList& paths) {
  // The group is emptied first. If five paths were stored and three are written now, path3 and
  // path4 would otherwise come back at the next start.
  s.remove(group);
  s.beginGroup(group);
  for (int i = 0; i < paths.size(); ++i) s.setValue(QString("path%1").arg(i), paths[i]);
  s.endGroup();
}
}  // namespace

// Speaks for the "Editor" job list alone. A split runs in a job list of its own and is marked by
// busy_, so code that must keep out of both has to ask both.
bool CMainDlg::EditorRunning() const { return editorJoblist_ && EngineIsJoblistRunning(editorJoblist_) != 0; }

QString CMainDlg::DefaultTempFolder() const {
  QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (cache.isEmpty()) cache = QDir::tempPath() + "/cutweave";
  return cache + "/temp/";
}

// Takes the stored folder, or else the default one, which is created and then stored. A folder
// that does not exist leads to a message and a chooser; if the user cancels, the old path stays in
// tempFolder_ and nothing is stored. The trailing slash is added when the chosen path lacks it.
void CMainDlg::LoadTempFolder() {
  QSettings s;
  tempFolder_ = s.value("Option/TempFolder").toString();
  bool isDefault = tempFolder_.isEmpty();
  if (isDefault) {
    tempFolder_ = DefaultTempFolder();
    QDir().mkpath(tempFolder_);
  }
  if (!QDir(tempFolder_).exists()) {
    AppMessageBox(this, AppString(1043));
    CChooseDir dlg(QString(), this);
    if (dlg.DoModal() == IDOK) {
      tempFolder_ = dlg.chosenFolder.endsWith('/') ? dlg.chosenFolder : dlg.chosenFolder + "/";
      s.setValue("Option/TempFolder", tempFolder_);
    }
  } else if (isDefault) {
    s.setValue("Option/TempFolder", tempFolder_);
  }
}

void CMainDlg::OnSelectTempFolder() {
  if (EditorRunning() || busy_) return;
  CChooseDir dlg(tempFolder_, this);
  if (dlg.DoModal() != IDOK) return;
  // A later split picks up the change because NewSplitterJoblist reads tempFolder_ when it starts.
  tempFolder_ = dlg.chosenFolder.endsWith('/') ? dlg.chosenFolder : dlg.chosenFolder + "/";
  QSettings().setValue("Option/TempFolder", tempFolder_);
}

// Refills the lists quietly: a stored file that can no longer be opened is left out without a
// message. The icon size is set first, since the pictures are scaled while items are added. Files
// from the command line come last, after the splash is gone and closing is allowed, because they
// may bring up message boxes.
void CMainDlg::RestoreFileLists() {
  QSettings s;
  doubleIcon_ = s.value("Option/DoubleIcon", 0).toInt();
  if (doubleIcon_)
    for (CSkinListCtrl* l : {inputList_, clipList_, outputList_})
      if (l) l->setIconSize(QSize(96, 96));
  for (const QString& p : ReadNumberedPaths(s, "InputFiles")) AddMediaFile(inputList_, p, false, false);
  for (const QString& p : ReadNumberedPaths(s, "OutputFiles")) AddMediaFile(outputList_, p, false, false);
  CSplashWnd::HideSplash();
  listsNotRestored_ = 0;
  // Files named on the command line come as if the user had added them.
  QStringList files = startupFiles_;
  startupFiles_.clear();
  if (!files.isEmpty()) AddMediaFiles(files);
}

void CMainDlg::SaveSettings() {
  QSettings s;
  s.setValue("Window/Maximize", maximised_ ? 1 : 0);
  // skinNumber_ already names the next skin, so one is taken off. After loading skin 0 it is 1 and
  // 0 is stored; after a change it is 2 and 1 is stored.
  s.setValue("Window/Skin", (skinNumber_ - 1) % 2);
  auto names = [](CSkinListCtrl* l) {
    QStringList out;
    for (int i = 0; l && i < l->count(); ++i)
      if (KvObject* f = ItemObject(l->item(i))) out << QString::fromUtf8(EngineGetFileName(f));
    return out;
  };
  WriteNumberedPaths(s, "InputFiles", names(inputList_));
  WriteNumberedPaths(s, "OutputFiles", names(outputList_));
  s.sync();
}

// Answers null when the focus was last noted on something other than the three media lists, so
// callers need just one test.
CSkinListCtrl* CMainDlg::GetFocusedList() const {
  if (focusedList_ == inputList_ || focusedList_ == outputList_ || focusedList_ == clipList_) return focusedList_;
  return nullptr;
}

// Gives an item its icon and the index of its full picture in pictures_. Index 0 is reserved for
// the grey placeholder, so the first real picture of a list gets 1. A positive known index reuses
// a stored picture and avoids a second copy.
int CMainDlg::BuildItemIcon(CSkinListCtrl* list, int row, const QImage& picture, int known) {
  std::vector<QImage>& pics = pictures_[list];
  if (pics.empty()) pics.push_back(QImage());  // index 0: the grey placeholder
  int index = 0;
  if (known > 0) {
    index = known;  // a picture the list holds already
  } else if (!picture.isNull()) {
    pics.push_back(picture);
    index = static_cast<int>(pics.size()) - 1;
  }
  QSize size = list->iconSize();
  QImage icon(size, QImage::Format_RGB32);
  if (picture.isNull()) icon.fill(QColor(0x80, 0x80, 0x80));
  else icon = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_RGB32);
  QListWidgetItem* item = list->item(row);
  item->setIcon(QIcon(QPixmap::fromImage(icon)));
  item->setData(kImageRole, index);
  return index;
}

// Looks up the unscaled picture behind an item. The placeholder, an unknown list and a bad row or
// index all give a null image.
QImage CMainDlg::ItemPicture(CSkinListCtrl* list, int row) const {
  auto it = pictures_.find(list);
  if (!list || it == pictures_.end() || row < 0 || row >= list->count()) return QImage();
  int index = list->item(row)->data(kImageRole).toInt();
  return index > 0 && index < static_cast<int>(it->second.size()) ? it->second[index] : QImage();
}

// Opens a file and appends it to a list. The result is the engine object as a number, or 0 when it
// was not added, -1 when strict and video or sound is missing, -2 when strict and no picture came.
// With replace, a file that is already open is dropped and opened afresh, which is how a newly
// written part supersedes its older version; without it, an open file gives 0.
intptr_t CMainDlg::AddMediaFile(CSkinListCtrl* list, const QString& path, bool replace, bool strict) {
  if (!list || path.isEmpty()) return 0;
  QByteArray name = path.toUtf8();
  if (KvObject* open = EngineFindFile(name.constData(), editorJoblist_)) {
    if (!replace) return 0;
    RemoveListItemByData(list, open);
    // The other file list may still show this file: it stays open for that item.
    if (!ListHolds(OtherFileList(list), open)) EngineCloseFile(open);
  }
  KvObject* file = EngineOpenFile(name.constData(), editorJoblist_);
  if (!file) return 0;
  // Both file lists can show the same engine object. If the other one does, the failure exits
  // below must not close it, or that list would keep a pointer to a closed file.
  bool shownElsewhere = ListHolds(OtherFileList(list), file);
  if (strict && (!EngineHasVideo(file) || !EngineHasAudio(file))) {
    if (!shownElsewhere) EngineCloseFile(file);
    return -1;
  }
  QImage picture;
  EngineExtractFrame(file, &OnThumbnail, &picture, 0, 0);
  if (strict && picture.isNull()) {
    if (!shownElsewhere) EngineCloseFile(file);
    return -2;
  }
  auto* item = new QListWidgetItem(FileTitle(QString::fromUtf8(EngineGetFileName(file))));
  item->setData(kObjectRole, QVariant::fromValue(qulonglong(reinterpret_cast<uintptr_t>(file))));
  list->addItem(item);
  int row = list->count() - 1;
  int index = BuildItemIcon(list, row, picture);
  // The engine object carries the same picture index as the item's kImageRole. RemoveListItem
  // keeps the two in step when indexes move.
  EngineSetUserData(file, static_cast<uintptr_t>(index));
  list->scrollToItem(item);
  for (int i = 0; i < list->count(); ++i) list->item(i)->setSelected(i == row);
  list->update();
  return reinterpret_cast<intptr_t>(file);
}

// Adds files by the strict rules and names the reason for each refusal; one bad file does not stop
// the rest. The paths are made absolute so that the list does not depend on the current folder.
void CMainDlg::AddMediaFiles(const QStringList& paths) {
  for (const QString& p : paths) {
    intptr_t r = AddMediaFile(inputList_, QFileInfo(p).absoluteFilePath(), false, true);
    if (r == 0) AppMessageBox(this, AppString(1131));
    else if (r == -1) AppMessageBox(this, AppString(1118));
    else if (r == -2) AppMessageBox(this, AppString(32776));
  }
}

void CMainDlg::OnAddMediaFile() {
  PausePlayback();
  QFileDialog dlg(this, AppString(1071), lastOutputFolder_.isEmpty() ? QDir::homePath() : QString(),
                  "Video File (*.mpg *.mpeg *.avi *.wmv);;MPEG File (*.mpg *.mpeg);;AVI File (*.avi);;"
                  "Window Media File (*.wmv *.asf)");
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setFileMode(QFileDialog::ExistingFiles);
  dlg.setDefaultSuffix("mpg");
  dlg.setObjectName("AddMediaFileDialog");
  if (dlg.exec() != QDialog::Accepted) return;
  AddMediaFiles(dlg.selectedFiles());
}

void CMainDlg::OnFilesDropped(const QStringList& files) { AddMediaFiles(files); }

// Takes an item out of its list but leaves the engine object open: the caller gets it back and
// decides about closing. Null means that the file is in use and the item stayed, or that the item
// had no object. The row must be valid, as the item is used without a test.
KvObject* CMainDlg::RemoveListItem(CSkinListCtrl* list, int row) {
  QListWidgetItem* item = list->item(row);
  KvObject* obj = ItemObject(item);
  if (obj && EngineIsType(obj, ENGINE_FILE) && EngineIsFileInUse(obj)) {
    AppMessageBox(this, AppString(1041));
    return nullptr;
  }
  // The player and the other holders of this pointer let go before the object is handed back,
  // since the caller may close it right away.
  if (obj && obj == CurrentFile()) ClosePlayerClip();
  ForgetListObject(obj);
  int index = item->data(kImageRole).toInt();
  // takeItem removes the item from the list without freeing it, so it has to be deleted here.
  delete list->takeItem(row);
  std::vector<QImage>& pics = pictures_[list];
  if (index > 0 && index < static_cast<int>(pics.size())) {
    // Erasing a picture moves the later ones down by one. With indexes 1, 2 and 3, removing 2
    // turns 3 into 2, and both the item and its engine object are told.
    pics.erase(pics.begin() + index);
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* it = list->item(i);
      int j = it->data(kImageRole).toInt();
      if (j > index) {
        it->setData(kImageRole, j - 1);
        if (KvObject* o = ItemObject(it)) EngineSetUserData(o, static_cast<uintptr_t>(j - 1));
      }
    }
  }
  list->update();
  return obj;
}

// The clip list has no counterpart and gives null, which ListHolds and RemoveListItemByData treat
// as an empty list.
CSkinListCtrl* CMainDlg::OtherFileList(CSkinListCtrl* list) const {
  return list == inputList_ ? outputList_ : list == outputList_ ? inputList_ : nullptr;
}

bool CMainDlg::ListHolds(CSkinListCtrl* list, KvObject* obj) const {
  for (int i = 0; list && i < list->count(); ++i)
    if (ItemObject(list->item(i)) == obj) return true;
  return false;
}

void CMainDlg::OpenSelectedItem(CSkinListCtrl* list) {
  QList<QListWidgetItem*> sel = list ? list->selectedItems() : QList<QListWidgetItem*>();
  if (sel.size() != 1) return;
  KvObject* obj = ItemObject(sel.first());
  if (!obj || !Player()) return;
  if (!EngineIsType(obj, ENGINE_FILE)) {
    // A clip-list item: the timeline plays from the start, the item remembered as the content.
    playerContentIndex_ = list->row(sel.first());
    PreviewTimeline(0, 1);
    return;
  }
  playerContentIndex_ = -1;
  if (Player()->openingFlag) return;
  // Playback starts only when the player accepted the file; otherwise Play would act on whatever
  // it held before.
  if (SelectClip(obj)) OnPlayPause();
}

bool CMainDlg::RemoveListItemByData(CSkinListCtrl* list, KvObject* obj) {
  for (int i = 0; list && i < list->count(); ++i)
    if (ItemObject(list->item(i)) == obj) return RemoveListItem(list, i) != nullptr;
  return false;
}

void CMainDlg::OnEditDelete() {
  // Not while a split runs inside this window's job pump, nor while a join runs.
  if (busy_ || EditorRunning()) return;
  CSkinListCtrl* list = GetFocusedList();
  if (!list) return;
  // The objects are collected before anything is removed, because each removal shifts the rows and
  // may change the selection.
  std::vector<KvObject*> objects;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected())
      if (KvObject* o = ItemObject(list->item(i))) objects.push_back(o);
  if (objects.empty()) {
    AppMessageBox(this, AppString(1129));
    return;
  }
  if (list == clipList_) {
    // Clips leave the timeline (the clips after them move up); a transition leaves its slot empty.
    for (KvObject* o : objects)
      for (int i = 0; i < clipList_->count(); ++i)
        if (ItemObject(clipList_->item(i)) == o) {
          if (EngineIsType(o, ENGINE_CLIP)) RemoveClipItem(i);
          else if (!EmptyTransitionSlot(i)) RemoveEffectItem(i);
          break;
        }
    return;
  }
  CDeleteIconDlg confirm(this);
  if (confirm.DoModal() != IDOK) return;
  CSkinListCtrl* other = OtherFileList(list);
  for (KvObject* f : objects) {
    // A file in use is refused by RemoveListItem, which has told the user; it is then neither
    // closed nor deleted.
    if (!RemoveListItemByData(list, f)) continue;
    bool shownElsewhere = ListHolds(other, f);
    if (confirm.deleteFile) {
      // The engine lets go of the file before it leaves the disk; the other list loses it too.
      if (shownElsewhere && !RemoveListItemByData(other, f)) continue;
      // Read before the close, as the name comes from the engine object.
      QString path = QString::fromUtf8(EngineGetFileName(f));
      EngineCloseFile(f);
      QFile::remove(path);
    } else if (!shownElsewhere) {
      EngineCloseFile(f);
    }
  }
}

void CMainDlg::OnProperties() {
  CSkinListCtrl* list = GetFocusedList();
  if (!list) return;
  QList<QListWidgetItem*> sel = list->selectedItems();
  if (sel.isEmpty()) {
    AppMessageBox(this, AppString(1129));
    return;
  }
  EngineShowInfo(ItemObject(sel.first()), this, nullptr);
}

// --- Notices of the engine ---

int CMainDlg::OnEngineMessage(void* user, const char* joblist, int code, const char* text, int* answer) {
  return static_cast<CMainDlg*>(user)->HandleEngineMessage(joblist, code, text, answer);
}

// May be called on an engine thread, so nothing here touches a widget unless the current thread is
// the window's. Everything else is posted as an event that holds its own copy of the text. A
// message with code 2 or 3 from another thread is posted as 12 or 13 and ends up in the log.
int CMainDlg::HandleEngineMessage(const char*, int code, const char* text, int* answer) {
  QString t = QString::fromUtf8(text ? text : "");
  switch (code) {
    case 2:
    case 3:
      // Message boxes only on the window's thread; from elsewhere the text becomes a log line.
      if (QThread::currentThread() == thread()) AppMessageBox(this, t);
      else QCoreApplication::postEvent(this, new CEngineNoticeEvent(code + 10, t));
      break;
    case 12:
    case 13:
    // These are posted even from the window's thread. During a split they are therefore shown when
    // JobPump next processes events.
    case 20: QCoreApplication::postEvent(this, new CEngineNoticeEvent(code, t)); break;
    case 40:
      if (answer) *answer = 1;
      break;
    default: break;  // plain messages and the graph value need nothing
  }
  return 0;
}

bool CMainDlg::event(QEvent* e) {
  if (e->type() == kPluginRequestEvent) {
    auto* r = static_cast<CPluginRequestEvent*>(e);
    // The answer goes back inside the event object, where the sender of the request can read it.
    r->result = OnPluginRequest(r->wParam, r->lParam);
    return true;
  }
  if (e->type() == kEngineNotice) {
    auto* n = static_cast<CEngineNoticeEvent*>(e);
    if (n->code == 11 || n->code == 12 || n->code == 13) AppendLogLine(n->text);
    else if (n->code == 20) SetProgress(static_cast<int>(n->text.toDouble()));
    return true;
  }
  return KvDropDialog::event(e);
}

// Passed to EngineRunJoblist as its callback. Processing events here keeps the window alive and
// the stop button working, but it also lets other commands start in the middle of a split.
// Returning 0 asks the engine to stop, 1 to go on.
int CMainDlg::JobPump(void* user) {
  auto* dlg = static_cast<CMainDlg*>(user);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return dlg->cancel_.load() ? 0 : 1;
}

void CMainDlg::ShowLogView() {
  if (QWidget* page = GetDlgItem(1077)) page->hide();
  if (logList_ && !logList_->isVisible()) logList_->show();
  if (progress_ && !progress_->isVisible()) progress_->show();
}

// Line breaks are removed so that a message takes one row. After OnClearMessage the counter can
// exceed the number of rows; Qt places an item inserted past the end at the end, so the order
// holds. repaint draws at once, without waiting for the event loop that a running job may hold up.
void CMainDlg::AppendLogLine(const QString& text) {
  if (!logList_) return;
  ShowLogView();
  QString line = text;
  line.remove('\r');
  line.remove('\n');
  logList_->insertItem(logLineCount_++, line);
  logList_->scrollToBottom();
  logList_->repaint();
}

void CMainDlg::SetProgress(int value) {
  // A negative value is ignored and one above 100 is shown as 100.
  if (value < 0 || !progress_) return;
  ShowLogView();
  progress_->setValue(std::min(value, 100));
}

void CMainDlg::OnStopProcess() {
  // Sets the flag and returns. JobPump ends the part in progress, and StopRequested ends the
  // series before the next part.
  if (AppMessageBox(this, AppString(1048), MB_YESNO) == IDYES) cancel_ = 1;
}

void CMainDlg::OnClearMessage() {
  if (logList_) logList_->clear();
}

// --- Splits ---

QString CMainDlg::FindExistingSplitFiles(const QString& base, int count, int kind) const {
  // Returns the existing targets, each after a line break, ready for the overwrite question;
  // nothing found gives an empty text. For base "/v/a", count 2 and kind 1 it tests
  // "/v/a_Split_Time 0.mpg" and "/v/a_Split_Time 1.mpg". A negative kind takes base as the
  // complete path. The names must match the patterns in AutoSplit, or existing files go unnoticed.
  QString out;
  for (int i = 0; i < count; ++i) {
    QString name = kind < 0   ? base
                   : kind == 0 ? QString("%1_Split %2.mpg").arg(base).arg(i)
                   : kind == 1 ? QString("%1_Split_Time %2.mpg").arg(base).arg(i)
                   : kind == 2 ? QString("%1_Split_Number %2.mpg").arg(base).arg(i)
                   : kind == 3 ? QString("%1_Split_Size %2.mpg").arg(base).arg(i)
                               : QString("%1_Split.mpg").arg(base);
    if (QFileInfo::exists(name)) out += "\r\n" + name;
  }
  return out;
}

// Writes one part through a target with a single clip and runs it to the end before returning.
// With NotCreated it leaves early, with busy_ still set and the target still in the job list; both
// callers then go through EndSplit, which resets the state and deletes the list.
CMainDlg::PartResult CMainDlg::RunMergePart(KvObject* joblist, KvObject* file, const SplitPart& part) {
  currentOutputPath_ = part.path;
  busy_ = 1;
  KvObject* target = EngineCreateTarget(joblist, 0);
  QByteArray path = part.path.toUtf8();
  if (!target || !EngineAppendClip(target, file, part.start, part.out) || !EngineOpenTargetOutput(target, path.constData()))
    return PartResult::NotCreated;
  EngineSetJoblistProperty(joblist, "ProgressView", "0");
  cancel_ = 0;
  int notStopped = EngineRunJoblist(joblist, &CMainDlg::JobPump, this, nullptr);
  // The job list's answer only says whether it was stopped; the target says whether it wrote.
  PartResult r = !notStopped ? PartResult::Stopped : EngineTargetSucceeded(target) ? PartResult::Done : PartResult::Failed;
  ++partsRun_;
  if (r == PartResult::Done) {
    splitFinished_ = 1;
    // replace is true because the output list may still show an earlier file of this name, whose
    // open object describes the old content.
    if (AddMediaFile(outputList_, part.path, true, false) != 0) outputList_->update();
  } else if (r == PartResult::Failed) {
    ++partsFailed_;
    AppendLogLine(AppString(61702, {part.path}));
  } else {
    splitStopped_ = true;
  }
  while (EngineGetTargetCount(joblist) > 0) EngineDeleteObject(EngineGetTarget(joblist, 0));
  busy_ = 0;
  currentOutputPath_.clear();
  return r;
}

// A separate job list for splits, so that running parts does not run the tracks being edited.
// EndSplit deletes it.
KvObject* CMainDlg::NewSplitterJoblist() {
  QByteArray temp = tempFolder_.toUtf8();
  return EngineCreateJoblist("Splitter", &CMainDlg::OnEngineMessage, this, temp.constData());
}

// Swaps the Split button for its Stop twin and locks auto-split. EndSplit undoes this, so each
// exit after this call has to pass through it.
KvObject* CMainDlg::BeginClipSplit() {
  KvObject* joblist = NewSplitterJoblist();
  if (auto* b = buttons_[1141]) b->setEnabled(false);
  if (auto* b = buttons_[1139]) b->hide();
  if (auto* b = buttons_[1140]) b->show();
  cancel_ = 0;
  return joblist;
}

// Asked between parts. When it returns true the job list has been deleted, so the caller must
// return at once and not use it.
bool CMainDlg::StopRequested(KvObject* joblist) {
  if (!cancel_) return false;
  // The stop exit: the job list goes and the report follows at once.
  splitStopped_ = true;
  // No delayed report is asked for, since JobFinished is called directly on the next line and
  // would otherwise run twice.
  EndSplit(joblist, false);
  JobFinished();
  return true;
}

// Common end of a split for success, refusal and failure; the job list may be null. With report
// true, JobFinished follows from the event loop after 50 milliseconds instead of inside the
// caller.
void CMainDlg::EndSplit(KvObject* joblist, bool report) {
  busy_ = 0;
  currentOutputPath_.clear();
  if (joblist) EngineDeleteJoblist(joblist);
  if (auto* b = buttons_[1139]) b->show();
  if (auto* b = buttons_[1140]) b->hide();
  if (auto* b = buttons_[1141]) b->setEnabled(true);
  UpdateControls();
  if (report) timer19_.start(50, this);
}

// Chooses one closing line, with the most telling outcome first: a join, then a stop, then failed
// parts, then success. With 5 parts run and 1 failed, the text gets the numbers 1 and 5. All
// counters are cleared afterwards so that the next job starts from nothing; with no flag set, no
// line is written.
void CMainDlg::JobFinished() {
  if (lastJobWasJoin_) {
    lastJobWasJoin_ = false;
    if (editTarget_ && EngineTargetSucceeded(editTarget_)) {
      AppendLogLine(AppString(1050));
      AddMediaFile(outputList_, QString::fromUtf8(EngineGetTargetOutputName(editTarget_)), true, false);
    } else {
      AppendLogLine(AppString(1051));
    }
  } else if (splitStopped_) {
    AppendLogLine(AppString(1051));
  } else if (partsFailed_) {
    AppendLogLine(AppString(61703, {QString::number(partsFailed_), QString::number(partsRun_)}));
  } else if (splitFinished_) {
    AppendLogLine(AppString(1050));
  }
  splitFinished_ = 0;
  splitStopped_ = false;
  partsFailed_ = partsRun_ = 0;
  if (auto* b = buttons_[1141]) b->setEnabled(true);
  if (auto* b = buttons_[1139]) b->show();
  if (auto* b = buttons_[1140]) b->hide();
}

void CMainDlg::OnSplit() {
  if (busy_) {
    // A split runs: this is its stop.
    if (AppMessageBox(this, AppString(1048), MB_YESNO) == IDYES) {
      splitFinished_ = 0;
      cancel_ = 1;
    }
    return;
  }
  if (!clipList_ || clipList_->count() == 0 || !video1Track_) return;
  // 21 goes to the option dialog when all the clips come from MPEG sources; one source of another
  // type is enough for 20.
  int mode = 21;
  for (int i = 0; i < clipList_->count() && i < EngineGetClipCount(video1Track_); ++i) {
    KvObject* src = EngineGetSourceFile(EngineGetClip(video1Track_, i));
    if (QString::fromUtf8(EngineGetProperty(src, "TYPE")) != "MPEG") {
      mode = 20;
      break;
    }
  }
  COptionDlg choice(this);
  choice.mode = mode;
  if (choice.DoModal() != IDOK) return;
  if (choice.GetChoice() == 1) SplitToOutputFolder();
  else SplitToFiles();
}

// Writes each clip of the first video track to its own file. Missing sound or video, or a No to
// overwriting, ends the whole series, while parts already written stay. A stop by the user returns
// true as well, because it has been reported by then.
bool CMainDlg::SplitToOutputFolder() {
  if (!clipList_ || !video1Track_ || clipList_->count() == 0) return false;
  KvObject* joblist = BeginClipSplit();
  QDir().mkpath(defaultOutputFolder_);
  // The list and the track are counted separately, and the smaller count keeps the index valid in
  // both.
  int n = std::min(clipList_->count(), EngineGetClipCount(video1Track_));
  for (int i = 0; i < n; ++i) {
    if (StopRequested(joblist)) return true;
    KvObject* clip = EngineGetClip(video1Track_, i);
    KvObject* src = EngineGetSourceFile(clip);
    if (!EngineHasVideo(src) || !EngineHasAudio(src)) {
      EndSplit(joblist, false);
      AppMessageBox(this, AppString(1118));
      return false;
    }
    SplitPart part;
    part.start = EngineGetClipOffset(clip);
    // A clip at offset 10 with a duration of 5 covers 10 to 15 of its source. If this gives no
    // usable range, the next line takes the clip's own start and end instead.
    part.end = part.start + EngineGetDuration(clip);
    if (part.start < 0 || part.end <= 0) part.start = EngineGetStart(clip), part.end = EngineGetEnd(clip);
    part.out = part.end;
    QString name = ClipCaptionOf(clip);
    if (name.isEmpty()) name = BaseNameOf(QString::fromUtf8(EngineGetFileName(src)));
    part.path = defaultOutputFolder_ + "/" + name + ".mpg";
    // The path is already complete, so kind -1 makes the search test just this one name.
    QString existing = FindExistingSplitFiles(part.path, 1, -1);
    if (!existing.isEmpty() && AppMessageBox(this, AppString(1130, {existing}), MB_YESNO) != IDYES) {
      EndSplit(joblist, false);
      return false;
    }
    if (RunMergePart(joblist, src, part) == PartResult::NotCreated) {
      AppMessageBox(this, AppString(32777));
      EndSplit(joblist, true);
      return false;
    }
  }
  EndSplit(joblist, true);
  return true;
}

// Entry from the button: it explains to the user why nothing happens. The menu entry below relies
// on IsCommandEnabled instead, and AutoSplit repeats the vital checks for both.
void CMainDlg::OnAutoSplit() {
  if (busy_) return;
  CSkinListCtrl* list = GetFocusedList();
  if (!list || list != inputList_) return;
  QList<QListWidgetItem*> sel = list->selectedItems();
  if (sel.isEmpty()) {
    AppMessageBox(this, AppString(1129));
    return;
  }
  KvObject* file = ItemObject(sel.first());
  if (!file || !EngineIsType(file, ENGINE_FILE)) return;
  if (QString::fromUtf8(EngineGetProperty(file, "TYPE")) != "MPEG") {
    AppMessageBox(this, AppString(1062));
    return;
  }
  AutoSplit();
}

void CMainDlg::OnAutoSplitMenu() {
  if (IsCommandEnabled(32779)) AutoSplit();
}

// Cuts one MPEG file by time, number or size. It returns 0 when nothing was started, -1 when video
// or sound is missing, and 1 once the parts were begun, even if the run was stopped or a part
// could not be created. All ranges are worked out before the first part runs.
int CMainDlg::AutoSplit() {
  if (busy_) return 0;
  CSkinListCtrl* list = GetFocusedList();
  QList<QListWidgetItem*> sel = list ? list->selectedItems() : QList<QListWidgetItem*>();
  KvObject* file = sel.isEmpty() ? nullptr : ItemObject(sel.first());
  if (!file || !EngineIsType(file, ENGINE_FILE)) return 0;
  QString source = QString::fromUtf8(EngineGetFileName(file));
  QString base = defaultOutputFolder_ + "/" + BaseNameOf(source);
  if (QString::fromUtf8(EngineGetProperty(file, "TYPE")) != "MPEG") return 0;
  if (!EngineHasVideo(file) || !EngineHasAudio(file)) {
    AppMessageBox(this, AppString(1118));
    return -1;
  }
  // Size from "FILESIZE=upper:lower", duration in seconds.
  QStringList words = QString::fromUtf8(EngineGetProperty(file, "SIZE")).split(':');
  // The size comes as two 32-bit halves: "1:0" is 4294967296 bytes, or 4096 MB. A text without
  // exactly two fields gives 0, which is refused further down.
  uint64_t bytes = words.size() == 2 ? (words[0].toULongLong() << 32) + words[1].toULongLong() : 0;
  double kb = bytes / 1024.0, mb = kb / 1024.0;
  double duration = EngineGetDuration(file);
  CSplitOptionDlg opt(this);
  opt.sizeText = mb >= 1 ? QString::asprintf("%.2f MB", mb) : QString::asprintf("%.2f KB", kb);
  // For 3725 seconds m is 62, h is 1 and sec is 5, shown as 1H: 2M: 5S.
  int m = static_cast<int>(duration / 60), h = m / 60, sec = static_cast<int>(duration - 60.0 * m);
  opt.timeText = h >= 1   ? QString::asprintf("%dH: %dM: %dS", h, m - 60 * h, sec)
                 : m >= 1 ? QString::asprintf("0H: %dM: %dS", m, sec)
                          : QString::asprintf("0H: 0M: %dS", static_cast<int>(duration));
  if (opt.DoModal() != IDOK) return 0;
  // The unit follows the mode: minutes for time, a count for number, megabytes for size.
  unsigned value = opt.mode == 1 ? opt.time : opt.mode == 2 ? opt.number : opt.length;
  // Nothing divides by zero: a number of 0 and a file without size or length are refused.
  if (value == 0) {
    AppMessageBox(this, AppString(61704));
    return 0;
  }
  if (bytes == 0 || !(duration > 0)) {
    AppMessageBox(this, AppString(61705));
    return 0;
  }
  // Every part's range; the parts cover the whole file, the last one ending at its end.
  std::vector<SplitPart> parts;
  int count = 0;
  // Adding 0.99 rounds up, except for a tiny remainder. 125 seconds in parts of one minute give
  // 3.07 and so 3 parts; 120 seconds give 2.99 and so 2. At 120.3 seconds the sum is 2.995, and
  // the extra 0.3 seconds join the second part instead of making a third.
  if (opt.mode == 1) count = duration <= value * 60.0 ? 1 : static_cast<int>(duration / (value * 60.0) + 0.99);
  else if (opt.mode == 2) count = static_cast<int>(value);
  else count = std::max(1, static_cast<int>(mb / value + 0.99));
  const char* pattern = opt.mode == 1 ? "%1_Split_Time %2.mpg" : opt.mode == 2 ? "%1_Split_Number %2.mpg" : "%1_Split_Size %2.mpg";
  // Turns a size into a time by assuming an even data rate. A file of 200 seconds and 100 MB has 2
  // seconds per MB, so 30 MB parts end at 60, 120, 180 and 200. The written files can thus differ
  // somewhat from the size asked for.
  double secondsPerMb = duration / mb;
  double fps = EngineGetFrameRate(file);
  for (int i = 0; i < count; ++i) {
    SplitPart p;
    p.path = QString(pattern).arg(base).arg(i);
    p.start = parts.empty() ? 0.0 : parts.back().end;
    p.end = opt.mode == 1 ? (i + 1) * 60.0 * value : opt.mode == 2 ? (i + 1) * duration / count : (i + 1) * secondsPerMb * value;
    // The last part takes whatever is left, which also absorbs rounding. At 25 frames per second,
    // a part ending at 60 gets an out point of 59.96 and the next one starts at 60, so no frame
    // appears in both.
    if (p.end > duration || i == count - 1) p.end = duration;
    // A clip's range holds its last frame, so a part stops one frame before the next begins.
    p.out = p.end >= duration || !(fps > 0) ? p.end : std::max(p.start, p.end - 1.0 / fps);
    parts.push_back(p);
  }
  KvObject* joblist = NewSplitterJoblist();
  // Set before UpdateControls so that the controls show a running job. Clearing lastJobWasJoin_
  // makes JobFinished report a split and not a past join.
  busy_ = 1;
  lastJobWasJoin_ = false;
  if (auto* b = buttons_[1141]) b->setEnabled(false);
  UpdateControls();  // Split, pressed during the run, asks to stop
  PausePlayback();
  cancel_ = 0;
  QDir().mkpath(defaultOutputFolder_);
  for (int i = 0; i < count; ++i) {
    if (StopRequested(joblist)) return 1;
    // The overwrite question covers all parts and comes once, before the first is written. A No
    // therefore leaves the existing files untouched.
    if (i == 0) {
      QString existing = FindExistingSplitFiles(base, count, opt.mode);
      if (!existing.isEmpty() && AppMessageBox(this, AppString(1130, {existing}), MB_YESNO) != IDYES) {
        EndSplit(joblist, false);
        return 0;
      }
    }
    if (RunMergePart(joblist, file, parts[i]) == PartResult::NotCreated) {
      AppMessageBox(this, AppString(32777));
      // RunMergePart left before its own counting, so the part is counted here; without this
      // JobFinished would not report the failure.
      ++partsFailed_;
      ++partsRun_;
      while (EngineGetTargetCount(joblist) > 0) EngineDeleteObject(EngineGetTarget(joblist, 0));
      EndSplit(joblist, true);
      return 1;
    }
  }
  // A stop during the last part is not lost by this, because JobFinished goes by splitStopped_.
  cancel_ = 0;
  EndSplit(joblist, true);
  return 1;
}

void CMainDlg::OnAppAbout() {
  CAboutDlg about(this);
  about.DoModal();
}

// --- Commands' states, menus and the window's own mouse handling ---

bool CMainDlg::IsCommandEnabled(int id) const {
  CSkinListCtrl* list = GetFocusedList();
  bool selected = list && !list->selectedItems().isEmpty();
  switch (id) {
    case 57632: return list && !EditorRunning() && !busy_ && selected;  // delete
    case 32771: return selected;                                                             // properties
    case 32779: {                                                                            // auto-split
      // Rules out a null list as well: selected is true only when a list has the focus, so the
      // next line may use it.
      if (EditorRunning() || busy_ || list != inputList_ || !selected) return false;
      KvObject* f = ItemObject(list->selectedItems().first());
      return f && EngineIsType(f, ENGINE_FILE) && QString::fromUtf8(EngineGetProperty(f, "TYPE")) == "MPEG";
    }
    case 32787: return EditorRunning() || busy_;  // stop process
    case 32789: return true;                      // clear message
    case 32778: return !EditorRunning() && !busy_;  // select temp folder
    case 57664: return true;                      // about
    case 32777: return EditorRunning() || (editTarget_ && EngineGetClipCount(editTarget_) != 0);  // join to file
    case 57634:
    case 57635:
    case 57637: return IsListCommandEnabled(id);  // copy, cut, paste
    case 32783:                                   // close the player's file
    case 32784: return true;                      // view message
    default: return false;  // commands of the clipboard, the player and the clip editor
  }
}

QString CMainDlg::CommandText(int id) const {
  // While a join runs, the join command is its stop.
  if (id == 32777 && EditorRunning()) return AppString(1047);
  return QString();
}

// Builds the menu anew from the first popup of the resource each time, so texts and states fit the
// moment of opening. An entry with id 0 and no text is a separator. exec waits for the user and
// gives null when the menu is dismissed.
void CMainDlg::TrackPopupMenu(int id, const QPoint& global, const std::vector<int>& leaveOut) {
  const std::vector<res::MenuItem>* menu = AppResources::Instance().Menu(id);
  if (!menu || menu->empty() || !menu->front().isPopup) return;
  QMenu popup(this);
  popup.setObjectName(QString("menu%1").arg(id));
  for (const res::MenuItem& m : menu->front().popup) {
    if (m.id == 0 && m.text.empty()) {
      popup.addSeparator();
      continue;
    }
    if (std::find(leaveOut.begin(), leaveOut.end(), m.id) != leaveOut.end()) continue;
    QString text = QString::fromStdString(m.text);
    // The part after the tab is the shortcut hint of the resource: "Delete\tDel" is shown as
    // "Delete".
    text = text.left(text.indexOf('\t') < 0 ? text.size() : text.indexOf('\t'));
    QString own = CommandText(m.id);
    if (!own.isEmpty()) text = own;
    QAction* a = popup.addAction(text);
    a->setData(m.id);
    a->setEnabled(IsCommandEnabled(m.id));
  }
  QAction* chosen = popup.exec(global);
  if (chosen) OnCommand(chosen->data().toInt());
}

// The lower right corner of 20 pixels. In a window of 800 by 600 it starts at x 781 and y 581; a
// maximised window has none.
bool CMainDlg::InGrip(const QPoint& p) const { return !maximised_ && p.x() > width() - 20 && p.y() > height() - 20; }

void CMainDlg::mousePressEvent(QMouseEvent* e) {
  QPoint p = e->position().toPoint();
  if (e->button() == Qt::LeftButton && !maximised_) {
    QWidget* child = childAt(p);
    if (!child || child == this) {
      // The window system moves the frameless window, or sizes it from its corner.
      QWindow* w = windowHandle();
      bool grip = InGrip(p);
      // If there is no native window yet, or the system declines, the flags below hand the work to
      // mouseMoveEvent. Positions are kept in screen coordinates because local ones would shift
      // along with the window.
      bool system = w && (grip ? w->startSystemResize(Qt::BottomEdge | Qt::RightEdge) : w->startSystemMove());
      if (!system) {
        pressPos_ = e->globalPosition().toPoint();
        pressGeometry_ = geometry();
        manualSize_ = grip;
        manualMove_ = !grip;
      }
      return;
    }
  }
  KvDropDialog::mousePressEvent(e);
}

void CMainDlg::mouseMoveEvent(QMouseEvent* e) {
  if (OnDragMouseMove(e)) return;
  if (manualMove_ || manualSize_) {
    QPoint d = e->globalPosition().toPoint() - pressPos_;
    if (manualMove_) move(pressGeometry_.topLeft() + d);
    else {
      // Sizes stay even: an odd step grows by one more.
      int dx = d.x() % 2 ? d.x() + 1 : d.x(), dy = d.y() % 2 ? d.y() + 1 : d.y();
      int minW = skinRoot_ ? skinRoot_->width : 100, minH = skinRoot_ ? skinRoot_->height : 100;
      resize(std::max(minW, pressGeometry_.width() + dx), std::max(minH, pressGeometry_.height() + dy));
    }
    return;
  }
  KvDropDialog::mouseMoveEvent(e);
}

// A drag between lists has first claim on the left button. A right click is tried on the player's
// area and then on bare window; over any other child it falls through to the base class. Releasing
// also ends a manual move or resize.
void CMainDlg::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && OnDragMouseRelease(e)) return;
  if (e->button() == Qt::RightButton && PlayerArea().contains(e->position().toPoint())) {
    OnPlayerContextMenu(e->globalPosition().toPoint());
    return;
  }
  if (e->button() == Qt::RightButton && !childAt(e->position().toPoint())) {
    TrackPopupMenu(278, e->globalPosition().toPoint());
    return;
  }
  manualMove_ = manualSize_ = false;
  KvDropDialog::mouseReleaseEvent(e);
}
