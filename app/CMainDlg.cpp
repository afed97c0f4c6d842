#include "app/CMainDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QUrl>

#include <memory>

#include "app/AppResources.h"
#include "app/EngineSeam.h"
#include "app/MediaRuntimeCheck.h"
#include "app/skin/CSkinGroup.h"
#include "app/skin/CSkinWindow.h"
#include "app/skin/CStripButton.h"
#include "app/skin/CZoomSlider.h"
#include "app/skin/ZipArchive.h"

namespace {
// The skin archive, open only while a skin loads.
CZipArchive g_skinArchive;
bool g_skinEntryDamaged = false;
std::string g_skinEntryError;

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
  std::vector<uint8_t> buf(65536);
  long n;
  while ((n = g_skinArchive.ReadFile(buf.data(), buf.size())) > 0) f->data.insert(f->data.end(), buf.begin(), buf.begin() + n);
  bool ok = g_skinArchive.CloseFile() && n == 0;
  if (!ok) {
    g_skinEntryDamaged = true;
    g_skinEntryError = g_skinArchive.LastError();
    return nullptr;
  }
  f->SeekToBegin();
  return f.release();
}

struct Binding {
  const char* section;
  int id;
  int variant;  // 0 both, 1 even skin number, 2 odd
};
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

QRegion RoundRectRegion(int cx, int cy) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, cx, cy), 7.5, 7.5);
  return QRegion(path.toFillPolygon().toPolygon());
}
}  // namespace

const char* const CMainDlg::kCommonSections[] = {
    "Play",       "Pause",    "Begin",    "Prev",        "Next",        "End",       "Cut",        "MarkIn",
    "MarkOut",    "Clear",    "Preview",  "Join",        "Join_Stop",   "Split",     "Split_Stop", "InputWindow",
    "ClipWindow", "LeftSlider", "LeftFrame", "Add",      "AutoSplit",   "Tavolex",   "Minimize",   "Maximize",
    "Restore",    "Help",     "Close",    "ProgressBar", "Logging",     "ControlPage", "ClipLeft", "ClipRight",
    "FilterLeft", "FilterRight"};
const int CMainDlg::kCommonSectionCount = static_cast<int>(sizeof kCommonSections / sizeof kCommonSections[0]);

CMainDlg::CMainDlg(QWidget* parent) : KvDropDialog(102, parent) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setWindowTitle("KV Cutweave");
  setAttribute(Qt::WA_OpaquePaintEvent);
}

CMainDlg::~CMainDlg() {
  if (accelInstalled_) qApp->removeEventFilter(this);
  OnDestroy();
}

void CMainDlg::ReportFatal(const QString& text) {
  lastFatal_ = text;
  if (fatalSink_) fatalSink_(text);
  else QMessageBox::critical(nullptr, windowTitle(), text);
}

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

