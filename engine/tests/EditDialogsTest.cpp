// The edit target's option dialogs as a person sees them (Qt offscreen): built from the editres
// templates, the controls show the settings state, clicks reach its handlers, OK is refused while
// the choice is incomplete, and the target takes the confirmed choice.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <functional>

#include "engine/Engine.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/dialogs/KvDvSettingsDlg.h"
#include "engine/dialogs/KvMpegSettingsDlg.h"
#include "engine/dialogs/KvOutputKindDlg.h"
#include "engine/dialogs/KvQtEditDialogs.h"
#include "tests/harness/TestEnv.h"

namespace {

MpegStreamInfo Info(int kind, int rateCode) {
  MpegStreamInfo i{};
  i.programStream = 1;
  i.kind = kind;
  i.hasVideo = i.hasAudio = 1;
  i.frameRateCode = rateCode;
  i.audioLayer = 2;
  i.audioBitRateIndex = 10;
  i.audioFrequencyIndex = 1;
  return i;
}

QStringList Items(QComboBox* box) {
  QStringList l;
  for (int i = 0; i < box->count(); ++i) l << box->itemText(i);
  return l;
}

class EditDialogs : public ::testing::Test {
 protected:
  void SetUp() override { EngineInit(); }
  void TearDown() override {
    SetEditDialogs(nullptr);
    EngineExit();
  }
};

// Runs `act` on the modal dialog once it is shown.
void OnModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start(20);
}

}  // namespace

TEST_F(EditDialogs, MpegSettingsDialogShowsAndDrivesTheState) {
  KvMpegSettingsState s;
  s.width = 720;
  s.height = 576;
  s.frameRateText = "25";
  KvMpegCandidate dvd;
  dvd.info = Info(4, 3);
  dvd.width = 720;
  dvd.height = 576;
  dvd.bitrate = 9000000;
  KvMpegCandidate fifty;
  fifty.info = Info(2, 6);
  fifty.width = 640;
  fifty.height = 480;
  fifty.bitrate = 5000000;
  s.candidates = {dvd, fifty};
  KvMpegSettingsDlg dlg(s, nullptr);
  ASSERT_TRUE(dlg.Built());
  EXPECT_EQ(dlg.windowTitle(), "MPEG Settings");
  dlg.show();
  QComboBox* preset = dlg.Combo(1104);
  QComboBox* size = dlg.Combo(1105);
  QComboBox* rate = dlg.Combo(1106);
  QLineEdit* bitrate = dlg.Edit(1113);
  ASSERT_TRUE(preset && size && rate && bitrate);
  EXPECT_EQ(Items(preset), (QStringList{"MPEG1", "VCD (NTSC)", "VCD (PAL)", "SVCD (NTSC)", "SVCD (PAL)", "DVD (NTSC)",
                                        "DVD (PAL)", "MPEG2"}));
  // Opened on the full way with the DVD clip's preset.
  EXPECT_TRUE(dlg.Radio(1004)->isChecked());
  EXPECT_FALSE(dlg.Radio(1002)->isEnabled());
  EXPECT_TRUE(dlg.Radio(1003)->isEnabled());
  EXPECT_EQ(preset->currentText(), "DVD (PAL)");
  EXPECT_EQ(size->currentText(), "720x576");
  EXPECT_FALSE(size->isEnabled());
  EXPECT_EQ(bitrate->text(), "6000000");

  // A look at it.
  std::string shot = cwtest::MakeTempDir("dialogs") + "/mpeg-settings.png";
  ASSERT_TRUE(dlg.grab().save(QString::fromStdString(shot)));
  if (const char* keep = std::getenv("CW_DIALOG_SHOTS")) dlg.grab().save(QString(keep) + "/mpeg-settings.png");

  // Smart, then the second clip: its 50 frames per second are shown.
  dlg.Radio(1003)->click();
  EXPECT_EQ(s.renderChoice, kMpegRenderSmart);
  EXPECT_FALSE(preset->isEnabled());
  EXPECT_TRUE(dlg.Spin(1006)->isEnabled());
  dlg.Spin(1006)->setValue(2);
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(preset->currentText(), "MPEG2");
  EXPECT_EQ(size->currentText(), "640x480");
  EXPECT_EQ(rate->currentText(), "50");
  EXPECT_EQ(bitrate->text(), "5000000");

  // Full again: the free MPEG-2 preset; the user types a bit rate that is no number.
  dlg.Radio(1004)->click();
  EXPECT_TRUE(preset->isEnabled());
  EXPECT_TRUE(bitrate->isEnabled());
  bitrate->setText("");
  bitrate->insert("fast");
  dlg.Button(1)->click();
  EXPECT_TRUE(dlg.isVisible()) << "OK took a bit rate of \"fast\"";
  bitrate->selectAll();
  bitrate->insert("3500000");
  dlg.Combo(1112)->setCurrentIndex(1);
  dlg.Button(1)->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(s.presetNumber, kPresetMpeg2);
  EXPECT_EQ(MpegSettingsBitRate(s), 3500000);
  EXPECT_EQ(MpegSettingsFrameRateCode(s), 6);
  EXPECT_EQ(MpegSettingsAudioBitRateIndex(s), 8);  // 128 kbit/s
}

