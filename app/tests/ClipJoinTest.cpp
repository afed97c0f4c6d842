// The clip list and the joins through the real main dialog (offscreen, real engine): files open
// in the player, marked ranges become clips of "Video 1" with their sound, a deleted clip closes
// its gap, clips dragged to a new place move on the timeline, and the clips are split by "Default
// setting" and by "User setting" (the engine's dialogs: MPEG, merge) and joined by "User
// setting"; every output is judged by ffmpeg (decode, frame count, time stamps, sync by content)
// and the VideoCD and DVD joins by vcdimager and dvdauthor.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QListWidget>
#include <QPointer>
#include <QRadioButton>
#include <QTest>
#include <QComboBox>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/tests/ClipJoinKit.h"
#include "app/COptionDlg.h"
#include "app/CPlayerWnd.h"
#include "app/EngineSeam.h"
#include "engine/Engine.h"
#include "engine/KvTarget.h"
#include "engine/KvTargetInst.h"
#include "engine/dialogs/KvMpegSettingsDlg.h"
#include "engine/dialogs/KvOutputKindDlg.h"
#include "mpeg/tests/PeerTools.h"
#include "platform/qt/QtMediaBackends.h"
#include "tests/harness/TestEnv.h"

namespace {

// The frames a clip of the timeline keeps when it is copied group-exact.
uint32_t KeptOf(KvObject* clip, const char* fixture) {
  double in = EngineGetClipOffset(clip), len = EngineGetEnd(clip) - EngineGetStart(clip);
  auto first = static_cast<uint32_t>(in * 25 + 0.5), last = static_cast<uint32_t>((in + len) * 25 + 0.5);
  return peer::KeptFrames(peer::GroupsOf(fixture), first, last);
}

// The centre of a list item in its viewport.
QPoint CentreOf(QListWidget* list, int row) { return list->visualItemRect(list->item(row)).center(); }

// A drag of a clip item to a point of the clip list, by mouse events on its viewport.
void Drag(QListWidget* list, int row, QPoint to) {
  QWidget* vp = list->viewport();
  QPoint from = CentreOf(list, row);
  QTest::mousePress(vp, Qt::LeftButton, {}, from);
  QTest::mouseMove(vp, from + QPoint(8, 0));
  QTest::mouseMove(vp, to);
  QTest::mouseRelease(vp, Qt::LeftButton, {}, to);
  QTest::qWait(50);
}

void ExpectContiguous(CMainDlg& dlg) {
  std::vector<KvObject*> clips = dlg.ListedClips();
  ASSERT_FALSE(clips.empty());
  EXPECT_NEAR(EngineGetStart(clips[0]), 0, 1e-9);
  for (size_t i = 1; i < clips.size(); ++i) EXPECT_NEAR(EngineGetStart(clips[i]), EngineGetEnd(clips[i - 1]), 1e-9);
  // The track holds them in the list's order.
  for (size_t i = 0; i < clips.size(); ++i) EXPECT_EQ(EngineGetClip(dlg.Video1Track(), static_cast<int>(i)), clips[i]);
}

// The flashes of a file come with their beeps, within one frame.
void ExpectInSync(const std::string& path, size_t flashes) {
  std::vector<double> offsets = peer::SyncOffsets(path);
  EXPECT_EQ(offsets.size(), flashes) << path;
  for (double o : offsets) EXPECT_LE(std::fabs(o), 0.040) << path;  // NaN fails too
}

// Refuses every clip edit while it is attached.
class Refuser : public KvTargetInst {
 public:
  explicit Refuser(KvObject* target) : KvTargetInst(static_cast<KvTarget*>(target), nullptr) {}
  int ClipChanging(int) override { return 0; }
};

}  // namespace