bool CMainDlg::OnInitDialog() {
  CreateControls();
  DoDataExchange();
  // The media libraries and codecs the program needs.
  std::string missing;
  if (!CheckMediaRuntime(&missing)) {
    QString t = AppResources::Instance().String(61701);
    ReportFatal(t.contains("%s") ? t.replace("%s", QString::fromStdString(missing)) : t + " " + QString::fromStdString(missing));
    return false;
  }
  QCoreApplication::setApplicationName("KV Cutweave");
  programFolder_ = QCoreApplication::applicationDirPath();
  defaultOutputFolder_ = programFolder_ + "/output";
  // The hidden placeholder of the Flash control goes after a second, without blocking the window.
  flashTimer_.start(1000, this);
  if (auto icon = AppResources::Instance().FindAppResource("ICON", 128)) {
    QImage img;
    if (img.loadFromData(icon->data(), static_cast<int>(icon->size()))) setWindowIcon(QIcon(QPixmap::fromImage(img)));
  }
  lastOutputFolder_ = programFolder_ + "/output";
  // The player window and the time display; the timeline chart is created by its own code.
  CreatePlayerWindows();
  skinNumber_ = QSettings().value("Window/Skin", 0).toInt();
  if (!LoadSkin()) return false;
  savedWindowRect_ = geometry();
  if (skinRoot_) resize(skinRoot_->width, skinRoot_->height);
  if (auto* b = buttons_[1004]) b->autoRepeat = TRUE;
  if (auto* b = buttons_[1005]) b->autoRepeat = TRUE;
  InitTooltips();
  InitFlatScrollBars(inputList_, true);
  InitFlatScrollBars(outputList_, true);
  if (auto* b = buttons_[1092]) b->SetCheck(1);
  if (inputList_) inputList_->setIconSize(QSize(48, 42));
  if (clipList_) {
    clipList_->setIconSize(QSize(48, 42));
    clipList_->setResizeMode(QListView::Fixed);
  }
  if (outputList_) outputList_->setIconSize(QSize(44, 33));
  if (logList_) {
    QPalette pal = logList_->palette();
    pal.setColor(QPalette::Base, QColor(0xE1, 0xE8, 0xEE));
    pal.setColor(QPalette::Text, Qt::black);
    logList_->setPalette(pal);
    logList_->clear();
    logLineCount_ = 0;
  }
  if (positionSlider_) positionSlider_->SetBackgroundCallback(&CMainDlg::SkinBackgroundCallback, this);
  for (CSkinListCtrl* l : {inputList_, clipList_, outputList_})
    if (l) l->UseSkinBackground();
  DragAcceptFiles(true);
  // Still to come with the code that owns them: the temporary folder, the "Editor" job list
  // with its notice handler, the plug-in filter classes, the edit target with its tracks
  // "Video 1", "Video 2", "Audio 1", "Audio 2", "Audio-Mix", and the control update.
  // Deferred restore of the file lists; closing is refused until it has run.
  timer15_.start(500, this);
  qApp->installEventFilter(this);
  accelInstalled_ = true;
  if (QSettings().value("Window/Maximize", 0).toInt()) OnMaximizeRestore();
  return true;
}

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
  g_skinEntryDamaged = false;
  CSkinObj::SetFileCallback(&SkinOpenFile);
  CSkinObj::SetAlias("Logo", "11.bmp");
  CSkinObj::LoadSkin("skinblue.txt");
  skinRoot_ = CSkinObj::FindByName("Main");
  bool laidOut = skinRoot_ && skinRoot_->Layout();
  QString missing;
  bool complete = laidOut && !g_skinEntryDamaged && CheckSkinSections(&missing);
  if (complete) {
    BindSkin();
    ++skinNumber_;
  }
  g_skinArchive.Close();
  if (!complete) {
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

void CMainDlg::BindSkin() {
  bool even = skinNumber_ % 2 == 0;
  for (const Binding& b : kBindings) {
    if ((b.variant == 1 && !even) || (b.variant == 2 && even)) continue;
    QWidget* w = GetDlgItem(b.id);
    if (!w) continue;  // created by code that is not part of this window yet
    CSkinObj::BindWindow(b.section, w);
  }
}

void CMainDlg::OnChangeSkin() {
  if (!LoadSkin()) {
    done(0);
    return;
  }
  for (const char* a : {"ClipBack", "ClipLeftBack", "ClipRightBack"})
    if (auto* an = dynamic_cast<CSkinAnimate*>(CSkinObj::FindByName(a))) an->SetFrame("0");
  if (skinRoot_) {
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
    RECT clip{box.left(), box.top(), box.left() + box.width(), box.top() + box.height()};
    skinRoot_->Draw(&p, &clip, TRUE);
  }
  QPainter screen(this);
  screen.drawImage(box.topLeft(), buf);
  if (relayoutPending_) {
    relayoutPending_ = 0;
    CSkinObj::InvalidateAll();
    if (positionSlider_) sliderRect_ = positionSlider_->geometry();
  }
}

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
  RECT empty{-2, -2, -1, -1};
  skinRoot_->Draw(&p, &empty, TRUE);
}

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
    savedWindowRect_ = geometry();
    setGeometry(work);
  }
}

void CMainDlg::OnMinimize() { showMinimized(); }

void CMainDlg::OnHelp() {
  QString path = QCoreApplication::applicationFilePath();
  int dot = path.lastIndexOf('.');
  int slash = path.lastIndexOf('/');
  QString help = (dot > slash + 1 ? path.left(dot) : path) + ".chm";
  if (QFileInfo::exists(help)) QDesktopServices::openUrl(QUrl::fromLocalFile(help));
}

void CMainDlg::OnCommand(int id) {
  switch (id) {
    case 1089: OnCloseButton(); break;
    case 1088: OnMinimize(); break;
    case 1091:
    case 1094: OnMaximizeRestore(); break;
    case 1090:
    case 57670: OnHelp(); break;
    case 1086: OnChangeSkin(); break;
    default:
      if (OnPlayerCommand(id)) break;
      break;  // the commands of the lists and the jobs arrive with their code
  }
}

void CMainDlg::OnCloseButton() {
  if (AppEngineJoblistRunning() || listsNotRestored_) return;
  InitFlatScrollBars(inputList_, false);
  InitFlatScrollBars(outputList_, false);
  done(0);
}

void CMainDlg::closeEvent(QCloseEvent* e) {
  e->ignore();
  OnCloseButton();
}

void CMainDlg::keyPressEvent(QKeyEvent* e) {
  // Enter and Escape never end the dialog.
  if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return;
  KvDropDialog::keyPressEvent(e);
}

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
    OnCommand(a.command);
    return true;
  }
  return false;
}

bool CMainDlg::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::KeyPress && isActiveWindow()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w && (w == this || isAncestorOf(w))) TranslateAccelerators(static_cast<QKeyEvent*>(e));
  }
  return KvDropDialog::eventFilter(o, e);
}

void CMainDlg::timerEvent(QTimerEvent* e) {
  if (e->timerId() == timer15_.timerId()) {
    timer15_.stop();
    listsNotRestored_ = 0;  // the file lists themselves come back with their own code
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

void CMainDlg::OnDestroy() {
  CSkinObj::DeleteAll();
  skinRoot_ = nullptr;
  clearMask();
}
