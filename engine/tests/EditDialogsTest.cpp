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
#include "engine/KvAviSettingsLogic.h"
#include "engine/KvClip.h"
#include "engine/KvFile.h"
#include "engine/dialogs/KvAviSettingsDlg.h"
#include "engine/dialogs/KvDvSettingsDlg.h"
#include "engine/dialogs/KvMpegSettingsDlg.h"
#include "engine/dialogs/KvOutputKindDlg.h"
#include "engine/dialogs/KvQtEditDialogs.h"
#include "platform/vfw/AudioCompression.h"
#include "engine/tests/EditDialogKit.h"
#include "tests/harness/TestEnv.h"

namespace {

// Builds a candidate's stream description. The sound fields are the same for both test clips, so
// the clips differ in kind and frame rate code alone: Info(4, 3) is shown as 25 frames per second,
// Info(2, 6) as 50.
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

// Reads the entries in list order, so a comparison with the result checks their order as well as
// their texts.
QStringList Items(QComboBox* box) {
  QStringList l;
  for (int i = 0; i < box->count(); ++i) l << box->itemText(i);
  return l;
}

class EditDialogs : public EngineDialogTest {};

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
  // The order counts: the state opens on the first candidate, and the spin box picks the second by
  // its place in this list.
  s.candidates = {dvd, fifty};
  // The dialog works on s itself: clicks below show up in s at once, before OK. So s is declared
  // first and outlives the dialog.
  KvMpegSettingsDlg dlg(s, nullptr);
  ASSERT_TRUE(dlg.Built());
  EXPECT_EQ(dlg.windowTitle(), "MPEG Settings");
  dlg.show();
  QComboBox* preset = dlg.Combo(1104);
  QComboBox* size = dlg.Combo(1105);
  QComboBox* rate = dlg.Combo(1106);
  QLineEdit* bitrate = dlg.Edit(1113);
  // The pointers are used without a check from here on, so a control missing from the template has
  // to stop the test now.
  ASSERT_TRUE(preset && size && rate && bitrate);
  EXPECT_EQ(Items(preset), (QStringList{"MPEG1", "VCD (NTSC)", "VCD (PAL)", "SVCD (NTSC)", "SVCD (PAL)", "DVD (NTSC)",
                                        "DVD (PAL)", "MPEG2"}));
  // Opened on the full way with the DVD clip's preset.
  EXPECT_TRUE(dlg.Radio(1004)->isChecked());
  // Merge is not on offer for these two clips, which differ in kind, size and frame rate; smart
  // and full are.
  EXPECT_FALSE(dlg.Radio(1002)->isEnabled());
  EXPECT_TRUE(dlg.Radio(1003)->isEnabled());
  EXPECT_EQ(preset->currentText(), "DVD (PAL)");
  EXPECT_EQ(size->currentText(), "720x576");
  EXPECT_FALSE(size->isEnabled());
  // The clip itself has 9000000. On the full way the box shows the preset's figure, not the
  // clip's.
  EXPECT_EQ(bitrate->text(), "6000000");

  // A look at it.
  std::string shot = cwtest::MakeTempDir("dialogs") + "/mpeg-settings.png";
  ASSERT_TRUE(dlg.grab().save(QString::fromStdString(shot)));
  // The picture is kept only on request, when the variable names a folder; the check above uses a
  // temporary one.
  if (const char* keep = std::getenv("CW_DIALOG_SHOTS")) dlg.grab().save(QString(keep) + "/mpeg-settings.png");

  // Smart, then the second clip: its 50 frames per second are shown.
  dlg.Radio(1003)->click();
  EXPECT_EQ(s.renderChoice, kMpegRenderSmart);
  EXPECT_FALSE(preset->isEnabled());
  EXPECT_TRUE(dlg.Spin(1006)->isEnabled());
  // The spin box counts clips from 1 and the state from 0, so 2 here is selected == 1.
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
  // setText bypasses a validator and insert does not, so the word goes in the way typed text
  // would. Whether it is let in or held back, the box has no number in it and OK must leave the
  // dialog open.
  bitrate->setText("");
  bitrate->insert("fast");
  dlg.Button(1)->click();
  EXPECT_TRUE(dlg.isVisible()) << "OK took a bit rate of \"fast\"";
  // insert replaces a selection; without selectAll the digits would be added to whatever the box
  // still holds.
  bitrate->selectAll();
  bitrate->insert("3500000");
  // Both clips carry sound index 10, so the 8 read back at the end is not copied from a clip.
  dlg.Combo(1112)->setCurrentIndex(1);
  dlg.Button(1)->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(s.presetNumber, kPresetMpeg2);
  EXPECT_EQ(MpegSettingsBitRate(s), 3500000);
  // The frame rate of the second clip, picked on the smart way, stays in force after the return to
  // the full way.
  EXPECT_EQ(MpegSettingsFrameRateCode(s), 6);
  EXPECT_EQ(MpegSettingsAudioBitRateIndex(s), 8);  // 128 kbit/s
}