TEST_F(ClipJoin, MarkedClipsReorderedSplitAndJoin) {
  for (const char* f : {"edit_flash_beep.mpg", "app_flash_nob.mpg"})
    if (!cwtest::HaveFixture(f)) GTEST_SKIP() << f;
  CMainDlg& dlg = *window;
  QString out = QString::fromStdString(cwtest::MakeTempDir("clip-join"));
  dlg.SetDefaultOutputFolder(out + "/default");

  // Flashes with beeps: edit_flash_beep at frames 50, 125, 170 (open groups), app_flash_nob at 30, 90.
  // A (100-180, starts inside an open group: flashes 125, 170), B (20-100: 30, 90), C (30-80: 50), D.
  MarkAndCut(dlg, "edit_flash_beep.mpg", 4.0, 7.2);
  MarkAndCut(dlg, "app_flash_nob.mpg", 0.8, 4.0);
  MarkAndCut(dlg, "edit_flash_beep.mpg", 1.2, 3.2);
  MarkAndCut(dlg, "app_flash_nob.mpg", 0.2, 0.6);
  QListWidget* list = dlg.ClipList();
  ASSERT_EQ(dlg.ListedClips().size(), 4u);
  ASSERT_EQ(list->count(), 7);  // a transition slot between each two clips
  for (int row : {1, 3, 5}) EXPECT_TRUE(CMainDlg::IsSlotRow(dlg.ClipList(), row));
  EXPECT_EQ(list->item(0)->text(), "edit_flash_beep 100 - 180");
  KvObject* track = dlg.Video1Track();
  ASSERT_EQ(EngineGetClipCount(track), 4);
  // The last clip leaves with its slot.
  EXPECT_TRUE(dlg.RemoveClipItem(6));
  ASSERT_EQ(list->count(), 5);
  ExpectContiguous(dlg);
  std::vector<KvObject*> abc = dlg.ListedClips();
  ASSERT_EQ(abc.size(), 3u);

  // While an instance refuses clip edits, neither a delete nor a move changes list or timeline.
  {
    auto* refuser = new Refuser(dlg.EditTarget());
    std::vector<double> starts;
    for (KvObject* c : abc) starts.push_back(EngineGetStart(c));
    EXPECT_FALSE(dlg.RemoveClipItem(2));
    Drag(list, 4, QPoint(1, CentreOf(list, 0).y()));
    EXPECT_EQ(list->count(), 5);
    EXPECT_EQ(dlg.ListedClips(), abc);
    for (size_t i = 0; i < abc.size(); ++i) EXPECT_EQ(EngineGetStart(abc[i]), starts[i]);
    refuser->Detach();
    refuser->Release();
  }
  // Reordered by dragging: C to the front, then A behind B.
  Drag(list, 4, QPoint(1, CentreOf(list, 0).y()));
  EXPECT_EQ(dlg.ListedClips(), (std::vector<KvObject*>{abc[2], abc[0], abc[1]}));
  ExpectContiguous(dlg);
  Drag(list, 2, CentreOf(list, 4) + QPoint(10, 0));
  std::vector<KvObject*> cba = {abc[2], abc[1], abc[0]};
  ASSERT_EQ(dlg.ListedClips(), cba);
  ExpectContiguous(dlg);
  EXPECT_EQ(list->count(), 5);
  EXPECT_EQ(list->item(0)->text(), "edit_flash_beep 30 - 80");
  EXPECT_EQ(list->item(4)->text(), "edit_flash_beep 100 - 180");
  const char* fixtures[3] = {"edit_flash_beep.mpg", "app_flash_nob.mpg", "edit_flash_beep.mpg"};
  const size_t flashes[3] = {1, 2, 2};
  uint32_t kept[3], total = 0;
  for (int i = 0; i < 3; ++i) total += kept[i] = KeptOf(cba[i], fixtures[i]);
  auto expectGood = [](const std::string& path, uint32_t frames, size_t flashCount) {
    SCOPED_TRACE(path);
    peer::ExpectGoodOutput(path, frames, 25);
    peer::ExpectSteadyPictureTimes(path, frames);
    ExpectInSync(path, flashCount);
  };

  // Split with "Default setting": three files named after the clips.
  {
    Script s;
    s.steps.push_back(Choose(1137));
    dlg.OnSplit();
    Wait([&] { return !dlg.Busy() && s.steps.empty(); });
    QTest::qWait(200);
    for (int i = 0; i < 3; ++i)
      expectGood((out + "/default/" + dlg.ClipCaptionOf(cba[i]) + ".mpg").toStdString(), kept[i], flashes[i]);
  }
  // Split with "User setting": for each clip MPEG, merge, a file name.
  {
    Script s;
    s.steps.push_back(Choose(1114));
    for (int i = 0; i < 3; ++i) {
      s.steps.push_back(MpegKind);
      s.steps.push_back(Merge);
      s.steps.push_back(SaveAs(out + QString("/user%1.mpg").arg(i)));
    }
    dlg.OnSplit();
    Wait([&] { return !dlg.Busy() && s.steps.empty(); });
    QTest::qWait(200);
    EXPECT_TRUE(s.steps.empty());
    for (int i = 0; i < 3; ++i) expectGood((out + QString("/user%1.mpg").arg(i)).toStdString(), kept[i], flashes[i]);
  }
  // Join with "User setting": MPEG, merge, one file, written on the engine's worker.
  {
    EXPECT_TRUE(dlg.IsCommandEnabled(32777));
    EXPECT_EQ(dlg.CommandText(32777), "");
    Script s;
    s.steps.push_back(Choose(1114));
    s.steps.push_back(MpegKind);
    s.steps.push_back(Merge);
    s.steps.push_back(SaveAs(out + "/joined.mpg"));
    g_texts.clear();
    dlg.OnClearMessage();
    dlg.OnJoin();
    bool sawStop = false;
    Wait([&] {
      if (EngineIsJoblistRunning(nullptr)) sawStop |= dlg.CommandText(32777) == AppString(1047);
      for (int i = 0; i < dlg.LogList()->count(); ++i)
        if (dlg.LogList()->item(i)->text() == AppString(1050)) return s.steps.empty() && !EngineIsJoblistRunning(nullptr);
      return false;
    });
    EXPECT_TRUE(sawStop) << "while the join ran, its command was not its stop";
    expectGood((out + "/joined.mpg").toStdString(), total, 5);
    bool listed = false;
    for (int i = 0; i < dlg.OutputList()->count(); ++i) listed |= dlg.OutputList()->item(i)->text() == "joined.mpg";
    EXPECT_TRUE(listed);
    EXPECT_EQ(dlg.LastOutputFolder(), out);
  }
  // An empty timeline: Join does nothing and the buttons stay as they were.
  dlg.ClearTimeline();
  EXPECT_EQ(EngineGetClipCount(track), 0);
  dlg.OnJoin();
  // The player lets go of its file before the window goes.
  dlg.ClosePlayerClip();
  QTest::qWait(100);
}

