// The Windows Media profile dialog as a person sees it (Qt offscreen): the system profiles by
// name, the chosen profile's picture and sound, OK refused for a profile without picture or
// sound, and the edit target taking the confirmed profile with its exact frame rate.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QPixmap>
#include <cstdlib>
#include <functional>

#include "engine/Engine.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/dialogs/KvQtEditDialogs.h"
#include "engine/dialogs/KvWmvProfileDlg.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/win/ModuleTable.h"
#include "platform/wmf/WmProfile.h"
#include "engine/tests/EditDialogKit.h"
#include "tests/harness/TestEnv.h"

namespace {

class WmvProfileDialog : public EngineDialogTest {};

QString Text(KvTemplateDialog& d, int id) {
  auto* l = qobject_cast<QLabel*>(d.Item(id));
  return l ? l->text() : QString("(no label)");
}

}  // namespace

// First in this file: before anything has found the runtime.
TEST_F(WmvProfileDialog, WithoutTheRuntimeTheListIsEmptyAndOkIsRefused) {
  win::SetModuleAbsent("wmvcore.dll", true);
  IWMProfileManager* m = nullptr;
  EXPECT_EQ(E_FAIL, KvDShowEncodingInst::CreateWmProfileManager(&m));
  EXPECT_EQ(E_FAIL, KvDShowEncodingInst::CreateWmProfileManager(&m));  // asked again, tried again
  KvWmvProfileState s;
  KvWmvProfileDlg dlg(s, nullptr);
  ASSERT_TRUE(dlg.Built());
  EXPECT_EQ(0, dlg.Combo(1124)->count());
  dlg.show();
  dlg.Button(1)->click();
  EXPECT_TRUE(dlg.isVisible());
  win::SetModuleAbsent("wmvcore.dll", false);
  EXPECT_EQ(S_OK, KvDShowEncodingInst::CreateWmProfileManager(&m));
  m->Release();
}

TEST_F(WmvProfileDialog, ShowsTheChosenProfileAndRefusesOneWithoutPictureOrSound) {
  KvWmvProfileState s;
  KvWmvProfileDlg dlg(s, nullptr);
  ASSERT_TRUE(dlg.Built());
  EXPECT_EQ(dlg.windowTitle(), "Windows Media Profile");
  QComboBox* list = dlg.Combo(1124);
  DWORD count = 0;
  const wmf::SystemProfile* all = wmf::SystemProfiles(WMT_VER_8_0, &count);
  ASSERT_EQ(static_cast<int>(count), list->count());
  for (int i = 0; i < list->count(); ++i) EXPECT_EQ(QString::fromStdU16String(all[i].name), list->itemText(i));
  dlg.show();
  list->setCurrentIndex(1);  // 320 x 240 at 29.97, 44.1 kHz stereo, 48 kbit/s
  EXPECT_EQ("320 x 240", Text(dlg, 1122));
  EXPECT_EQ("29.97fps", Text(dlg, 1123));
  EXPECT_EQ("44100Hz", Text(dlg, 1125));
  EXPECT_EQ("48000bps", Text(dlg, 1126));
  EXPECT_TRUE(dlg.Check(1019)->isChecked());
  if (const char* shot = std::getenv("CW_DIALOG_SHOT")) dlg.grab().save(shot);
  list->setCurrentIndex(2);
  EXPECT_EQ("25fps", Text(dlg, 1123));
  // No picture (sound only), no sound (picture only): OK keeps the dialog open.
  for (int i = 0; i < list->count(); ++i) {
    if (all[i].width && all[i].sampleRate) continue;
    list->setCurrentIndex(i);
    dlg.Button(1)->click();
    EXPECT_TRUE(dlg.isVisible()) << i;
    EXPECT_EQ(0, WmvProfileAcceptable(s));
  }
  list->setCurrentIndex(3);
  dlg.Button(1)->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(3, s.profileIndex);
  EXPECT_EQ(320, s.width);
  EXPECT_EQ(240, s.height);
  EXPECT_DOUBLE_EQ(29.97, s.frameRate);
  EXPECT_EQ(44100, s.sampleRate);
  EXPECT_EQ(1, s.stereo);
}

// Through the facade as the window configures a join: the target renders at the profile's size
// and exact rate, and its sound at the profile's.
TEST_F(WmvProfileDialog, TheTargetTakesTheConfirmedProfile) {
  if (!cwtest::HaveFixture("mpeg_vcd_pal.mpg")) GTEST_SKIP() << "media fixtures missing";
  InstallEngineDialogs();
  EngineHandle jl = EngineCreateJoblist("Editor", nullptr, nullptr, "");
  EngineHandle t = EngineCreateTarget(jl, 3);
  EngineHandle file = EngineOpenFile(cwtest::Fixture("mpeg_vcd_pal.mpg").c_str(), jl);
  ASSERT_NE(EngineAppendClip(t, file, 0, 2), nullptr);
  OnModal([](QWidget* w) {
    auto* d = qobject_cast<KvWmvProfileDlg*>(w);
    ASSERT_NE(d, nullptr);
    d->Combo(1124)->setCurrentIndex(1);
    d->Button(1)->click();
  });
  ASSERT_EQ(1, EngineConfigureTarget(nullptr, t, "TYPE=WMV;"));
  auto* edit = dynamic_cast<KvDShowEditTarget*>(static_cast<KvObject*>(t));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(5, edit->GetType());
  EXPECT_EQ(320, edit->GetVideoFormat()->biWidth);
  EXPECT_EQ(240, edit->GetVideoFormat()->biHeight);
  EXPECT_DOUBLE_EQ(29.97, edit->GetFrameRate());
  EXPECT_EQ(44100u, edit->GetAudioFormat()->nSamplesPerSec);
  EXPECT_EQ(2, edit->GetAudioFormat()->nChannels);
  EngineDeleteJoblist(jl);
}