TEST_F(EditDialogs, OutputKindAndDvDialogs) {
  KvOutputKindState kind;
  // Two bits are set, and two of the four buttons are enabled for them. The opening choice is the
  // first enabled one, 1116, not the first of the template.
  kind.enableMask = 2 | 8;
  KvOutputKindDlg k(kind, nullptr);
  ASSERT_TRUE(k.Built());
  k.show();
  EXPECT_FALSE(k.Radio(1114)->isEnabled());
  EXPECT_FALSE(k.Radio(1115)->isEnabled());
  EXPECT_TRUE(k.Radio(1116)->isEnabled());
  EXPECT_TRUE(k.Radio(1117)->isEnabled());
  // isVisible is true only while the parent window is shown too, so it has to be asked after
  // show().
  EXPECT_TRUE(k.Radio(1117)->isVisible());
  EXPECT_TRUE(k.Radio(1116)->isChecked());
  k.Radio(1117)->click();
  k.Button(1)->click();
  EXPECT_EQ(k.result(), QDialog::Accepted);
  EXPECT_EQ(kind.choice, kOutputKindWmv);

  // A fresh state opens with 1106, 1108 and 1102 checked at the same time, so these belong to
  // three separate groups. The clicks change two of them and typeChoice keeps its 0.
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
  // Goes before EngineConfigureTarget, which is to open these Qt dialogs.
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
    // The type string below names MPEG first, and its button is the one checked on opening.
    EXPECT_TRUE(k->Radio(1114)->isChecked());
    k->Button(1)->click();
    // The second handler is set from within the first: EngineConfigureTarget goes from one dialog
    // to the next without returning to the test, so there is no later place for it.
    OnModal([](QWidget* m) {
      auto* d = qobject_cast<KvMpegSettingsDlg*>(m);
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(d->Radio(1002)->isEnabled());
      d->Radio(1002)->click();
      d->Button(1)->click();
    });
  });
  // Blocks while the dialogs are open, so the handler has to be in place before the call. The 1
  // comes back once both were confirmed.
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG|DVAVI;"), 1);
  auto* edit = dynamic_cast<KvDShowEditTarget*>(static_cast<KvObject*>(t));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->GetRenderMode(), KvDShowEditTarget::kRenderMerge);
  // rfind with position 0 tests the beginning of the string; what follows the named settings is
  // left open.
  EXPECT_EQ(edit->GetFormatString().rfind("type=mpeg;subtype=vcd;ntsc=false;", 0), 0u) << edit->GetFormatString();
  // Cancelled: nothing confirmed.
  OnModal([](QWidget* m) { qobject_cast<QDialog*>(m)->reject(); });
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;"), 0);
  EngineDeleteJoblist(jl);
}

