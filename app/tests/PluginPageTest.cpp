// The shipped plug-ins' properties set through their pages and through IDispatch survive a
// store and a load into a new clip; the stored state's frame and its faults; the page host's
// sharing between clips; FeedBack with a pointer-sized callback; the services the program lends
// (skin service refused off the UI thread, frame waits that serve no window messages); page
// hosts freed before the library unloads.
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QWidget>
#include <thread>

#include "app/CIVStream.h"
#include "app/COleSkin.h"
#include "app/tests/PluginKit.h"
#include "platform/com/ComStream.h"
#include "tests/harness/TestEnv.h"

namespace plugtest {
namespace {

struct Setting {
  const char16_t* name;
  VARIANT value;  // what is set (through the page or by name)
};

struct ClassCase {
  const char* label;
  const CLSID* clsid;
  std::vector<Setting> settings;
};

std::vector<ClassCase> Cases() {
  return {
      {"colour", &CLSID_CwfxColourEffect,
       {{u"Brightness", com::VariantOfInt(-37)}, {u"Invert", com::VariantOfBool(true)}, {u"Mix", com::VariantOfDouble(0.35)}}},
      {"title", &CLSID_CwfxTitle,
       {{u"Text", com::VariantOfText(u"Chapter two")}, {u"Size", com::VariantOfInt(41)},
        {u"Colour", com::VariantOfInt(0x12AB34)}, {u"Shadow", com::VariantOfBool(false)}}},
      {"volume", &CLSID_CwfxVolume,
       {{u"Gain", com::VariantOfDouble(1.75)}, {u"Mute", com::VariantOfBool(true)}, {u"Channels", com::VariantOfInt(2)}}},
      {"dissolve", &CLSID_CwfxDissolve, {{u"Style", com::VariantOfInt(1)}, {u"Reverse", com::VariantOfBool(true)}}},
      {"crossfade", &CLSID_CwfxCrossfade, {{u"Curve", com::VariantOfInt(1)}}},
  };
}

bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_I4: return a.lVal == b.lVal;
    case VT_R8: return std::fabs(a.dblVal - b.dblVal) < 1e-9;
    case VT_BOOL: return (a.boolVal != 0) == (b.boolVal != 0);
    case VT_BSTR: return com::Utf8FromBstr(a.bstrVal) == com::Utf8FromBstr(b.bstrVal);
    default: return false;
  }
}

// Sets a value into the page's field of that property.
void SetField(QWidget* page, const Setting& s) {
  QWidget* w = page->findChild<QWidget*>(QString::fromStdU16String(s.name));
  ASSERT_NE(nullptr, w) << QString::fromStdU16String(s.name).toStdString();
  if (auto* i = qobject_cast<QSpinBox*>(w)) i->setValue(s.value.lVal);
  else if (auto* r = qobject_cast<QDoubleSpinBox*>(w)) r->setValue(s.value.dblVal);
  else if (auto* c = qobject_cast<QCheckBox*>(w)) c->setChecked(s.value.boolVal != 0);
  else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(QString::fromStdString(com::Utf8FromBstr(s.value.bstrVal)));
    emit e->textEdited(e->text());
  }
}

std::vector<uint8_t> Stored(const CFilterClip& c) {
  std::vector<uint8_t> a;
  c.Store(&a);
  return a;
}

void ExpectSettings(CFilterClip* clip, const ClassCase& k) {
  for (const Setting& s : k.settings) {
    VARIANT got;
    ASSERT_EQ(S_OK, com::DispatchGet(clip->Dispatch(), s.name, &got));
    EXPECT_TRUE(SameValue(s.value, got)) << QString::fromStdU16String(s.name).toStdString();
    VariantClear(&got);
  }
}

using PluginPages = PluginTest;

TEST_F(PluginPages, SettingsByNameAndThroughThePageSurviveStoreAndLoad) {
  QWidget window;
  window.resize(400, 300);
  std::vector<ClassCase> cases = Cases();
  for (const ClassCase& k : cases) {
    SCOPED_TRACE(k.label);
    // By name.
    {
      CFilterClip a;
      ASSERT_TRUE(a.Create(*k.clsid));
      for (const Setting& s : k.settings) EXPECT_EQ(S_OK, com::DispatchPut(a.Dispatch(), s.name, s.value));
      const std::vector<uint8_t> state = Stored(a);
      CFilterClip b;
      ASSERT_TRUE(b.Create(*k.clsid));
      size_t used = 0;
      ASSERT_EQ(CFilterClip::LoadResult::Ok, b.Load(state.data(), state.size(), &used));
      EXPECT_EQ(state.size(), used);
      ExpectSettings(&b, k);
      // A clone carries exactly the bytes the original stored.
      std::unique_ptr<CFilterClip> c(a.Clone());
      ASSERT_NE(nullptr, c);
      EXPECT_EQ(state, Stored(*c));
    }
    // Through the page: its fields, then the host applies the dirty page.
    {
      CFilterClip a;
      ASSERT_TRUE(a.Create(*k.clsid));
      CFilterPageHost* host = a.ActivatePage();
      ASSERT_NE(nullptr, host);
      host->Activate(TRUE, &window, RECT{10, 10, 300, 200});
      host->Show(TRUE);
      a.ActivatePage();
      QWidget* page = nullptr;
      for (QWidget* w : window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->isVisibleTo(&window)) page = w;
      ASSERT_NE(nullptr, page);
      for (const Setting& s : k.settings) SetField(page, s);
      EXPECT_EQ(&a, host->ApplyChanges());
      const std::vector<uint8_t> state = Stored(a);
      CFilterClip b;
      ASSERT_TRUE(b.Create(*k.clsid));
      ASSERT_EQ(CFilterClip::LoadResult::Ok, b.Load(state.data(), state.size()));
      ExpectSettings(&b, k);
      host->Show(FALSE);
    }
  }
  for (ClassCase& k : cases)
    for (Setting& s : k.settings) VariantClear(&s.value);
}

