// Joins from the window into DV-AVI and Windows Media: through the real main dialog (offscreen,
// real engine and option dialogs), three marked clips of ffmpeg-made files with a flash and a
// beep each are joined by "User setting" with the output-kind dialog, the DV-AVI options or the
// Windows Media profile, and a file name.  Each file: ffprobe's streams and sizes, ffmpeg's clean
// decode, the picture count of the timeline, the sound as long, flash and beep within a frame,
// and the engine reads it back.
#include <QComboBox>
#include <QListWidget>

#include "app/tests/ClipJoinKit.h"
#include "engine/dialogs/KvDvSettingsDlg.h"
#include "engine/dialogs/KvWmvProfileDlg.h"
#include "mpeg/tests/PeerTools.h"

namespace {

std::function<bool(QWidget*)> Kind(int radio) {
  return [radio](QWidget* w) {
    auto* d = dynamic_cast<KvOutputKindDlg*>(w);
    if (!d) return false;
    d->Radio(radio)->click();
    d->Button(1)->click();
    return true;
  };
}
// The DV-AVI options: 48 kHz, PAL or NTSC, type 1 or 2.
std::function<bool(QWidget*)> DvOptions(bool ntsc, bool type1) {
  return [ntsc, type1](QWidget* w) {
    auto* d = dynamic_cast<KvDvSettingsDlg*>(w);
    if (!d) return false;
    d->Radio(1107)->click();
    d->Radio(ntsc ? 1108 : 1105)->click();
    d->Radio(type1 ? 1102 : 1103)->click();
    d->Button(1)->click();
    return true;
  };
}
std::function<bool(QWidget*)> Profile(int index) {
  return [index](QWidget* w) {
    auto* d = dynamic_cast<KvWmvProfileDlg*>(w);
    if (!d) return false;
    d->Combo(1124)->setCurrentIndex(index);
    d->Button(1)->click();
    return true;
  };
}

std::string Probe(const std::string& path, const char* stream, const char* entries) {
  std::string out;
  cwtest::RunCommand(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries stream=" + entries +
                         " -of csv=p=0 " + peer::Quote(path),
                     &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

class WriterWindowJoin : public ClipJoin {};

struct Output {
  const char* name;
  std::vector<std::function<bool(QWidget*)>> steps;  // after "User setting"
  const char* file;
  const char* video;  // codec_name,width,height,r_frame_rate
  const char* audio;  // codec_name,sample_rate,channels
  double fps;
  bool dv;
};

}  // namespace

TEST_F(WriterWindowJoin, JoinsToDvAviAndWindowsMediaPassTheChecks) {
  for (const char* f : {"join_m1.mpg", "join_mj.avi", "join_m2.mpg"})
    if (!cwtest::HaveFixture(f)) GTEST_SKIP() << f;
  CMainDlg& dlg = *window;
  QString out = QString::fromStdString(cwtest::MakeTempDir("writer-join"));
  // Three clips of 0.4 s, each with its flash and beep in the middle.
  MarkAndCut(dlg, "join_m1.mpg", 0.2, 0.6);
  MarkAndCut(dlg, "join_mj.avi", 0.6, 1.0);
  MarkAndCut(dlg, "join_m2.mpg", 0.4, 0.8);
  ASSERT_EQ(dlg.ListedClips().size(), 3u);  // with a transition slot between each two
  double length = 0;
  for (KvObject* clip : dlg.ListedClips()) length += EngineGetEnd(clip) - EngineGetStart(clip);

  const Output outputs[] = {
      {"DV-AVI type 1 PAL", {Kind(1115), DvOptions(false, true)}, "/joined_dv1.avi", "dvvideo,720,576,25/1",
       "pcm_s16le,48000,2", 25, true},
      {"DV-AVI type 2 NTSC", {Kind(1115), DvOptions(true, false)}, "/joined_dv2.avi", "dvvideo,720,480,30000/1001",
       "pcm_s16le,48000,2", 30000.0 / 1001, true},
      {"Windows Media", {Kind(1117), Profile(2)}, "/joined.wmv", "wmv2,384,288,25/1", "wmav2,44100,2", 25, false},
  };
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(JoinByUserSetting(dlg, o.steps, out + o.file));
    const std::string path = (out + o.file).toStdString();
    EXPECT_EQ(o.video, Probe(path, "v:0", "codec_name,width,height,r_frame_rate"));
    EXPECT_EQ(o.audio, Probe(path, "a:0", "codec_name,sample_rate,channels"));
    EXPECT_EQ("", peer::DecodeErrors(path));
    // The timeline in whole pictures, to the nearest; the sound as long as they are.
    const int frames = static_cast<int>(std::lround(length * o.fps));
    EXPECT_EQ(frames, peer::CountFrames(path));
    EXPECT_NEAR(frames / o.fps, peer::AudioSeconds(path), o.dv ? 0.002 : 0.1);
    std::vector<double> sync = peer::SyncOffsets(path);
    EXPECT_GE(sync.size(), 3u);
    EXPECT_LE(sync.size(), 6u);
    for (double d : sync) EXPECT_LE(std::fabs(d), 1.0 / o.fps + 0.002) << d;
    KvObject* back = EngineOpenFile(path.c_str(), nullptr);
    ASSERT_NE(nullptr, back);
    EXPECT_NEAR(frames / o.fps, EngineGetDuration(back), 0.1);
    EXPECT_EQ(1, EngineHasAudio(back));
    EngineCloseFile(back);
    bool listed = false;
    const QString name = QString(o.file).mid(1);
    for (int i = 0; i < dlg.OutputList()->count(); ++i) listed |= dlg.OutputList()->item(i)->text() == name;
    EXPECT_TRUE(listed);
  }
}