TEST_F(EditDialogs, OutputKindAndDvDialogs) {
  KvOutputKindState kind;
  kind.enableMask = 2 | 8;
  KvOutputKindDlg k(kind, nullptr);
  ASSERT_TRUE(k.Built());
  k.show();
  EXPECT_FALSE(k.Radio(1114)->isEnabled());
  EXPECT_FALSE(k.Radio(1115)->isEnabled());
  EXPECT_TRUE(k.Radio(1116)->isEnabled());
  EXPECT_TRUE(k.Radio(1117)->isEnabled());
  EXPECT_TRUE(k.Radio(1117)->isVisible());
  EXPECT_TRUE(k.Radio(1116)->isChecked());
  k.Radio(1117)->click();
  k.Button(1)->click();
  EXPECT_EQ(k.result(), QDialog::Accepted);
  EXPECT_EQ(kind.choice, kOutputKindWmv);

  KvDvSettingsState dv;
  KvDvSettingsDlg d(dv, nullptr);
  ASSERT_TRUE(d.Built());
  d.show();
  EXPECT_TRUE(d.Radio(1106)->isChecked());
  EXPECT_TRUE(d.Radio(1108)->isChecked());
  EXPECT_TRUE(d.Radio(1102)->isChecked());
  EXPECT_FALSE(d.Check(1003)->isVisible());
  d.Radio(1105)->click();
  d.Radio(1107)->click();
  d.Button(1)->click();
  EXPECT_EQ(dv.standardChoice, 1);
  EXPECT_EQ(dv.audioChoice, 1);
  EXPECT_EQ(dv.typeChoice, 0);
}

TEST_F(EditDialogs, TheTargetTakesWhatTheDialogsConfirm) {
  if (!cwtest::HaveFixture("mpeg_vcd_pal.mpg")) GTEST_SKIP() << "media fixtures missing";
  InstallEngineDialogs();
  EngineHandle jl = EngineCreateJoblist("Editor", nullptr, nullptr, "");
  EngineHandle t = EngineCreateTarget(jl, 3);
  EngineHandle file = EngineOpenFile(cwtest::Fixture("mpeg_vcd_pal.mpg").c_str(), jl);
  ASSERT_NE(EngineAppendClip(t, file, 0, 2), nullptr);
  ASSERT_NE(EngineAppendClip(t, file, 3, 4), nullptr);
  // The kind dialog, then the MPEG dialog: merge.
  OnModal([](QWidget* w) {
    auto* k = qobject_cast<KvTemplateDialog*>(w);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->Radio(1114)->isChecked());
    k->Button(1)->click();
    OnModal([](QWidget* m) {
      auto* d = qobject_cast<KvMpegSettingsDlg*>(m);
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(d->Radio(1002)->isEnabled());
      d->Radio(1002)->click();
      d->Button(1)->click();
    });
  });
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG|DVAVI;"), 1);
  auto* edit = dynamic_cast<KvDShowEditTarget*>(static_cast<KvObject*>(t));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->GetRenderMode(), KvDShowEditTarget::kRenderMerge);
  EXPECT_EQ(edit->GetFormatString().rfind("type=mpeg;subtype=vcd;ntsc=false;", 0), 0u) << edit->GetFormatString();
  // Cancelled: nothing confirmed.
  OnModal([](QWidget* m) { qobject_cast<QDialog*>(m)->reject(); });
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;"), 0);
  EngineDeleteJoblist(jl);
}