namespace {

// Join, "User setting", MPEG, the MPEG dialog's answer, the file name.
bool JoinThroughWindow(CMainDlg& dlg, std::function<bool(QWidget*)> settings, const std::string& path, int ms = 120000) {
  return JoinByUserSetting(dlg, {MpegKind, std::move(settings)}, QString::fromStdString(path), ms);
}

}  // namespace

// VideoCD and DVD joins from the window ("User setting", MPEG, merge) pass the authoring tools.
TEST_F(ClipJoin, VideoCdAndDvdJoinsFromTheWindowPassTheAuthoringTools) {
  struct Case {
    const char* fixture;
    const char* tool;
  } cases[] = {{"mpeg_vcd_pal.mpg", "vcdimager -t vcd2 -c d.cue -b d.bin"},
               {"mpeg_dvd_mp2.mpg", "VIDEO_FORMAT=PAL dvdauthor -o dvd -t"}};
  CMainDlg& dlg = *window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP() << c.fixture;
    dlg.ClosePlayerClip();
    dlg.ClearTimeline();
    MarkAndCut(dlg, c.fixture, 40 / 25.0, 90 / 25.0);
    MarkAndCut(dlg, c.fixture, 5 / 25.0, 30 / 25.0);
    std::vector<KvObject*> clips = dlg.ListedClips();
    ASSERT_EQ(clips.size(), 2u);
    uint32_t total = KeptOf(clips[0], c.fixture) + KeptOf(clips[1], c.fixture);
    std::string dir = cwtest::MakeTempDir("window-tools");
    ASSERT_TRUE(JoinThroughWindow(dlg, Merge, dir + "/joined.mpg"));
    std::string joined = dir + "/joined.mpg";
    EXPECT_EQ(peer::DecodeErrors(joined), "");
    EXPECT_EQ(peer::CountFrames(joined), static_cast<int>(total));
    peer::ExpectSteadyPictureTimes(joined, total);
    std::string log;
    EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && " + c.tool + " joined.mpg 2>&1", &log), 0) << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
  }
}

