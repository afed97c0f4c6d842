// The main window's own road on the offscreen platform, with the real engine: files come in by
// the file dialog and by a drop, show ffmpeg's first picture, are auto-split by time, number and
// size into parts that ffmpeg, vcdimager and dvdauthor accept, a job can be stopped, and the
// settings and both file lists come back after a restart.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CChooseDir.h"
#include "app/CDeleteIconDlg.h"
#include "app/CMainDlg.h"
#include "app/CSplitOptionDlg.h"
#include "app/skin/CSkinListCtrl.h"
#include "engine/Engine.h"
#include "mpeg/tests/PeerTools.h"
#include "tests/harness/TestEnv.h"

namespace {
// Message boxes: every text, and the answers to the Yes/No questions in turn (No when none is left).
QStringList g_texts;
std::deque<int> g_replies;
int Answer(const QString& text, int buttons) {
  g_texts << text;
  if (buttons != MB_YESNO) return IDOK;
  if (g_replies.empty()) return IDNO;
  int r = g_replies.front();
  g_replies.pop_front();
  return r;
}
void NoFatal(const QString& m) { ADD_FAILURE() << m.toStdString(); }

// Runs fn once on the next modal dialog (or popup menu) of type T.
std::vector<QPointer<QTimer>> g_waiting;
template <class T>
void OnNext(std::function<void(T*)> fn) {
  auto* timer = new QTimer;
  g_waiting.push_back(timer);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, fn] {
    QWidget* w = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
    if (auto* d = dynamic_cast<T*>(w)) {
      timer->stop();
      timer->deleteLater();
      fn(d);
    }
  });
  timer->start();
}

// Answers the Split Option dialog with a mode and its number.
void SplitOptions(int mode, const QString& value) {
  OnNext<CSplitOptionDlg>([mode, value](CSplitOptionDlg* d) {
    d->Item<QAbstractButton>(mode == 1 ? 1130 : mode == 2 ? 1131 : 1132)->click();
    d->Item<QLineEdit>(mode == 1 ? 1081 : mode == 2 ? 1127 : 1129)->setText(value);
    d->Item<QAbstractButton>(1)->click();
  });
}

// Chooses the item with command id of the next popup menu, by the keyboard; it must be enabled.
void ChooseFromMenu(int id) {
  OnNext<QMenu>([id](QMenu* m) {
    for (QAction* a : m->actions())
      if (a->data().toInt() == id) {
        EXPECT_TRUE(a->isEnabled()) << id;
        m->setActiveAction(a);
      }
    QTest::keyClick(m, Qt::Key_Return);
  });
}

std::string Bytes(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

QStringList Texts(QListWidget* l) {
  QStringList out;
  for (int i = 0; l && i < l->count(); ++i) out << l->item(i)->text();
  return out;
}

// ffmpeg's first picture of a file, converted to RGB as the engine's MPEG decoder converts it
// (exact rounding, every pixel's colour interpolated).
QImage FfmpegFirstFrame(const std::string& path, int w, int h) {
  std::string raw = cwtest::MakeTempDir("frame") + "/f.rgb";
  cwtest::RunCommand("ffmpeg -nostdin -v error -threads 1 -i " + peer::Quote(path) +
                     " -frames:v 1 -sws_flags bicubic+accurate_rnd+full_chroma_int -f rawvideo -pix_fmt bgr24 -y " +
                     peer::Quote(raw));
  std::string d = Bytes(QString::fromStdString(raw));
  if (d.size() != static_cast<size_t>(w) * h * 3) return QImage();
  QImage img(w, h, QImage::Format_BGR888);
  for (int y = 0; y < h; ++y) memcpy(img.scanLine(y), d.data() + static_cast<size_t>(y) * w * 3, w * 3);
  return img;
}

double MeanAbsDiff(const QImage& a0, const QImage& b0) {
  QImage a = a0.convertToFormat(QImage::Format_RGB888), b = b0.convertToFormat(QImage::Format_RGB888);
  if (a.size() != b.size() || a.isNull()) return 1e9;
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width() * 3; ++x) sum += std::abs(int(a.scanLine(y)[x]) - int(b.scanLine(y)[x]));
  return sum / (a.width() * a.height() * 3.0);
}

class MainWindowJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"app_closed_72s.mpg", "app_short.mpg", "app_silent.mpg"})
      if (!cwtest::HaveFixture(f)) GTEST_SKIP() << "fixture " << f << " missing";
    ASSERT_TRUE(AppResources::Instance().Load());
    QCoreApplication::setOrganizationName("Tavolex");
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cwtest::TempHome() + "/cache"));
    g_texts.clear();
    g_replies.clear();
    {
      QSettings s;  // every test starts as a first start
      s.clear();
    }
    SetAppMessageSink(&Answer);
    CMainDlg::SetFatalSink(&NoFatal);
    EngineInit();
  }
  void TearDown() override {
    for (auto& t : g_waiting) delete t.data();
    g_waiting.clear();
    dlg_.reset();
    EngineExit();
    SetAppMessageSink(nullptr);
    CMainDlg::SetFatalSink(nullptr);
    AppResources::Instance().Unload();
  }

  // A started main window whose parts go to a fresh folder, its lists restored.
  CMainDlg& Start(const QString& outFolder = QString(), const QStringList& commandLine = {}) {
    dlg_ = std::make_unique<CMainDlg>();
    dlg_->SetStartupFiles(commandLine);
    EXPECT_TRUE(dlg_->OnInitDialog());
    out_ = outFolder.isEmpty() ? QString::fromStdString(cwtest::MakeTempDir("parts")) : outFolder;
    dlg_->SetDefaultOutputFolder(out_);
    dlg_->show();
    QApplication::setActiveWindow(dlg_.get());
    for (int i = 0; i < 100 && dlg_->ListsNotRestored(); ++i) QTest::qWait(20);
    EXPECT_FALSE(dlg_->ListsNotRestored());
    return *dlg_;
  }

  void AddAndSelect(const std::string& fixture) {
    dlg_->AddMediaFiles({QString::fromStdString(cwtest::Fixture(fixture))});
    dlg_->InputList()->setFocus();
    dlg_->SetFocusedList(dlg_->InputList());
  }

  // Waits for the end-of-job report (timer 19).
  void WaitForReport() {
    for (int i = 0; i < 50 && dlg_->GetDlgItem(1141) && !dlg_->GetDlgItem(1141)->isEnabled(); ++i) QTest::qWait(10);
    QTest::qWait(120);
  }

  QString LastLog() const {
    QListWidget* l = dlg_->LogList();
    return l && l->count() ? l->item(l->count() - 1)->text() : QString();
  }

  QStringList PartFiles() const {
    return QDir(out_).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }

  std::unique_ptr<CMainDlg> dlg_;
  QString out_;
};
}  // namespace

TEST_F(MainWindowJobs, FilesComeByTheFileDialogAndByADropWithFfmpegsFirstPicture) {
  CMainDlg& dlg = Start();
  std::string a = cwtest::Fixture("app_closed_72s.mpg"), b = cwtest::Fixture("app_short.mpg");
  OnNext<QFileDialog>([&](QFileDialog* d) {
    d->setDirectory(QFileInfo(QString::fromStdString(a)).absolutePath());
    d->selectFile(QFileInfo(QString::fromStdString(a)).fileName());
    QMetaObject::invokeMethod(d, "accept");
  });
  dlg.OnCommand(3);  // the Add button
  ASSERT_EQ(dlg.InputList()->count(), 1) << g_texts.join("|").toStdString();
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(b))});
  QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&dlg, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&dlg, &drop);
  EXPECT_TRUE(drop.isAccepted());
  ASSERT_EQ(Texts(dlg.InputList()), QStringList({"app_closed_72s.mpg", "app_short.mpg"}));
  EXPECT_TRUE(g_texts.isEmpty()) << g_texts.join("|").toStdString();
  // Each icon is made from the file's first picture, which is ffmpeg's.
  for (int i = 0; i < 2; ++i) {
    QImage pic = dlg.ItemPicture(dlg.InputList(), i);
    ASSERT_EQ(pic.size(), QSize(176, 144)) << i;
    double mad = MeanAbsDiff(pic, FfmpegFirstFrame(i ? b : a, 176, 144));
    EXPECT_LE(mad, 2.0) << i;
    std::printf("thumbnail %d: mean absolute difference %.3f\n", i, mad);
    EXPECT_FALSE(dlg.InputList()->item(i)->icon().isNull());
  }
  EXPECT_TRUE(dlg.InputList()->item(1)->isSelected());
  EXPECT_FALSE(dlg.InputList()->item(0)->isSelected());
  // The same file again, and a file without sound, are refused with their messages.
  dlg.AddMediaFiles({QString::fromStdString(b), QString::fromStdString(cwtest::Fixture("app_silent.mpg"))});
  EXPECT_EQ(g_texts, QStringList({"This file is opened!", "This file can't editing. can't found audio/video information."}));
  EXPECT_EQ(dlg.InputList()->count(), 2);
}