TEST_F(PluginPages, TheStoredFrameRefusesBadMagicAndCountsPastTheEnd) {
  CFilterClip a;
  ASSERT_TRUE(a.Create(CLSID_CwfxColourEffect));
  std::vector<uint8_t> state = Stored(a);
  ASSERT_GT(state.size(), 8u);
  EXPECT_EQ(0x55, state[0]);
  EXPECT_EQ(0x01, state[1]);
  EXPECT_EQ(0x44, state[2]);
  EXPECT_EQ(0x00, state[3]);
  std::vector<uint8_t> bad = state;
  bad[0] = 0x56;  // 0x00440156
  EXPECT_EQ(CFilterClip::LoadResult::BadMagic, a.Load(bad.data(), bad.size()));
  // A count larger than what follows is refused before anything is allocated for it.
  std::vector<uint8_t> huge = state;
  huge[4] = huge[5] = huge[6] = 0xFF;
  huge[7] = 0x7F;
  EXPECT_EQ(CFilterClip::LoadResult::Truncated, a.Load(huge.data(), huge.size()));
  EXPECT_EQ(CFilterClip::LoadResult::Truncated, a.Load(state.data(), state.size() - 1));
  // A state of zero bytes is the frame alone and loads without the plug-in.
  const uint8_t empty[8] = {0x55, 0x01, 0x44, 0x00, 0, 0, 0, 0};
  size_t used = 0;
  EXPECT_EQ(CFilterClip::LoadResult::Ok, a.Load(empty, sizeof empty, &used));
  EXPECT_EQ(8u, used);
  // The plug-in's own reader refuses garbage and a text longer than its state.
  std::vector<uint8_t> junk = {0x55, 0x01, 0x44, 0x00, 12, 0, 0, 0, 'C', 'W', 'F', 'X', 1, 0, 1, 0, 200, 0, 'a', 0};
  EXPECT_EQ(CFilterClip::LoadResult::Refused, a.Load(junk.data(), junk.size()));
}

TEST_F(PluginPages, TwoClipsShareOnePageAndTheFirstIsAppliedBeforeTheSecondShows) {
  QWidget window;
  CFilterClip a, b;
  ASSERT_TRUE(a.Create(CLSID_CwfxColourEffect));
  ASSERT_TRUE(b.Create(CLSID_CwfxColourEffect));
  EXPECT_EQ(a.PageHostIndex(), b.PageHostIndex());
  ASSERT_EQ(S_OK, com::DispatchPut(b.Dispatch(), u"Brightness", com::VariantOfInt(-200)));
  CFilterPageHost* host = a.ActivatePage();
  host->Activate(TRUE, &window, RECT{0, 0, 300, 200});
  auto* field = window.findChild<QSpinBox*>("Brightness");
  ASSERT_NE(nullptr, field);
  EXPECT_EQ(80, field->value());
  field->setValue(12);
  b.ActivatePage();  // a's dirty page is applied first
  EXPECT_EQ(-200, field->value());
  VARIANT v;
  ASSERT_EQ(S_OK, com::DispatchGet(a.Dispatch(), u"Brightness", &v));
  EXPECT_EQ(12, v.lVal);
  // An unchanged page is not applied when the clip changes.
  ASSERT_EQ(S_OK, com::DispatchPut(b.Dispatch(), u"Brightness", com::VariantOfInt(5)));
  a.ActivatePage();
  ASSERT_EQ(S_OK, com::DispatchGet(b.Dispatch(), u"Brightness", &v));
  EXPECT_EQ(5, v.lVal);
  // Unknown names change nothing.
  EXPECT_FALSE(a.SetPreviewProperty(u"NoSuchThing", 3));
}

struct FeedbackSeen {
  int slot = -1;
  double length = 0;
};
FeedbackSeen g_feedback;
int OnFeedback(int slot, double length) {
  g_feedback.slot = slot;
  g_feedback.length = length;
  return 1;
}