// The AVI output settings: the compressors of both categories, a source AVI's format chosen
// (its handler's compressor, its rate and size, the nearest sound format), the configuration
// box of the chosen compressor, OK handing the display names, the state and the format back.
TEST_F(EditDialogs, AviSettingsDialogChoosesCompressorsAndFormats) {
  if (!cwtest::HaveFixture("join_mj.avi")) GTEST_SKIP() << "media fixtures missing";
  InstallEngineDialogs();
  EngineHandle jl = EngineCreateJoblist("Editor", nullptr, nullptr, "");
  EngineHandle file = EngineOpenFile(cwtest::Fixture("join_mj.avi").c_str(), jl);  // MJPEG 320x240 25 fps, PCM
  ASSERT_NE(file, nullptr);
  // The state stores the clip's address, so the clip is declared ahead of the state and the dialog
  // and outlives both.
  KvClip clip(static_cast<KvFile*>(static_cast<KvObject*>(file)), 0, 1, 0);
  KvAviSettingsState s;
  s.candidates.push_back(&clip);
  KvAviSettingsDlg d(s, nullptr);
  ASSERT_TRUE(d.Built());
  QComboBox* video = d.Combo(1010);
  QComboBox* audio = d.Combo(1011);
  ASSERT_GT(video->count(), 4);
  EXPECT_EQ(video->itemText(0), "(No compression)");
  EXPECT_EQ(audio->itemText(0), "(No compression)");
  // findText gives -1 for a missing entry and 0 would be the uncompressed one, so above 0 means a
  // real PCM entry.
  EXPECT_TRUE(audio->findText("PCM") > 0);
  // The source's handler MJPG selects the MJPEG compressor; its rate and size are chosen.
  EXPECT_EQ(video->currentText(), "Motion JPEG Compressor");
  EXPECT_EQ(d.Combo(1067)->currentText(), "25");
  EXPECT_EQ(d.Combo(1009)->currentText(), "320x240");
  EXPECT_TRUE(d.Button(1008)->isEnabled());
  EXPECT_TRUE(d.IsCompressorOpen());
  // PCM 44100 Hz stereo 16 bit is the nearest PCM format (score 15).
  EXPECT_EQ(audio->currentIndex(), 0);
  EXPECT_EQ(d.Combo(1072)->currentText(), "44,100 Hz, 16 Bit, Stereo");
  // The configuration box: quality 90, a key frame every 5 pictures.
  OnModal([](QWidget* w) {
    // findChildren lists the boxes in the order they were added: quality first, then the key frame
    // distance. The size is checked before they are indexed.
    auto spins = w->findChildren<QSpinBox*>();
    ASSERT_EQ(spins.size(), 2);
    spins[0]->setValue(90);
    spins[1]->setValue(5);
    qobject_cast<QDialog*>(w)->accept();
  });
  d.Button(1008)->click();
  // An MP3 format of 128 kbit/s.
  std::string mp3;
  // The display name comes from the installed compressors, found by the format tag 0x55 for MP3,
  // rather than being written into the test.
  for (const auto& c : vfw::AvailableAudioCompressors())
    if (c.tag == 0x55) mp3 = c.name;
  ASSERT_FALSE(mp3.empty());
  audio->setCurrentIndex(audio->findText(QString::fromStdString(mp3)));
  d.RefreshAudioFormats();
  ASSERT_GT(d.Combo(1072)->count(), 0);
  // An absent text gives index -1, which clears the choice; the next line catches that before OK
  // is pressed.
  d.Combo(1072)->setCurrentIndex(d.Combo(1072)->findText("128 kBit/s, 44,100 Hz, Stereo"));
  ASSERT_GE(d.Combo(1072)->currentIndex(), 0);
  d.Button(1)->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // Takes what follows the last backslash. With no backslash, npos + 1 wraps to 0 and the whole
  // name is compared.
  EXPECT_EQ(s.videoCompressor.substr(s.videoCompressor.rfind('\\') + 1), "MJPG");
  // 85 is the tag 0x55 written in decimal.
  EXPECT_NE(s.audioCompressor.find("\\85"), std::string::npos) << s.audioCompressor;
  ASSERT_EQ(s.compressorState.size(), sizeof(vfw::VideoCompressorState));
  vfw::VideoCompressorState st;
  // The state travels as raw bytes. The exact size is asserted first, and memcpy does not ask for
  // aligned data.
  std::memcpy(&st, s.compressorState.data(), sizeof st);
  // The box's 90 is stored as 90 * 100.
  EXPECT_EQ(st.quality, 9000);
  EXPECT_EQ(st.keyFrameRate, 5);
  // An MP3 format has 12 bytes of its own after WAVEFORMATEX.
  ASSERT_GE(s.audioFormat.size(), sizeof(WAVEFORMATEX) + 12);
  WAVEFORMATEX w;
  std::memcpy(&w, s.audioFormat.data(), sizeof w);
  EXPECT_EQ(w.wFormatTag, 0x55);
  // 128 kbit/s is 128000 / 8 = 16000 bytes per second.
  EXPECT_EQ(w.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.frameRateText, "25");
  EngineDeleteJoblist(jl);
}

TEST(AviSettingsLogic, TextsSizesAndChoices) {
  EXPECT_EQ(AviFrameRateText(25.0), "25");
  EXPECT_EQ(AviFrameRateText(29.97), "29.97");
  // A whole rate is written without decimals, any other of these with two, so 12.5 gains a zero.
  EXPECT_EQ(AviFrameRateText(12.5), "12.50");
  int w = 333, h = 241;
  // Changes both values in place, and upwards: 333 becomes 336 and 241 becomes 242.
  AviRoundCustomSize(&w, &h);
  EXPECT_EQ(AviSizeText(w, h), "336x242");
  // Blanks around the four letters are dropped and their case is kept. The five letters of the
  // next line are no handler code and give an empty text.
  EXPECT_EQ(AviHandlerOf("@device:cm:{X}\\ mjpg "), "mjpg");
  EXPECT_EQ(AviHandlerOf("@device:cm:{X}\\MJPEG"), "");
  // Upper and lower case count as equal, and the result is the index in the list, or -1 without a
  // match.
  EXPECT_EQ(AviCompressorForHandler({"@device:cm:{X}\\HFYU", "@device:cm:{X}\\MJPG"}, "mjpg"), 1);
  EXPECT_EQ(AviCompressorForHandler({"@device:cm:{X}\\HFYU"}, "XVID"), -1);
  // The digits before the display name are the tag. They count only if the rest is that name, so
  // the same string with "PCM" gives 0.
  EXPECT_EQ(AviTagOf("@device:cm:{X}\\85MPEG Layer-3", "MPEG Layer-3"), 85);
  EXPECT_EQ(AviTagOf("@device:cm:{X}\\85MPEG Layer-3", "PCM"), 0);
  // Works out the dependent fields: 44100 Hz, stereo, 16 bit gives blocks of 2 * 16 / 8 = 4 bytes
  // and 176400 bytes per second.
  auto pcm = [](DWORD rate, WORD ch, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nSamplesPerSec = rate;
    f.nChannels = ch;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(ch * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
  };
  // 44100 Hz stereo 16 bit wins over 48000 Hz stereo 16 bit (score 15 against 6).
  EXPECT_EQ(AviBestFormat(pcm(44100, 2, 16), {pcm(48000, 2, 16), pcm(44100, 2, 16)}), 1);
  // Rate, channels and bits all differ, yet the sole format is still chosen: a poor match does not
  // give -1.
  EXPECT_EQ(AviBestFormat(pcm(96000, 6, 24), {pcm(8000, 1, 8)}), 0);
}
