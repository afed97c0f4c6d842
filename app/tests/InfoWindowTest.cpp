// The file information windows against what ffprobe reports of the same files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <fstream>

#include "engine/Engine.h"
#include "engine/KvInfoWindows.h"
#include "engine/dialogs/KvInfoDialogs.h"
#include "platform/tests/filters/ChainKit.h"
#include "tests/harness/TestEnv.h"

namespace {
using flt::Probe;

// Opens media files through the engine, shows their information windows and compares the controls'
// text with what ffprobe prints for the same file. The engine starts once for the whole suite,
// after the dialogs are installed, and ends after the last test. Each window is handed to the next
// request, so one run covers both showing a window and replacing it. The expected values come from
// ffprobe at run time, so the tests need that program as well as the fixtures.
class InfoWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallInfoDialogs();
    EngineInit();
  }
  static void TearDownTestSuite() { EngineExit(); }
};

// The output options leave just the bare value, and the line end is stripped so the result can be
// compared directly with a control's text. If nothing is printed the string is empty, which the
// numeric callers turn into 0.
std::string Peer(const std::string& path, const std::string& entry) {
  std::string out;
  cwtest::RunCommand("ffprobe -v error -of default=nw=1:nk=1 " + entry + " '" + path + "'", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Turns a fraction into a number: "30000/1001" gives 29.97. A zero denominator gives 0 instead of
// a division by zero.
double Rate(const std::string& r) {
  double a = std::atof(r.c_str()), b = std::atof(r.substr(r.find('/') + 1).c_str());
  return b > 0 ? a / b : 0;
}

TEST_F(InfoWindows, SizeAndDurationRules) {
  EXPECT_EQ(kvinfo::SizeText(1572864), "1.50 MB");
  // One byte short of 1048576: 1048575 / 1024 is 1023.999, cut to 1023 and not rounded up.
  EXPECT_EQ(kvinfo::SizeText(1048575), "1023 KB");
  EXPECT_EQ(kvinfo::SizeText(1023), "1023 byte");
  EXPECT_EQ(kvinfo::SizeText(-1), "-1 byte");
  // 3725.9 is 3600 + 120 + 5.9, and the fraction of a second is dropped.
  EXPECT_EQ(kvinfo::DurationText(3725.9), "01:02:05");
  EXPECT_EQ(kvinfo::DurationText(59.99), "00:00:59");
  EXPECT_EQ(kvinfo::DurationText(0.5), "00:00:00");
  // 360000 / 3600 is 100: hours don't wrap at a day and may take three digits.
  EXPECT_EQ(kvinfo::DurationText(360000), "100:00:00");
}

struct Case {
  const char* fixture;
  int templateId;
  const char* kind;       // control 1063, empty for the generic window
  // The id differs by window: template 174 has the duration in 1075, while the other two have it
  // in 1076 and the audio format's name in 1075.
  int durationControl;
  bool ffprobeRate;       // the frame rate is the stream's (Windows Media files are edited at 29.97)
};

TEST_F(InfoWindows, ShowWhatFfprobeReports) {
  // The order matters: neighbours with the same template come first, then the template changes
  // twice (174 to 550, 550 to 553), and at each change the old window must go.
  const Case cases[] = {
      {"flt_ps_mp2.mpg", 174, "MPEG-II", 1075, true},   {"flt_vcd.mpg", 174, "VCD", 1075, true},
      {"avf_mjpeg_pcm.avi", 550, "AVI (MJPG)", 1076, true}, {"avf_dv_type2.avi", 550, "DV-AVI Type2", 1076, true},
      {"avf_wmv2_wmav2.wmv", 553, "", 1076, false},
  };
  void* last = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP();
    std::string path = cwtest::Fixture(c.fixture);
    KvObject* file = EngineOpenFile(path.c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    // Taken before the call, because the call may close this window; the guarded pointer then
    // turns null instead of dangling. The void pointer holds a QWidget, so it is cast back to that
    // type first.
    QPointer<KvInfoDialog> previous(static_cast<KvInfoDialog*>(static_cast<QWidget*>(last)));
    void* w = EngineShowInfo(file, nullptr, last);
    ASSERT_NE(w, nullptr);
    auto* dlg = static_cast<KvInfoDialog*>(static_cast<QWidget*>(w));
    EXPECT_EQ(dlg->TemplateId(), c.templateId);
    EXPECT_TRUE(dlg->isVisible());
    if (previous && previous != dlg) {
      // Deferred deletes wait for the event loop, which doesn't run here, so they are delivered by
      // hand.
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_TRUE(previous.isNull()) << "the window of the other kind closes";
    }
    EXPECT_EQ(dlg->Text(1061).toStdString(), path);
    if (*c.kind) {
      EXPECT_EQ(dlg->Text(1063).toStdString(), c.kind);
    }
    EXPECT_EQ(dlg->Text(1065).toStdString(), Peer(path, "-select_streams v:0 -show_entries stream=width"));
    EXPECT_EQ(dlg->Text(1066).toStdString(), Peer(path, "-select_streams v:0 -show_entries stream=height"));
    double rate = c.ffprobeRate ? Rate(Peer(path, "-select_streams v:0 -show_entries stream=r_frame_rate")) : 29.97;
    // Both sides are rounded to two decimals, so 30000/1001 and 29.97 give the same text.
    EXPECT_EQ(dlg->Text(1067), QString::asprintf("%4.2f", rate));
    const std::string sampleRate = Peer(path, "-select_streams a:0 -show_entries stream=sample_rate");
    EXPECT_EQ(dlg->Text(1072).toStdString(), c.templateId == 174 ? sampleRate : sampleRate + " Hz");
    const int channels = std::atoi(Peer(path, "-select_streams a:0 -show_entries stream=channels").c_str());
    EXPECT_EQ(dlg->Text(1071).toStdString(), channels >= 2 ? "Stereo" : "Single channel");
    // Whole seconds, truncated: ours and ffprobe's within a second (the two measure a little apart).
    const double peerDuration = Probe(path, "-show_entries format=duration");
    QStringList hms = dlg->Text(c.durationControl).split(':');
    // Stops here unless there are three parts, since the next line indexes them.
    ASSERT_EQ(hms.size(), 3);
    const int shown = hms[0].toInt() * 3600 + hms[1].toInt() * 60 + hms[2].toInt();
    EXPECT_NEAR(shown, peerDuration, 1.0);
    // Opened at its end, so the read position is the file's size.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    EXPECT_EQ(dlg->Text(1062).toStdString(), kvinfo::SizeText(static_cast<long long>(f.tellg())));
    if (c.templateId == 174) {
      EXPECT_EQ(dlg->Text(1069).toStdString(), "Layer II");
      // ffprobe gives bits per second: 224000 becomes "224 Kbit/s".
      EXPECT_EQ(dlg->Text(1070).toStdString(),
                std::to_string(std::atoi(Peer(path, "-select_streams a:0 -show_entries stream=bit_rate").c_str()) / 1000) +
                    " Kbit/s");
      EXPECT_FALSE(dlg->Item(1073)->isVisible());
    }
    if (c.templateId == 550 || c.templateId == 553) {
      EXPECT_FALSE(dlg->Text(1075).isEmpty()) << "the audio format's name";
    }
    last = w;
  }
  // Closing destroys the window; the next request makes a new one.
  QPointer<KvInfoDialog> open(static_cast<KvInfoDialog*>(static_cast<QWidget*>(last)));
  open->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(open.isNull());
  EXPECT_EQ(KvInfoDialog::Open(553), nullptr);
}

TEST_F(InfoWindows, AFileThatCannotBeProbedGetsNoWindow) {
  std::string bad = cwtest::MakeTempDir("info") + "/noise.avi";
  {
    // The inner block closes the stream, so the data is on disk before the engine opens the file.
    std::ofstream f(bad, std::ios::binary);
    f << "RIFF\x10\0\0\0AVI garbage that is no AVI file";
  }
  KvObject* file = EngineOpenFile(bad.c_str(), nullptr);
  // Either outcome is accepted: the engine refuses the file, or opens it and then gives no window.
  if (file) {
    EXPECT_EQ(EngineShowInfo(file, nullptr, nullptr), nullptr);
  }
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(KvInfoDialog::Open(550), nullptr);
}
}  // namespace
