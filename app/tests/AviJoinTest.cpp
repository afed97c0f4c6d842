// A join to AVI through the real main dialog (offscreen, real engine), the output chosen in
// the engine's AVI dialog; the file is judged by ffprobe and ffmpeg and by its content markers.
#include <QComboBox>
#include <QFile>
#include <QListWidget>

#include "app/tests/ClipJoinKit.h"
#include "engine/dialogs/KvAviSettingsDlg.h"
#include "engine/dshow/tests/MarkerKit.h"
#include "mpeg/tests/PeerTools.h"

// A join to AVI chosen in the engine's AVI dialog (Motion JPEG and PCM), through the main
// dialog: the file has the timeline's pictures, its sound, and each clip's flash and beep
// together.
TEST_F(ClipJoin, JoinToAviChosenInTheAviDialog) {
  for (const char* f : {"join_m1.mpg", "join_mj.avi"})
    if (!cwtest::HaveFixture(f)) GTEST_SKIP() << f;
  CMainDlg& dlg = *window;
  QString out = QString::fromStdString(cwtest::MakeTempDir("avi-join"));
  MarkAndCut(dlg, "join_m1.mpg", 0.0, 1.2);
  MarkAndCut(dlg, "join_mj.avi", 0.4, 1.6);
  ASSERT_EQ(dlg.ListedClips().size(), 2u);
  auto aviKind = [](QWidget* w) {
    auto* d = dynamic_cast<KvOutputKindDlg*>(w);
    if (!d) return false;
    d->Radio(1116)->click();  // AVI
    d->Button(1)->click();
    return true;
  };
  auto aviSettings = [](QWidget* w) {
    auto* d = dynamic_cast<KvAviSettingsDlg*>(w);
    if (!d) return false;
    d->Combo(1010)->setCurrentIndex(d->Combo(1010)->findText("Motion JPEG Compressor"));
    d->OpenVideoCompressor();
    d->Combo(1009)->setCurrentIndex(d->Combo(1009)->findText("352x288"));
    d->Combo(1067)->setCurrentIndex(d->Combo(1067)->findText("25"));
    d->Combo(1011)->setCurrentIndex(0);  // PCM
    d->RefreshAudioFormats();
    d->Combo(1072)->setCurrentIndex(d->Combo(1072)->findText("44,100 Hz, 16 Bit, Stereo"));
    d->Button(1)->click();
    return true;
  };
  EXPECT_TRUE(JoinByUserSetting(dlg, {aviKind, aviSettings}, out + "/joined.avi"));
  QString log;
  for (int i = 0; i < dlg.LogList()->count(); ++i) log += dlg.LogList()->item(i)->text() + "\n";
  const std::string joined = (out + "/joined.avi").toStdString();
  ASSERT_TRUE(QFile::exists(QString::fromStdString(joined))) << log.toStdString();
  EXPECT_EQ(peer::DecodeErrors(joined), "");
  std::string probe;
  cwtest::RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_frames "
                     "-of default=nw=1 '" + joined + "'", &probe);
  EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=352"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=25/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=60"), std::string::npos) << probe;
  // The flashes (frame 10 and 20 of the clips' sources) against the beeps.
  const std::vector<double> flashes = enctest::FlashTimes(enctest::FrameLevels(joined), 25);
  const std::vector<double> beeps = enctest::BeepTimes(enctest::Sound(joined, 44100), 44100);
  ASSERT_EQ(flashes.size(), 2u);
  ASSERT_GE(beeps.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(flashes[i], beeps[i], 0.04) << "marker " << i;
  dlg.ClosePlayerClip();
  QTest::qWait(100);
}