TEST_F(PluginPages, FeedBackCarriesAPointerSizedCallbackToTheTransitionsPage) {
  QWidget window;
  for (const CLSID* id : {&CLSID_CwfxDissolve, &CLSID_CwfxCrossfade}) {
    CFilterClip t;
    ASSERT_TRUE(t.Create(*id));
    // The callback's address does not fit 32 bits in a position-independent program.
    ASSERT_TRUE(t.SetFeedBack(&OnFeedback, 3, 1.0, 2.5));
    CFilterPageHost* host = t.ActivatePage();
    host->Activate(TRUE, &window, RECT{0, 0, 300, 200});
    t.ActivatePage();
    QDoubleSpinBox* length = nullptr;
    for (auto* f : window.findChildren<QDoubleSpinBox*>("Length"))
      if (f->isVisibleTo(&window)) length = f;
    ASSERT_NE(nullptr, length);
    EXPECT_DOUBLE_EQ(1.0, length->value());
    EXPECT_DOUBLE_EQ(2.5, length->maximum());
    g_feedback = {};
    length->setValue(1.6);
    host->ApplyChanges();
    EXPECT_EQ(3, g_feedback.slot);
    EXPECT_DOUBLE_EQ(1.6, g_feedback.length);
    host->Activate(FALSE, &window, RECT{});
  }
  // Effects have no FeedBack.
  CFilterClip e;
  ASSERT_TRUE(e.Create(CLSID_CwfxColourEffect));
  EXPECT_FALSE(e.SetFeedBack(&OnFeedback, 0, 1, 1));
}

TEST_F(PluginPages, TheSkinServiceIsRefusedOffTheInterfaceThread) {
  auto* skin = new COleSkin(nullptr);
  int index = -1;
  EXPECT_EQ(S_OK, skin->GetSkinIndex(&index));
  HRESULT off = S_OK, draw = S_OK;
  std::thread t([&] {
    int i = 0;
    off = skin->GetSkinIndex(&i);
    RECT r{0, 0, 1, 1};
    draw = skin->DrawElement(u"Main", nullptr, &r);
  });
  t.join();
  EXPECT_EQ(RPC_E_WRONG_THREAD, off);
  EXPECT_EQ(RPC_E_WRONG_THREAD, draw);
  // The plug-in takes the service as "SkinObj"; it holds the only reference then.
  CFilterClip c;
  ASSERT_TRUE(c.Create(CLSID_CwfxTitle));
  EXPECT_TRUE(c.SetDispatchProperty(u"SkinObj", skin));
  skin->Release();
  HBITMAP bmp = nullptr;
  EXPECT_EQ(S_OK, skin->SelectElement(u"NoSuchWindow", FALSE));
  EXPECT_EQ(S_FALSE, skin->GetElementBitmap(u"x", &bmp));
}

TEST_F(PluginPages, AFrameWaitServesNoWindowMessages) {
  if (!cwtest::HaveFixture("enc_a.mpg")) GTEST_SKIP();
  EngineHandle joblist = EngineCreateJoblist("Editor", nullptr, nullptr, cwtest::MakeTempDir("vs").c_str());
  EngineHandle file = EngineOpenFile(cwtest::Fixture("enc_a.mpg").c_str(), joblist);
  ASSERT_NE(nullptr, file);
  auto* s = new CIVStream;
  s->Init(file, 0.4, 1.2);
  double duration = 0;
  ASSERT_EQ(S_OK, s->Open(nullptr, nullptr, &duration));
  EXPECT_NEAR(0.8, duration, 1e-9);
  bool served = false;
  QObject target;
  QMetaObject::invokeMethod(&target, [&] { served = true; }, Qt::QueuedConnection);
  const BITMAPINFOHEADER* f = nullptr;
  const void* bits = nullptr;
  EXPECT_EQ(S_OK, s->GetFrame(&f, &bits, 20000));
  EXPECT_FALSE(served);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(160, f->biWidth);
  QCoreApplication::processEvents();
  EXPECT_TRUE(served);
  EXPECT_EQ(S_OK, s->Close());
  EXPECT_EQ(E_FAIL, s->Seek(0));
  s->Release();
  EngineDeleteJoblist(joblist);
}

TEST_F(PluginPages, PageHostsGoBeforeTheLibraryUnloads) {
  {
    QWidget window;
    CFilterClip a;
    ASSERT_TRUE(a.Create(CLSID_CwfxVolume));
    a.ActivatePage()->Activate(TRUE, &window, RECT{0, 0, 100, 100});
  }
  // The host still holds its page: the library stays.
  CoFreeUnusedLibraries();
  EXPECT_EQ(1, com::LoadedServerCount());
  CFilterPageHost::DeleteAll();
  CoFreeUnusedLibraries();
  EXPECT_EQ(0, com::LoadedServerCount());
}

}  // namespace
}  // namespace plugtest