TEST_F(MainWindowJobs, AutoSplitByTimeNumberAndSizeWritesGroupExactParts) {
  std::string source = cwtest::Fixture("app_closed_72s.mpg");
  peer::Groups g = peer::GroupsOf("app_closed_72s.mpg");
  ASSERT_EQ(g.frames, 1801u);
  struct Case {
    const char* what;
    int mode;
    const char* name;
    int parts;
  } cases[] = {{"by time, 1 minute, from the button", 1, "Split_Time", 2},
               {"by number, 3 files, by Ctrl+S", 2, "Split_Number", 3},
               {"by size, 1 MB, from the list menu", 3, "Split_Size", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMainDlg& dlg = Start();
    AddAndSelect("app_closed_72s.mpg");
    KvObject* file = EngineFindFile(source.c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    double duration = EngineGetDuration(file);
    double mb = QFileInfo(QString::fromStdString(source)).size() / 1048576.0;
    SplitOptions(c.mode, c.mode == 2 ? "3" : "1");
    if (c.mode == 1) {
      dlg.OnCommand(1141);
    } else if (c.mode == 2) {
      QTest::keyClick(dlg.InputList(), Qt::Key_S, Qt::ControlModifier);
    } else {
      ChooseFromMenu(32779);
      dlg.TrackPopupMenu(143, dlg.InputList()->mapToGlobal(QPoint(10, 10)));
    }
    WaitForReport();
    EXPECT_EQ(LastLog(), "Successfully Done!") << Texts(dlg.LogList()).join("|").toStdString();
    EXPECT_TRUE(dlg.GetDlgItem(1141)->isEnabled());
    EXPECT_FALSE(dlg.Busy());
    QStringList names;
    for (int i = 0; i < c.parts; ++i) names << QString("app_closed_72s_%1 %2.mpg").arg(c.name).arg(i);
    EXPECT_EQ(PartFiles(), names);
    EXPECT_EQ(Texts(dlg.OutputList()), names);
    // Every part: decodes without a message, holds the group-exact frames of its range, and its
    // sound lasts as long as its pictures.
    uint32_t total = 0;
    bool onGroupStarts = true;
    for (int i = 0; i < c.parts; ++i) {
      SCOPED_TRACE(i);
      double start = c.mode == 1 ? 60.0 * i : c.mode == 2 ? duration * i / 3 : i * duration / mb;
      double end = c.mode == 1 ? 60.0 * (i + 1) : c.mode == 2 ? duration * (i + 1) / 3 : (i + 1) * duration / mb;
      uint32_t first = static_cast<uint32_t>(std::lround(25 * start));
      uint32_t last = i == c.parts - 1 ? g.frames - 1 : static_cast<uint32_t>(std::lround(25 * end)) - 1;
      uint32_t frames = peer::KeptFrames(g, first, last);
      std::string part = (out_ + "/" + names[i]).toStdString();
      EXPECT_EQ(peer::DecodeErrors(part), "");
      EXPECT_EQ(peer::CountFrames(part), static_cast<int>(frames));
      EXPECT_NEAR(peer::AudioSeconds(part), frames / 25.0, 0.0262);
      total += frames;
      onGroupStarts &= first % 25 == 0;
    }
    // Closed groups and every boundary on a group start: the parts' frames add up to the
    // source's (a minute is always one); a boundary inside a group keeps that group in both parts.
    if (c.mode == 1) {
      EXPECT_TRUE(onGroupStarts);
    }
    if (onGroupStarts) {
      EXPECT_EQ(total, g.frames);
    } else {
      EXPECT_GT(total, g.frames);
    }
    dlg_.reset();
  }
}

TEST_F(MainWindowJobs, VideoCdAndDvdPartsPassTheAuthoringTools) {
  struct Case {
    const char* fixture;
    const char* tool;
  } cases[] = {{"mpeg_vcd_pal.mpg", "vcdimager -t vcd2 -c d.cue -b d.bin"},
               {"mpeg_dvd_mp2.mpg", "VIDEO_FORMAT=PAL dvdauthor -o dvd -t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP() << c.fixture;
    CMainDlg& dlg = Start();
    AddAndSelect(c.fixture);
    SplitOptions(2, "2");
    dlg.OnAutoSplit();
    WaitForReport();
    EXPECT_EQ(LastLog(), "Successfully Done!");
    QStringList parts = PartFiles();
    ASSERT_EQ(parts.size(), 2);
    for (const QString& p : parts) {
      std::string dir = cwtest::MakeTempDir("author");
      QFile::copy(out_ + "/" + p, QString::fromStdString(dir + "/part.mpg"));
      EXPECT_EQ(peer::DecodeErrors(dir + "/part.mpg"), "");
      std::string log;
      EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && " + c.tool + " part.mpg 2>&1", &log), 0) << log;
      EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
      EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
    }
    dlg_.reset();
  }
}

TEST_F(MainWindowJobs, StopMidJobLeavesNoPartAndTheUsersFileAsItWas) {
  CMainDlg& dlg = Start();
  AddAndSelect("app_closed_72s.mpg");
  QString mine = out_ + "/app_closed_72s_Split_Number 0.mpg";
  { std::ofstream(mine.toStdString()) << "the user's own file"; }
  // Replace: yes; then, once the first part is under way, Stop and "Are you sure to stop?": yes.
  g_replies = {IDYES, IDYES};
  QTimer stopper;
  bool pressed = false;
  QObject::connect(&stopper, &QTimer::timeout, [&] {
    if (!pressed && dlg.Busy() && dlg.ProgressBar()->value() > 0) {
      pressed = true;
      // The Split button, enabled while the auto-split runs, asks whether to stop.
      auto* split = dlg.GetDlgItem(1139);
      EXPECT_TRUE(split->isEnabled());
      QTest::mouseClick(split, Qt::LeftButton, {}, QPoint(split->width() / 2, split->height() / 2));
    }
  });
  stopper.start(5);
  SplitOptions(2, "3");
  dlg.OnAutoSplit();
  WaitForReport();
  EXPECT_TRUE(pressed);
  EXPECT_EQ(LastLog(), "Process Stopped!");
  EXPECT_TRUE(g_texts.contains("Are you sure to stop?"));
  EXPECT_EQ(Bytes(mine), "the user's own file");
  EXPECT_EQ(PartFiles(), QStringList({"app_closed_72s_Split_Number 0.mpg"}));
  EXPECT_EQ(dlg.OutputList()->count(), 0);
  EXPECT_TRUE(dlg.GetDlgItem(1141)->isEnabled());
  EXPECT_FALSE(dlg.GetDlgItem(1139)->isEnabled());  // splitting marked clips waits for the clip editor
  // Nothing said "done" for the stopped job.
  EXPECT_FALSE(Texts(dlg.LogList()).contains("Successfully Done!"));
}

TEST_F(MainWindowJobs, AnExistingPartNameIsAskedAboutBothWays) {
  CMainDlg& dlg = Start();
  AddAndSelect("app_short.mpg");
  QString mine = out_ + "/app_short_Split_Number 1.mpg";
  { std::ofstream(mine.toStdString()) << "keep me"; }
  g_replies = {IDNO};
  SplitOptions(2, "2");
  dlg.OnAutoSplit();
  WaitForReport();
  ASSERT_FALSE(g_texts.isEmpty());
  EXPECT_TRUE(g_texts.last().startsWith("\r\n" + mine)) << g_texts.last().toStdString();
  EXPECT_TRUE(g_texts.last().endsWith("already exists!. Do you want to replace it?"));
  EXPECT_EQ(Bytes(mine), "keep me");
  EXPECT_EQ(PartFiles(), QStringList({"app_short_Split_Number 1.mpg"}));
  EXPECT_FALSE(Texts(dlg.LogList()).contains("Successfully Done!"));
  // Yes: both parts are written, the user's file replaced by a good part.
  g_replies = {IDYES};
  SplitOptions(2, "2");
  dlg.OnAutoSplit();
  WaitForReport();
  EXPECT_EQ(LastLog(), "Successfully Done!");
  EXPECT_EQ(PartFiles(), QStringList({"app_short_Split_Number 0.mpg", "app_short_Split_Number 1.mpg"}));
  EXPECT_EQ(peer::DecodeErrors(mine.toStdString()), "");
}

TEST_F(MainWindowJobs, AFolderThatCannotBeWrittenGetsAClearMessageAndNothingIsWritten) {
  std::string root = cwtest::MakeTempDir("nowrite");
  // A folder below a plain file can never be made; a read-only folder stops everyone but root.
  { std::ofstream(root + "/plain") << "x"; }
  QStringList folders = {QString::fromStdString(root + "/plain/parts")};
  std::string ro = root + "/readonly";
  QDir().mkpath(QString::fromStdString(ro));
  chmod(ro.c_str(), 0555);
  if (access(ro.c_str(), W_OK) != 0) folders << QString::fromStdString(ro);
  else std::printf("running as root: the read-only folder case is left out\n");
  for (const QString& folder : folders) {
    SCOPED_TRACE(folder.toStdString());
    g_texts.clear();
    CMainDlg& dlg = Start(folder);
    AddAndSelect("app_short.mpg");
    SplitOptions(2, "2");
    dlg.OnAutoSplit();
    WaitForReport();
    EXPECT_TRUE(g_texts.contains("File create error!")) << g_texts.join("|").toStdString();
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_EQ(dlg.OutputList()->count(), 0);
    EXPECT_FALSE(Texts(dlg.LogList()).contains("Successfully Done!"));
    EXPECT_TRUE(dlg.GetDlgItem(1141)->isEnabled());
    dlg_.reset();
  }
  chmod(ro.c_str(), 0755);
}

TEST_F(MainWindowJobs, AFailingPartIsReportedAsFailed) {
  if (!cwtest::HaveFixture("mpeg_dvd_ac3.mpg")) GTEST_SKIP();
  CMainDlg& dlg = Start();
  AddAndSelect("mpeg_dvd_ac3.mpg");
  SplitOptions(2, "1");
  dlg.OnAutoSplit();
  WaitForReport();
  QStringList log = Texts(dlg.LogList());
  // The merge target's refusal of AC-3 sound reaches the log, and the part is not called done.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) { return l.contains("AC-3"); }))
      << log.join("|").toStdString();
  EXPECT_TRUE(log.contains("Failed: " + out_ + "/mpeg_dvd_ac3_Split_Number 0.mpg could not be written."));
  EXPECT_EQ(LastLog(), "Finished with errors: 1 of 1 parts could not be written.");
  EXPECT_FALSE(log.contains("Successfully Done!"));
  EXPECT_TRUE(PartFiles().isEmpty());
  EXPECT_EQ(dlg.OutputList()->count(), 0);
}

TEST_F(MainWindowJobs, ANumberOfZeroIsRefusedBeforeAnythingRuns) {
  CMainDlg& dlg = Start();
  AddAndSelect("app_short.mpg");
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    g_texts.clear();
    SplitOptions(mode, "0");
    EXPECT_EQ(dlg.AutoSplit(), 0);
    EXPECT_EQ(g_texts, QStringList({"Each number of the split must be at least 1."}));
    EXPECT_TRUE(PartFiles().isEmpty());
  }
}

TEST_F(MainWindowJobs, NoticesFromAnotherThreadArriveAsLogLinesAndProgress) {
  CMainDlg& dlg = Start();
  int answer = 0;
  std::thread worker([&] {
    dlg.HandleEngineMessage("Editor", 12, "first part\r\nsecond part", nullptr);
    dlg.HandleEngineMessage("Editor", 3, "an error away from the window", nullptr);
    dlg.HandleEngineMessage("Editor", 20, "37.000000", nullptr);
    dlg.HandleEngineMessage("Editor", 20, "-5.000000", nullptr);
    dlg.HandleEngineMessage("Editor", 40, "/tmp/some temp file", &answer);
  });
  worker.join();
  QApplication::processEvents();
  EXPECT_EQ(Texts(dlg.LogList()), QStringList({"first partsecond part", "an error away from the window"}));
  EXPECT_TRUE(g_texts.isEmpty());  // no message box away from the window's thread
  EXPECT_EQ(dlg.ProgressBar()->value(), 37);
  EXPECT_TRUE(dlg.ProgressBar()->isVisibleTo(&dlg));
  EXPECT_EQ(answer, 1);
  // "&Clear message" from the log menu, then the next line is the first one.
  ChooseFromMenu(32789);
  dlg.TrackPopupMenu(279, QPoint(100, 100));
  EXPECT_EQ(dlg.LogList()->count(), 0);
  dlg.AppendLogLine("again");
  EXPECT_EQ(Texts(dlg.LogList()), QStringList({"again"}));
}

TEST_F(MainWindowJobs, SettingsAndBothListsSurviveARestart) {
  // Twelve files, so "path10" and "path11" sort before "path2" as text.
  std::string dir = cwtest::MakeTempDir("many");
  QStringList many;
  for (int i = 0; i < 12; ++i) {
    QString p = QString::fromStdString(dir) + QString("/clip%1.mpg").arg(i);
    QFile::copy(QString::fromStdString(cwtest::Fixture("app_short.mpg")), p);
    many << p;
  }
  {
    QSettings s;
    s.remove("InputFiles");
    s.remove("OutputFiles");
  }
  CMainDlg& dlg = Start();
  dlg.AddMediaFiles(many);
  dlg.AddMediaFile(dlg.OutputList(), QString::fromStdString(cwtest::Fixture("app_closed_72s.mpg")), true, false);
  dlg.OnCloseButton();
  EXPECT_FALSE(dlg.isVisible());
  QString temp = dlg.TempFolder();
  dlg_.reset();
  {
    QSettings s;
    EXPECT_EQ(s.value("InputFiles/path11").toString(), many[11]);
    EXPECT_EQ(s.value("Option/TempFolder").toString(), temp);
    EXPECT_TRUE(QDir(temp).exists());
  }
  EngineExit();
  EngineInit();
  CMainDlg& again = Start();
  QStringList names;
  for (const QString& p : many) names << QFileInfo(p).fileName();
  EXPECT_EQ(Texts(again.InputList()), names);
  EXPECT_EQ(Texts(again.OutputList()), QStringList({"app_closed_72s.mpg"}));
  EXPECT_EQ(again.TempFolder(), temp);
  // A file that went away is silently left out, and is not saved again.
  QFile::remove(many[3]);
  again.OnCloseButton();
  dlg_.reset();
  EngineExit();
  EngineInit();
  CMainDlg& third = Start();
  names.removeAt(3);
  EXPECT_EQ(Texts(third.InputList()), names);
  EXPECT_TRUE(g_texts.isEmpty()) << g_texts.join("|").toStdString();
}

TEST_F(MainWindowJobs, ClosingAWindowThatNeverStartedCreatesNoJobList) {
  {
    CMainDlg dlg;
    dlg.OnCloseButton();
  }
  // Had the close created the engine's "Default" job list, it would be the first one now.
  KvObject* mine = EngineCreateJoblist("Mine", nullptr, nullptr, "");
  EXPECT_EQ(EngineGetJoblist(nullptr), mine);
}

TEST_F(MainWindowJobs, DeleteFileClosesTheFileBeforeItLeavesTheDisk) {
  std::string dir = cwtest::MakeTempDir("del");
  QString copy = QString::fromStdString(dir + "/gone.mpg");
  QFile::copy(QString::fromStdString(cwtest::Fixture("app_short.mpg")), copy);
  CMainDlg& dlg = Start();
  dlg.AddMediaFiles({copy});
  dlg.SetFocusedList(dlg.InputList());
  // A double click plays the file; deleting its item closes the player's clip first.
  QApplication::processEvents();
  QRect at = dlg.InputList()->visualItemRect(dlg.InputList()->item(0));
  QTest::mouseClick(dlg.InputList()->viewport(), Qt::LeftButton, {}, at.center());
  QTest::mouseDClick(dlg.InputList()->viewport(), Qt::LeftButton, {}, at.center());
  EXPECT_NE(dlg.CurrentFile(), nullptr);
  // No: everything stays.
  OnNext<CDeleteIconDlg>([](CDeleteIconDlg* d) { d->Item<QAbstractButton>(2)->click(); });
  dlg.OnCommand(57632);
  EXPECT_EQ(dlg.InputList()->count(), 1);
  EXPECT_TRUE(QFile::exists(copy));
  OnNext<CDeleteIconDlg>([](CDeleteIconDlg* d) {
    d->Item<QAbstractButton>(1075)->click();
    d->Item<QAbstractButton>(1)->click();
  });
  dlg.OnCommand(57632);
  EXPECT_EQ(dlg.InputList()->count(), 0);
  EXPECT_EQ(dlg.CurrentFile(), nullptr);
  EXPECT_FALSE(QFile::exists(copy));
  EXPECT_EQ(EngineFindFile(copy.toUtf8().constData(), nullptr), nullptr);
  // Nothing selected.
  dlg.OnEditDelete();
  EXPECT_EQ(g_texts, QStringList({"Not selected icon!"}));
}

TEST_F(MainWindowJobs, TheFolderChooserAcceptsPathsAndNeverMovesTheCurrentFolder) {
  QString cwd = QDir::currentPath();
  std::string base = cwtest::MakeTempDir("choose");
  struct Case {
    QString typed;
    std::deque<int> replies;
    int result;
    QString message;
  } cases[] = {
      {QString::fromStdString(base), {}, IDOK, ""},
      {"/", {}, IDOK, ""},
      {QString::fromStdString(base) + "/a?b", {}, IDCANCEL, QString::fromStdString(base) + "/a?b is not a valid pathname."},
      {QString::fromStdString(base) + "/new", {IDYES}, IDOK, ""},
      {QString::fromStdString(base) + "/no/such", {IDYES}, IDCANCEL,
       "There was a problem creating " + QString::fromStdString(base) + "/no/such.\nThe new directory was not created."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    g_texts.clear();
    g_replies = c.replies;
    CChooseDir dlg(QString(), nullptr);
    bool typed = false;
    OnNext<CChooseDir>([&](CChooseDir* d) {
      d->Item<QLineEdit>(1000)->setText(c.typed);
      d->Item<QAbstractButton>(1)->click();
      typed = true;
      // A refused path keeps the dialog open; leave it.
      QTimer::singleShot(50, d, [d] {
        if (d->isVisible()) d->Item<QAbstractButton>(2)->click();
      });
    });
    int r = dlg.DoModal();
    EXPECT_TRUE(typed);
    EXPECT_EQ(r, c.result);
    if (c.result == IDOK) {
      EXPECT_EQ(dlg.chosenFolder, QDir::cleanPath(c.typed));
    }
    if (!c.message.isEmpty()) {
      EXPECT_TRUE(g_texts.contains(c.message)) << g_texts.join("|").toStdString();
    }
    EXPECT_EQ(QDir::currentPath(), cwd);
  }
  EXPECT_TRUE(QDir(QString::fromStdString(base) + "/new").exists());
  EXPECT_FALSE(QDir(QString::fromStdString(base) + "/a?b").exists());
}

TEST_F(MainWindowJobs, TheBackgroundMenuOffersTheTemporaryFolderAndAbout) {
  CMainDlg& dlg = Start();
  bool about = false;
  OnNext<QMenu>([&](QMenu* m) {
    QStringList items;
    for (QAction* a : m->actions())
      if (!a->isSeparator()) items << a->text() + (a->isEnabled() ? "" : " (disabled)");
    EXPECT_EQ(items, QStringList({"&Select temp folder", "&About KV Cutweave..."}));
    for (QAction* a : m->actions())
      if (a->data().toInt() == 57664) m->setActiveAction(a);
    OnNext<QDialog>([&](QDialog* d) {
      about = d->windowTitle() == "KV Cutweave";
      d->reject();
    });
    QTest::keyClick(m, Qt::Key_Return);
  });
  // A right click on the skin's title bar, where no control lies.
  QTest::mouseClick(&dlg, Qt::RightButton, {}, QPoint(450, 20));
  EXPECT_TRUE(about);
}

TEST_F(MainWindowJobs, FilesNamedOnTheCommandLineJoinTheRestoredList) {
  {
    QSettings s;
    s.setValue("InputFiles/path0", QString::fromStdString(cwtest::Fixture("app_short.mpg")));
  }
  CMainDlg& dlg = Start(QString(), {QString::fromStdString(cwtest::Fixture("app_closed_72s.mpg")), "/no/such/file.mpg"});
  EXPECT_EQ(Texts(dlg.InputList()), QStringList({"app_short.mpg", "app_closed_72s.mpg"}));
  EXPECT_EQ(g_texts, QStringList({"This file is opened!"}));  // the engine could not open the missing one
}