namespace {

// The MPEG dialog on the full way with a preset.
std::function<bool(QWidget*)> Full(QString preset) {
  return [preset](QWidget* w) {
    auto* d = dynamic_cast<KvMpegSettingsDlg*>(w);
    if (!d) return false;
    d->Radio(1004)->click();
    d->Combo(1104)->setCurrentText(preset);
    EXPECT_EQ(d->Combo(1104)->currentText(), preset);
    d->Button(1)->click();
    return true;
  };
}

// PSNR (luma and chroma together, per picture) of a file's pictures against ffmpeg's decode of
// the clips' sources at the mapped times, scaled to the output's size: the lowest and the mean.
void PsnrAgainstSources(const std::string& out, const std::vector<std::pair<std::string, double>>& clips, double len,
                        int w, int h, double* lowest, double* mean) {
  std::string inputs, graph, joined;
  for (size_t i = 0; i < clips.size(); ++i) {
    inputs += " -i " + peer::Quote(clips[i].first);
    char part[400];
    std::snprintf(part, sizeof part,
                  "[%zu:v]trim=%.4f:%.4f,setpts=PTS-STARTPTS,fps=25,scale=%d:%d:flags=bicubic,"
                  "setsar=1,format=yuv420p[r%zu];",
                  i + 1, clips[i].second, clips[i].second + len, w, h, i);
    graph += part;
    joined += "[r" + std::to_string(i) + "]";
  }
  graph += joined + "concat=n=" + std::to_string(clips.size()) + ":v=1:a=0[ref];[0:v]setsar=1,format=yuv420p[o];[o][ref]psnr=stats_file=-";
  std::string stats;
  const std::string cmd = "ffmpeg -nostdin -v error -i " + peer::Quote(out) + inputs + " -filter_complex '" + graph +
                          "' -f null - 2>&1 | grep -o 'psnr_avg:[0-9.inf]*'";
  cwtest::RunCommand(cmd, &stats);
  if (stats.empty()) ADD_FAILURE() << "no PSNR from: " << cmd;
  *lowest = 1e9;
  double sum = 0;
  int n = 0;
  for (size_t p = 0; (p = stats.find("psnr_avg:", p)) != std::string::npos; p += 9) {
    double v = stats.compare(p + 9, 3, "inf") == 0 ? 99 : std::atof(stats.c_str() + p + 9);
    *lowest = std::min(*lowest, v);
    sum += v;
    ++n;
  }
  *mean = n ? sum / n : 0;
  if (!n) *lowest = 0;
}

}  // namespace

