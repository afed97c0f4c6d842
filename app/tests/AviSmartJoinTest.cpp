// A join to AVI through the real main dialog (offscreen, real engine) with the AVI dialog's
// same-as-source box checked: the smart AVI way copies the source's samples between key frames
// and re-encodes only the clip's ends; the file is judged by ffprobe and ffmpeg.
#include <QCheckBox>
#include <QFile>
#include <QListWidget>
#include <QRegularExpression>
#include <sstream>

#include "app/tests/ClipJoinKit.h"
#include "engine/dialogs/KvAviSettingsDlg.h"
#include "mpeg/tests/PeerTools.h"

namespace {

// The video packets' data hashes in file order.
std::vector<std::string> PacketHashes(const std::string& path) {
  std::string out;
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_packets -show_data_hash md5 -show_entries "
                     "packet=data_hash -of csv=p=0 '" + path + "'", &out);
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) v.push_back(line);
  return v;
}

}  // namespace

TEST_F(ClipJoin, SameAsSourceCopiesTheSourcesSamples) {
  const char* fixture = "smart_mjpeg.avi";
  if (!cwtest::HaveFixture(fixture)) GTEST_SKIP() << fixture;
  CMainDlg& dlg = *window;
  QString out = QString::fromStdString(cwtest::MakeTempDir("avi-smart"));
  MarkAndCut(dlg, fixture, 0.2, 4.6);  // from source frame 5
  ASSERT_EQ(dlg.ListedClips().size(), 1u);
  Script s;
  s.steps.push_back(Choose(1114));
  s.steps.push_back([](QWidget* w) {
    auto* d = dynamic_cast<KvOutputKindDlg*>(w);
    if (!d) return false;
    d->Radio(1116)->click();  // AVI
    d->Button(1)->click();
    return true;
  });
  s.steps.push_back([](QWidget* w) {
    auto* d = dynamic_cast<KvAviSettingsDlg*>(w);
    if (!d) return false;
    d->Check(1003)->click();  // same as source
    d->Button(1)->click();
    return true;
  });
  s.steps.push_back(SaveAs(out + "/joined.avi"));
  dlg.OnClearMessage();
  dlg.OnJoin();
  Wait([&] {
    for (int i = 0; i < dlg.LogList()->count(); ++i)
      if (dlg.LogList()->item(i)->text() == AppString(1050)) return s.steps.empty() && !EngineIsJoblistRunning(nullptr);
    return false;
  }, 300000);
  EXPECT_TRUE(s.steps.empty());
  QString log;
  int first = -1, last = -1;
  for (int i = 0; i < dlg.LogList()->count(); ++i) {
    const QString line = dlg.LogList()->item(i)->text();
    log += line + "\n";
    const QRegularExpressionMatch m = QRegularExpression("Copying segment \\d+: source frames (\\d+) to (\\d+)").match(line);
    if (m.hasMatch()) {
      first = m.captured(1).toInt();
      last = m.captured(2).toInt();
    }
  }
  const std::string joined = (out + "/joined.avi").toStdString();
  ASSERT_TRUE(QFile::exists(QString::fromStdString(joined))) << log.toStdString();
  EXPECT_EQ(peer::DecodeErrors(joined), "");
  // The marks give 110 pictures, or 111 where the player's mark takes in the picture at 4.6 s.
  const int n = peer::CountFrames(joined);
  EXPECT_NEAR(n, 110, 1);
  // The margins of 30 frames and one more are re-encoded, everything between is copied; at the
  // end the margin is 30 or 31 frames as the out mark falls between two pictures.
  EXPECT_EQ(first, 5 + 31) << log.toStdString();
  EXPECT_NEAR(last, 5 + n - 31 - 1, 1) << log.toStdString();
  const std::vector<std::string> o = PacketHashes(joined), src = PacketHashes(cwtest::Fixture(fixture));
  ASSERT_EQ(o.size(), static_cast<size_t>(n));
  for (int f = first; f <= last && f >= 0; ++f) EXPECT_EQ(o[static_cast<size_t>(f - 5)], src[static_cast<size_t>(f)]) << f;
  EXPECT_NE(o[0], src[5]) << "the first frame is re-encoded";
  EXPECT_NEAR(peer::AudioSeconds(joined), n / 25.0, 0.03);
  dlg.ClosePlayerClip();
  QTest::qWait(100);
}