// Clips of six kinds joined from the window by "User setting", MPEG, the full way to SVCD: the
// engine re-encodes the timeline; the output decodes, holds the timeline's pictures, keeps each
// clip's flash at its mapped time with its beep, shows the sources' pictures within a PSNR floor
// and passes vcdimager.
TEST_F(ClipJoin, MixedKindsJoinedInFullFromTheWindow) {
  struct Clip {
    const char* fixture;
    double flash;
  } clips[] = {{"join_m1.mpg", 0.4}, {"join_mj.avi", 0.8}, {"join_m2.mpg", 0.6},
               {"join_m4.avi", 0.48}, {"join_dv.avi", 0.72}, {"join_wm.wmv", 0.32}};
  for (const Clip& c : clips)
    if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP() << c.fixture;
  CMainDlg& dlg = *window;
  std::vector<std::pair<std::string, double>> sources;
  for (const Clip& c : clips) {
    KvObject* file = EngineOpenFile(cwtest::Fixture(c.fixture).c_str(), nullptr);
    ASSERT_NE(file, nullptr) << c.fixture;
    dlg.AddClipRange(file, c.flash - 0.2, c.flash + 0.2);
    sources.emplace_back(cwtest::Fixture(c.fixture), c.flash - 0.2);
  }
  ASSERT_EQ(dlg.ListedClips().size(), 6u);
  std::string dir = cwtest::MakeTempDir("window-full");
  std::string out = dir + "/joined.mpg";
  // Only "User setting" is offered for clips that are not MPEG.
  ASSERT_TRUE(JoinThroughWindow(dlg, Full("SVCD (PAL)"), out, 600000));
  EXPECT_EQ(peer::DecodeErrors(out), "");
  EXPECT_EQ(peer::CountFrames(out), 60);  // 2.4 s at 25 frames per second
  EXPECT_NEAR(peer::AudioSeconds(out), 2.4, 1152.0 / 44100 + 1e-3);
  peer::ExpectSteadyPictureTimes(out, 60);
  std::vector<double> offsets = peer::SyncOffsets(out);
  ASSERT_EQ(offsets.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_LE(std::fabs(offsets[i]), 0.040) << clips[i].fixture;
  double lowest = 0, mean = 0;
  PsnrAgainstSources(out, sources, 0.4, 480, 576, &lowest, &mean);
  std::printf("PSNR against the sources: lowest %.2f dB, mean %.2f dB\n", lowest, mean);
  // Measured on these flat pictures: lowest 42.1 dB, mean 46.9 dB.
  EXPECT_GE(lowest, 38.0);
  EXPECT_GE(mean, 42.0);
  std::string log;
  EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(dir) + " && vcdimager -t svcd -c d.cue -b d.bin joined.mpg 2>&1", &log), 0)
      << log;
  EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
}

// A suite of its own: a fresh engine, whose first "Editor" job list is this window's.
class ClipJoinDefault : public ClipJoin {};

// "Default setting" joins take the first source's own settings, which leave the way to the
// engine: the smart way, which copies the groups inside the clip and re-encodes its edges.
TEST_F(ClipJoinDefault, ADefaultJoinCopiesWhatItCan) {
  if (!cwtest::HaveFixture("mpeg_ps2_open.mpg")) GTEST_SKIP() << "mpeg_ps2_open.mpg";
  CMainDlg& dlg = *window;  // the suite's own window, on a fresh engine
  QString out = QString::fromStdString(cwtest::MakeTempDir("clip-join-default"));
  dlg.SetDefaultOutputFolder(out + "/default");
  KvObject* file = EngineOpenFile(cwtest::Fixture("mpeg_ps2_open.mpg").c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(dlg.SelectClip(file));
  dlg.Player()->SetPosition(2.1);
  dlg.OnMarkIn();
  dlg.Player()->SetPosition(14.3);
  dlg.OnMarkOut();
  dlg.OnCommand(1011);
  ASSERT_EQ(dlg.ClipList()->count(), 1);
  KvObject* clip = dlg.ClipOfRow(0);
  const int frames = static_cast<int>((EngineGetEnd(clip) - EngineGetStart(clip)) * 25 + 0.5);
  Script s;
  s.steps.push_back(Choose(1137));
  dlg.OnClearMessage();
  dlg.OnJoin();
  bool copied = false;
  Wait([&] {
    for (int i = 0; i < dlg.LogList()->count(); ++i) {
      const QString line = dlg.LogList()->item(i)->text();
      copied |= line.startsWith("Copying segment 1: source frames");
      if (line == AppString(1050)) return s.steps.empty() && !EngineIsJoblistRunning(nullptr);
    }
    return false;
  });
  std::string log;
  for (int i = 0; i < dlg.LogList()->count(); ++i) log += dlg.LogList()->item(i)->text().toStdString() + "\n";
  EXPECT_TRUE(copied) << "no group was copied:\n" << log;
  std::string joined = (out + "/default/" + dlg.ClipList()->item(0)->text() + ".mpg").toStdString();
  EXPECT_EQ(peer::DecodeErrors(joined), "");
  EXPECT_EQ(peer::CountFrames(joined), frames);
  EXPECT_NEAR(peer::AudioSeconds(joined), frames / 25.0, 0.05);
  dlg.ClosePlayerClip();
  QTest::qWait(100);
}
