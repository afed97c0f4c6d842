// The edit target's settings: property strings, the option dialogs' answers, the MPEG settings
// dialog's handlers step by step with the format the target takes after each, the timeline
// (tracks, linked sound, refusals) and the ways of its run that this build cannot take.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestDoubles.h"
#include "engine/Engine.h"
#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvEditDialogs.h"
#include "engine/KvJoblist.h"
#include "engine/KvMpegFile.h"
#include "engine/KvTargetInst.h"
#include "tests/harness/TestEnv.h"

namespace {

// Gathers the error texts the engine reports through the message procedure handed to
// EngineCreateJoblist, so a test can ask afterwards what was said.
struct Notes {
  std::vector<std::string> errors;
  static int Proc(void* u, const char*, int code, const char* text, int* answer) {
    // Codes 11 to 19 fold onto 1 to 9, so 13 is recorded as an error just like 3. Codes 10 and 20
    // lie outside the range and stay as they are.
    int c = code > 10 && code < 20 ? code - 10 : code;
    // A null text is stored as an empty string, because building a std::string from a null pointer
    // is undefined.
    if (c == 3) static_cast<Notes*>(u)->errors.push_back(text ? text : "");
    // Code 40 expects a reply through the answer pointer; 1 is written there if the caller
    // supplied one, and nothing is recorded.
    if (code == 40 && answer) *answer = 1;
    return 1;
  }
  // Matches a fragment anywhere in any text gathered since the list was last cleared. A message
  // from an earlier step therefore still counts, and a test that repeats a step has to clear
  // errors first.
  bool Said(const std::string& part) const {
    for (const std::string& e : errors)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }
};

// Option dialogs that answer from a script instead of a window.
class ScriptedDialogs : public KvEditDialogs {
 public:
  // Runs the real OutputKindInit and records the mask and the preselected kind before the script
  // can change the choice. A negative kindAnswer leaves the preselection standing, and kindOk
  // plays the OK or Cancel button.
  int OutputKind(void*, KvOutputKindState& s) override {
    ++kindShown;
    OutputKindInit(s);
    kindMask = s.enableMask;
    kindStart = s.choice;
    if (kindAnswer >= 0) s.choice = kindAnswer;
    return kindOk;
  }
  // Goes through the real handlers in the order of a user session: set up the controls, let the
  // script act on them, then press OK. With mpegOk at 0 the dialog counts as cancelled and
  // MpegSettingsAccept is not called at all. Otherwise the result is 1 only if the accept check
  // passes.
  int MpegSettings(void*, KvMpegSettingsState& s) override {
    ++mpegShown;
    MpegSettingsInit(s);
    if (mpegScript) mpegScript(s);
    // The copy is taken before the accept check, so tests can look at the controls as the script
    // left them even when OK is refused.
    seen = s;
    return mpegOk && MpegSettingsAccept(s) == kMpegAcceptOk;
  }
  // No init handler runs here, so the script sees the state just as the engine passed it in. The
  // candidate count is noted before the script runs and could alter the list.
  int DvSettings(void*, KvDvSettingsState& s) override {
    ++dvShown;
    dvCandidates = s.candidates.size();
    if (dvScript) dvScript(s);
    return dvOk;
  }
  // The Shown counters tell whether a dialog was opened at all. Start values of -1 mark a kind not
  // yet seen and an answer not yet scripted.
  int kindShown = 0, kindMask = 0, kindStart = -1, kindAnswer = -1, kindOk = 1;
  int mpegShown = 0, mpegOk = 1;
  int dvShown = 0, dvOk = 1;
  size_t dvCandidates = 0;
  // An empty script means the dialog is confirmed without touching a control.
  std::function<void(KvMpegSettingsState&)> mpegScript;
  std::function<void(KvDvSettingsState&)> dvScript;
  KvMpegSettingsState seen;
};

// A file with sound but no pictures, for the timeline's refusal test.
class AudioOnlyFile : public FixedFile {
 public:
  AudioOnlyFile(KvJoblist* j) : FixedFile(j, "/music/sound.mp2", 10) {}
  // The base probe has to run first: clearing hasVideo_ before it could be undone by whatever the
  // base fills in.
  int Probe() override {
    FixedFile::Probe();
    hasVideo_ = 0;
    return 1;
  }
};

// Stands in for a run in progress that is asked before the clip list changes and can say no. The
// argument of ClipChanging serves as a bit number in refuse: with refuse at 2, a question with s
// at 1 is turned down and one with s at 0 goes on to the base class.
class Refuser : public KvTargetInst {
 public:
  explicit Refuser(KvTarget* t) : KvTargetInst(t, nullptr) {}
  int ClipChanging(int s) override {
    // Recorded before the decision, so refused questions appear in the list too.
    asked.push_back(s);
    if (refuse & (1 << s)) return 0;
    return KvTargetInst::ClipChanging(s);
  }
  int refuse = 0;  // bit 1 video, bit 2 audio
  std::vector<int> asked;
};

// Each test gets a started engine, scripted dialogs and a job list whose messages go to notes. The
// job list is deleted before the dialogs are unhooked and the engine stops, and notes and dialogs
// outlive all three steps because they are members of the fixture.
class EditTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineInit();
    SetEditDialogs(&dialogs);
    jl = static_cast<KvJoblist*>(EngineCreateJoblist("Editor", Notes::Proc, &notes, ""));
  }
  void TearDown() override {
    EngineDeleteJoblist(jl);
    SetEditDialogs(nullptr);
    EngineExit();
  }
  // Kind 3 is the edit target. The dynamic_cast yields nullptr if the factory returns nothing or
  // another class, so a wrong registration shows up as a null target.
  KvDShowEditTarget* NewTarget() {
    EngineHandle t = EngineCreateTarget(jl, 3);
    return dynamic_cast<KvDShowEditTarget*>(t);
  }
  // A target holding clips of these fixtures (whole files).
  KvDShowEditTarget* TargetOf(const std::vector<std::string>& fixtures) {
    KvDShowEditTarget* t = NewTarget();
    for (const std::string& f : fixtures) {
      EngineHandle file = EngineOpenFile(cwtest::Fixture(f).c_str(), jl);
      // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
      // used in a function that returns a pointer.
      EXPECT_NE(file, nullptr) << f;
      EXPECT_NE(EngineAppendClip(t, file, 0, 2.0), nullptr) << f;
    }
    return t;
  }
  Notes notes;
  ScriptedDialogs dialogs;
  KvJoblist* jl = nullptr;
};

// The tests on real media skip themselves unless all three clips are present, whichever of them
// they use.
bool HaveMpegFixtures() {
  return cwtest::HaveFixture("mpeg_dvd_mp2.mpg") && cwtest::HaveFixture("mpeg_ps2_open.mpg") &&
         cwtest::HaveFixture("mpeg_vcd_pal.mpg");
}

// Describes a program stream with picture and sound. As the tables below show, kinds 0 to 4 are
// MPEG-1, VCD, MPEG-2, SVCD and DVD, and rate codes 3 and 4 mean 25 and 29.97 fps. The defaults
// give Layer II sound at 44100 Hz and 224 kbit/s. The layer value runs backwards: 3 is Layer I, 2
// is Layer II, 1 is Layer III, and 4 is used for AC-3.
MpegStreamInfo Info(int kind, int rateCode, int freq = 0, int layer = 2, int brIndex = 11) {
  // The empty braces zero every field that is not set below, so the comparisons do not depend on
  // leftover memory.
  MpegStreamInfo i{};
  i.programStream = 1;
  i.kind = kind;
  i.hasVideo = 1;
  i.hasAudio = 1;
  i.frameRateCode = rateCode;
  i.audioLayer = layer;
  i.audioBitRateIndex = brIndex;
  i.audioFrequencyIndex = freq;
  return i;
}

// Joins a stream description with the size and bit rate that the settings dialog reads from a
// source clip.
KvMpegCandidate Candidate(MpegStreamInfo info, int w, int h, int bitrate) {
  KvMpegCandidate c;
  c.info = info;
  c.width = w;
  c.height = h;
  c.bitrate = bitrate;
  return c;
}

}  // namespace

// Each string runs on a target of its own, then several run in turn on one target. The rows show
// the defaults (NTSC, smart rendering, 224 kbit/s), that keys and values ignore case, and that the
// VCD preset keeps its own size and sample rate: width=720 and samplerate=48000 still give 352 and
// 44100. BITRATE does override the VCD rate.
TEST_F(EditTarget, PropertyStringsGiveTheSettings) {
  struct Case {
    const char* props;
    int result, type, kind, width, height;
    double fps;
    // An index of 0 also stands for a value without a code: 29.98 fps gives rateCode 0 and 200
    // kbit/s gives brIndex 0. Both one and six channels give audioMode 3. In render, 1 is smart,
    // 10 is merge, and 0 is what both FULL and COPY give.
    int rateCode, bitrate, profile, level, sampleRate, freqIndex, audioMode, brIndex, render;
  } cases[] = {
      {"TYPE=MPEG;SUBTYPE=SVCD;NTSC=NO;", 1, 1, 3, 480, 576, 25, 3, 2500000, 4, 8, 44100, 0, 0, 11, 1},
      {"TYPE=MPEG;SUBTYPE=VCD;BITRATE=2000000;", 1, 1, 1, 352, 240, 29.97, 4, 2000000, 0, 0, 44100, 0, 0, 11, 1},
      {"type=mpeg;subtype=vcd;ntsc=false;width=720;samplerate=48000;", 1, 1, 1, 352, 288, 25, 3, 1150000, 0, 0, 44100,
       0, 0, 11, 1},
      {"TYPE=MPEG;SUBTYPE=DVD;NTSC=1;RENDER=MERGE;", 1, 1, 4, 720, 480, 29.97, 4, 6000000, 4, 8, 48000, 1, 0, 11, 10},
      {"TYPE=MPEG;SUBTYPE=MPEG2;WIDTH=640;HEIGHT=480;FRAMERATE=29.98;RENDER=FULL;CHANNEL=1;AUDIOBITRATE=200;", 1, 1,
       2, 640, 480, 29.98, 0, 1150000, 4, 8, 44100, 0, 3, 0, 0},
      {"TYPE=MPEG;SUBTYPE=MPEG1;WIDTH=352;HEIGHT=288;FRAMERATE=50;CHANNEL=6;AUDIOBITRATE=128;SAMPLERATE=32000;"
       "RENDER=COPY;",
       1, 1, 0, 352, 288, 50, 6, 1150000, 0, 0, 32000, 2, 3, 8, 0},
      {"TYPE=MPEG;SUBTYPE=MPEG1;", 0, 1, 0, 352, 240, 29.97, 4, 1150000, 0, 0, 44100, 0, 0, 11, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    // A fresh target per row keeps settings of the previous string from hiding a missing default.
    KvDShowEditTarget* t = NewTarget();
    ASSERT_NE(t, nullptr);
    // MPEG1 without a size, as in the last row, returns 0. The stream settings are stored all the
    // same, which is why the checks below run for that row too.
    EXPECT_EQ(EngineSetTargetProperties(t, c.props), c.result);
    const MpegStreamInfo& m = t->MpegSettings();
    EXPECT_EQ(t->GetType(), c.type);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.hasVideo, 1);
    EXPECT_EQ(m.hasAudio, 1);
    EXPECT_EQ(m.frameRateCode, c.rateCode);
    EXPECT_EQ(m.profile, c.profile);
    EXPECT_EQ(m.level, c.level);
    EXPECT_EQ(m.audioLayer, 2);
    EXPECT_EQ(m.audioFrequencyIndex, c.freqIndex);
    EXPECT_EQ(m.audioMode, c.audioMode);
    EXPECT_EQ(m.audioBitRateIndex, c.brIndex);
    EXPECT_EQ(t->GetRenderMode(), c.render);
    // On a result of 0 the size, rate and sample rate in the row are not compared, as no complete
    // format was given.
    if (c.result) {
      EXPECT_EQ(t->GetVideoFormat()->biWidth, c.width);
      EXPECT_EQ(t->GetVideoFormat()->biHeight, c.height);
      EXPECT_DOUBLE_EQ(t->GetFrameRate(), c.fps);
      EXPECT_EQ(t->GetBitrate(), c.bitrate);
      EXPECT_EQ(static_cast<int>(t->GetAudioFormat()->nSamplesPerSec), c.sampleRate);
    }
  }

  // What the target says of itself afterwards.
  KvDShowEditTarget* t = NewTarget();
  // From here one target takes string after string, so values left over from an earlier string
  // would show up in the later checks.
  ASSERT_EQ(EngineSetTargetProperties(t, "TYPE=MPEG;SUBTYPE=SVCD;NTSC=NO;VBR=YES;ASPECTRATIO=2;"), 1);
  EXPECT_EQ(t->GetFormatString(),
            "type=mpeg;subtype=svcd;ntsc=false;aspectratio=2;profile=4;level=8;vbr=1;audiobitrate=224;"
            "width=480;height=576;color=24;framerate=25.000000;bitrate=2500000;samplerate=44100;channel=2;"
            "render=smart;");

  // DV-AVI, AVI and Windows Media.
  ASSERT_EQ(EngineSetTargetProperties(t, "TYPE=DVAVI;SUBTYPE=TYPE2;NTSC=FALSE;SAMPLERATE=32000;"), 1);
  EXPECT_EQ(t->GetType(), 3);
  EXPECT_EQ(t->GetVideoFormat()->biWidth, 720);
  EXPECT_EQ(t->GetVideoFormat()->biHeight, 576);
  EXPECT_DOUBLE_EQ(t->GetFrameRate(), 25);
  EXPECT_EQ(t->GetDvType1(), 0);
  EXPECT_EQ(t->GetDvNtsc(), 0);
  EXPECT_EQ(t->GetDvAudioRate(), 32000);
  EXPECT_EQ(t->GetRenderMode(), 0);
  // The string for DV carries no type, subtype or MPEG keys. The bit rate is back at 1150000
  // although the SVCD string before had set 2500000.
  EXPECT_EQ(t->GetFormatString(),
            "width=720;height=576;color=24;framerate=25.000000;bitrate=1150000;samplerate=32000;channel=2;"
            "render=full;");
  // A bare DVAVI falls back to type 1, NTSC and 48000 Hz, although the string before chose type 2,
  // PAL and 32000 Hz.
  ASSERT_EQ(EngineSetTargetProperties(t, "TYPE=DVAVI;"), 1);
  EXPECT_EQ(t->GetDvType1(), 1);
  EXPECT_EQ(t->GetDvNtsc(), 1);
  EXPECT_EQ(t->GetVideoFormat()->biHeight, 480);
  EXPECT_EQ(t->GetDvAudioRate(), 48000);
  // The call returns 0, yet the type and the video compressor are stored. The compressor name
  // keeps its colon and backslash unchanged, and the audio compressor that was not named stays
  // empty.
  EXPECT_EQ(EngineSetTargetProperties(t, "TYPE=AVI;AVI_VIDEO=CLSID:X\\XVID;"), 0);
  EXPECT_EQ(t->GetType(), 2);
  EXPECT_EQ(t->AviVideoCompressor(), "CLSID:X\\XVID");
  EXPECT_EQ(t->AviAudioCompressor(), "");
  EXPECT_EQ(EngineSetTargetProperties(t, "TYPE=ASF;WIDTH=320;HEIGHT=240;FRAMERATE=15;SAMPLERATE=22050;"), 1);
  EXPECT_EQ(t->GetType(), 5);
  // OGG lands on the same type number as ASF.
  EXPECT_EQ(EngineSetTargetProperties(t, "TYPE=OGG;WIDTH=320;HEIGHT=240;FRAMERATE=15;SAMPLERATE=22050;"), 1);
  EXPECT_EQ(t->GetType(), 5);
}

// The masks combine bits: 1, 2, 4, 8 and 16 allow MPEG1, VCD, SVCD, DVD and MPEG2, and for the
// standards 1 is NTSC and 2 is PAL. MPEG1 and MPEG2 are single entries without a standard, so they
// stay in the list when only NTSC is allowed.
TEST_F(EditTarget, PresetListsAndCandidateFiltering) {
  struct ListCase {
    int subtypes, standards;
    std::vector<std::string> entries;
  } lists[] = {
      {31, 3,
       {"MPEG1", "VCD (NTSC)", "VCD (PAL)", "SVCD (NTSC)", "SVCD (PAL)", "DVD (NTSC)", "DVD (PAL)", "MPEG2"}},
      {2 | 4 | 8, 1, {"VCD (NTSC)", "SVCD (NTSC)", "DVD (NTSC)"}},
      {8, 2, {"DVD (PAL)"}},
      {1 | 16, 1, {"MPEG1", "MPEG2"}},
  };
  for (const ListCase& c : lists) {
    KvMpegSettingsState s;
    s.subtypeMask = c.subtypes;
    s.standardMask = c.standards;
    MpegSettingsInit(s);
    EXPECT_EQ(s.presets.items, c.entries);
  }

  // Which source clips may serve as a model under the same masks. The generic bits take in their
  // family and then ignore the standard: an SVCD in NTSC passes with mask 16 although only PAL is
  // allowed. It does not work the other way round, as a plain MPEG-2 stream is refused under the
  // DVD bit.
  struct FilterCase {
    const char* what;
    MpegStreamInfo info;
    int subtypes, standards;
    bool kept;
  } filters[] = {
      {"DVD PAL, mask DVD, PAL allowed", Info(4, 3), 8, 2, true},
      {"DVD PAL, mask DVD, NTSC only", Info(4, 3), 8, 1, false},
      {"MPEG-2, mask DVD", Info(2, 3), 8, 3, false},
      {"MPEG-2, mask MPEG2", Info(2, 3), 16, 3, true},
      {"SVCD NTSC, mask MPEG2 allows the family", Info(3, 4), 16, 2, true},
      {"SVCD NTSC, mask SVCD, NTSC allowed", Info(3, 4), 4, 1, true},
      {"VCD, mask MPEG1", Info(1, 3), 1, 1, true},
      {"VCD NTSC, mask VCD, PAL only", Info(1, 4), 2, 2, false},
      {"MPEG-1, mask VCD", Info(0, 3), 2, 3, false},
      {"MPEG-1, mask MPEG1", Info(0, 3), 1, 3, true},
  };
  for (const FilterCase& f : filters) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(MpegCandidateAllowed(f.info, f.subtypes, f.standards), f.kept);
  }
  MpegStreamInfo elementary = Info(2, 3);
  // Every subtype and standard is allowed in the check below, so the refusal can only come from
  // the stream not being a program stream.
  elementary.programStream = 0;
  EXPECT_FALSE(MpegCandidateAllowed(elementary, 31, 3));

  // Suggested bit rates.
  EXPECT_EQ(MpegSuggestedBitRate(640, 480), 4830000);
  EXPECT_EQ(MpegSuggestedBitRate(160, 128), 270000);
  EXPECT_EQ(MpegSuggestedBitRate(800, 600), 8330000);
  // This size and the next two belong to the VCD, SVCD and DVD presets, and the suggestion equals
  // the rate of the preset.
  EXPECT_EQ(MpegSuggestedBitRate(352, 288), 1150000);
  EXPECT_EQ(MpegSuggestedBitRate(480, 576), 2500000);
  EXPECT_EQ(MpegSuggestedBitRate(720, 480), 6000000);
  EXPECT_TRUE(MpegFrameSizeValid(160, 120));
  // Fails on its width, since 576 lines are a normal height here; the next one fails on its
  // height, since 352 is a normal width.
  EXPECT_FALSE(MpegFrameSizeValid(1209, 576));
  EXPECT_FALSE(MpegFrameSizeValid(352, 119));
}

// Drives the handlers directly on a state of its own, without target or window. With no candidate
// clip there is nothing to copy from, so smart and merge are off and only full rendering is left.
TEST_F(EditTarget, SettingsDialogStepsWithoutCandidates) {
  KvMpegSettingsState s;
  MpegSettingsInit(s);
  EXPECT_FALSE(s.smartEnabled);
  EXPECT_FALSE(s.mergeEnabled);
  EXPECT_EQ(s.renderChoice, kMpegRenderFull);
  EXPECT_EQ(s.presets.Selected(), "MPEG1");
  EXPECT_EQ(s.sizes.items, (std::vector<std::string>{"160x128", "320x240", "352x240", "352x288"}));
  EXPECT_EQ(s.sizes.Selected(), "352x240");
  EXPECT_EQ(s.bitRateText, "1150000");
  EXPECT_EQ(s.frameRates.Selected(), "29.97");
  EXPECT_EQ(s.audioRates.Selected(), "224");

  // A wide first clip starts on the last preset; a size of one's own.
  KvMpegSettingsState wide;
  // Size and rate must be in the state before MpegSettingsInit, which picks the preset and the
  // list entries from them.
  wide.width = 640;
  wide.height = 480;
  wide.frameRateText = "25";
  MpegSettingsInit(wide);
  EXPECT_EQ(wide.presets.Selected(), "MPEG2");
  EXPECT_EQ(wide.sizes.Selected(), "640x480");
  EXPECT_EQ(wide.frameRates.Selected(), "25");
  EXPECT_EQ(wide.sampleRates.sel, 1);
  EXPECT_EQ(wide.bitRateText, "4830000");
  // Both sides are rounded up to a multiple of 16: 350 becomes 22 * 16 = 352 and 250 becomes 16 *
  // 16 = 256.
  MpegSettingsCustomSize(wide, 350, 250);
  EXPECT_EQ(wide.sizes.Selected(), "352x256");
  // Choosing a size also rewrites the bit rate with the suggestion for it, here from 4830000 to
  // 6000000. A rate typed by hand therefore has to be entered after the size.
  MpegSettingsSelectSize(wide, wide.sizes.Find("720x576"));
  EXPECT_EQ(wide.bitRateText, "6000000");

  // A fixed preset locks its values.
  MpegSettingsSelectPreset(wide, wide.presets.Find("SVCD (PAL)"));
  // The longer size list of the free preset is replaced by the single permitted size, not merely
  // disabled.
  EXPECT_EQ(wide.sizes.items, std::vector<std::string>{"480x576"});
  EXPECT_FALSE(wide.sizes.enabled);
  EXPECT_FALSE(wide.bitRateEnabled);
  EXPECT_EQ(wide.bitRateText, "2500000");
  EXPECT_EQ(wide.frameRates.Selected(), "25");

  // OK is refused while the choice is incomplete or the bit rate is not a usable number.
  for (const char* bad : {"", "abc", "12", "1e6", "-1150000", "999999999"}) {
    // Each text gets a fresh state, so the only thing wrong is the bit rate. Plain digits within
    // limits are wanted: 1e6 fails as notation, 12 as too small and 999999999 as too large.
    KvMpegSettingsState k;
    MpegSettingsInit(k);
    k.bitRateText = bad;
    EXPECT_EQ(MpegSettingsAccept(k), kMpegAcceptBadBitRate) << bad;
  }
  KvMpegSettingsState k;
  MpegSettingsInit(k);
  k.sizes.sel = -1;
  EXPECT_EQ(MpegSettingsAccept(k), kMpegAcceptNoSize);
  // The size is still unselected as well, so this answer shows that the preset is checked before
  // the size.
  k.presets.sel = -1;
  EXPECT_EQ(MpegSettingsAccept(k), kMpegAcceptNoPreset);
  KvMpegSettingsState ok;
  MpegSettingsInit(ok);
  // Blanks around the number are tolerated, both by the check and by the conversion.
  ok.bitRateText = " 1500000 ";
  EXPECT_EQ(MpegSettingsAccept(ok), kMpegAcceptOk);
  EXPECT_EQ(MpegSettingsBitRate(ok), 1500000);

  // The advanced dialog: interlace only for MPEG-2 presets.
  KvMpegAdvancedState adv;
  // Begin fills the advanced state from the main one. The preset is still MPEG1, so interlacing is
  // locked.
  ASSERT_TRUE(MpegSettingsAdvancedBegin(ok, &adv));
  EXPECT_FALSE(adv.interlaceEnabled);
  MpegSettingsSelectPreset(ok, ok.presets.Find("DVD (NTSC)"));
  // Begin has to be called again after the change of preset, because adv is a separate state that
  // does not follow ok.
  ASSERT_TRUE(MpegSettingsAdvancedBegin(ok, &adv));
  EXPECT_TRUE(adv.interlaceEnabled);
  EXPECT_FALSE(adv.fieldOrderEnabled);
  EXPECT_EQ(adv.fieldOrder, 0);
  // Field order has a meaning only for interlaced pictures, so its control opens with this switch.
  MpegAdvancedToggleInterlace(adv, 1);
  EXPECT_TRUE(adv.fieldOrderEnabled);
  adv.fieldOrder = 2;
  // The choices reach the main state only here. Field order 2 is stored as topFirst 1.
  MpegSettingsAdvancedEnd(ok, adv);
  EXPECT_EQ(ok.interlace, 1);
  EXPECT_EQ(ok.topFirst, 1);
}

// A source clip's numeric codes have to turn into list entries and back without changing their
// meaning. Each case gives one candidate to a new state and checks the texts that are selected
// after switching to smart.
TEST_F(EditTarget, SourceValuesReachTheControls) {
  // Rates of every code, and sound bit rates that the list does not hold.
  struct Case {
    const char* what;
    // Sound rates outside the list end up on an entry that it does hold: 96 kbit/s shows as 112
    // and 448 shows as 384. Rates that are in the list, such as 128 and 192, stay as they are.
    MpegStreamInfo info;
    const char* frameRate;
    const char* audioRate;
  } cases[] = {
      {"MPEG-2 at 50 fps, Layer II 96 kbit/s", Info(2, 6, 1, 2, 6), "50", "112"},
      {"MPEG-2 at 59.94 fps, Layer III 128 kbit/s", Info(2, 7, 1, 1, 9), "59.94", "128"},
      {"MPEG-2 at 60 fps, Layer I 448 kbit/s", Info(2, 8, 1, 3, 14), "60", "384"},
      {"MPEG-2 at 23.976 fps, AC-3 448 kbit/s", Info(2, 1, 1, 4, 15), "23.976", "384"},
      {"MPEG-1 at 25 fps, Layer II 192 kbit/s", Info(0, 3, 0, 2, 10), "25", "192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KvMpegSettingsState s;
    // The candidate must be in place before the init, since smart mode is offered only when there
    // is one.
    s.candidates = {Candidate(c.info, 640, 480, 4000000)};
    MpegSettingsInit(s);
    MpegSettingsSmart(s);
    EXPECT_EQ(s.frameRates.Selected(), c.frameRate);
    EXPECT_EQ(s.audioRates.Selected(), c.audioRate);
    // The way back from the text to the code must give the source's own rate code, for example 7
    // to "59.94" to 7.
    EXPECT_EQ(MpegSettingsFrameRateCode(s), c.info.frameRateCode);
    EXPECT_EQ(MpegSettingsAccept(s), kMpegAcceptOk);
    // The index is read as Layer II whatever layer the source used. The Layer III case comes in
    // with index 9 for 128 kbit/s and must leave with the Layer II index for the same 128.
    EXPECT_EQ(MpegAudioBitrate(2, MpegSettingsAudioBitRateIndex(s)), std::atoi(c.audioRate));
  }
}

// Takes a finished dialog state into a target without going through EngineConfigureTarget, and
// compares the whole format string.
TEST_F(EditTarget, FullChoicesBecomeTheSettings) {
  struct Case {
    const char* preset;
    const char* size;  // nullptr: the preset's own
    // Interlacing changes how the height is rounded. From 260 lines a progressive picture goes to
    // 17 * 16 = 272, an interlaced one to 9 * 32 = 288. The width 350 becomes 352.
    int interlace;
    const char* expected;
  } cases[] = {
      {"VCD (PAL)", nullptr, 0,
       "type=mpeg;subtype=vcd;ntsc=false;aspectratio=0;profile=0;level=0;vbr=0;audiobitrate=224;width=352;height=288;"
       "color=24;framerate=25.000000;bitrate=1150000;samplerate=44100;channel=2;render=full;"},
      {"MPEG1", "352x260", 1,
       "type=mpeg;subtype=mpeg1;aspectratio=0;profile=0;level=0;vbr=0;audiobitrate=224;width=352;height=288;"
       "color=24;framerate=29.970000;bitrate=1150000;samplerate=44100;channel=2;render=full;"},
      {"MPEG1", "352x260", 0,
       "type=mpeg;subtype=mpeg1;aspectratio=0;profile=0;level=0;vbr=0;audiobitrate=224;width=352;height=272;"
       "color=24;framerate=29.970000;bitrate=1150000;samplerate=44100;channel=2;render=full;"},
      {"MPEG2", "350x240", 0,
       "type=mpeg;subtype=mpeg2;aspectratio=0;profile=4;level=8;vbr=0;audiobitrate=224;width=352;height=240;"
       "color=24;framerate=29.970000;bitrate=1150000;samplerate=48000;channel=2;render=full;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + (c.size ? c.size : ""));
    KvDShowEditTarget* t = NewTarget();
    // Gives the target a merge mode to get rid of; the expected strings all end in render=full.
    // The call returns 0 because MPEG2 needs a size, which does not matter here.
    ASSERT_EQ(EngineSetTargetProperties(t, "TYPE=MPEG;SUBTYPE=MPEG2;RENDER=MERGE;"), 0);
    KvMpegSettingsState s;
    MpegSettingsInit(s);
    MpegSettingsSelectPreset(s, s.presets.Find(c.preset));
    if (c.size) {
      // Puts the raw text into the list without the rounding of MpegSettingsCustomSize, so the
      // rounding seen in the result is done while the target takes the settings.
      s.sizes.SelectOrAdd(c.size);
      // Written directly so that each row with its own size expects the same rate.
      s.bitRateText = "1150000";
    }
    s.interlace = c.interlace;
    ASSERT_EQ(MpegSettingsAccept(s), kMpegAcceptOk);
    // The order matters: Reset clears the old settings, TakeMpegSettings copies the dialog's
    // choices, and DeriveFormat works out the picture and sound formats from them. The string is
    // read only after all three.
    t->Reset();
    t->TakeMpegSettings(s);
    t->DeriveFormat();
    EXPECT_EQ(t->GetFormatString(), c.expected);
    EXPECT_EQ(t->GetInterlace(), c.interlace);
  }
}

// Plays user sessions through EngineConfigureTarget on one target. Each row starts from the clips
// again: the last one ends with 224 kbit/s sound although the row before left 128.
TEST_F(EditTarget, SettingsDialogStepByStepOnRealClips) {
  if (!HaveMpegFixtures()) GTEST_SKIP() << "media fixtures missing";
  // A DVD clip first, then an MPEG-2 clip of another size: two candidates, no merge.
  KvDShowEditTarget* t = TargetOf({"mpeg_dvd_mp2.mpg", "mpeg_ps2_open.mpg"});
  using Step = std::function<void(KvMpegSettingsState&)>;
  struct Case {
    const char* what;
    // Handlers called in this order after the dialog has been set up. An empty list means that OK
    // is pressed at once.
    std::vector<Step> steps;
    std::string expected;
  } cases[] = {
      {"opened: full on the DVD clip's preset", {},
       "type=mpeg;subtype=dvd;ntsc=false;aspectratio=0;profile=4;level=8;vbr=0;audiobitrate=224;width=720;"
       "height=576;color=24;framerate=25.000000;bitrate=6000000;samplerate=48000;channel=2;render=full;"},
      {"smart: the DVD clip's own format, Layer II at its 192 kbit/s",
       {MpegSettingsSmart},
       "type=mpeg;subtype=dvd;ntsc=false;aspectratio=2;profile=4;level=8;vbr=0;audiobitrate=192;width=720;"
       "height=576;color=24;framerate=25.000000;bitrate=9000000;samplerate=48000;channel=2;render=smart;"},
      {"smart, then the second clip",
       {MpegSettingsSmart, [](KvMpegSettingsState& s) { MpegSettingsChooseClip(s, 1); }},
       "type=mpeg;subtype=mpeg2;aspectratio=1;profile=4;level=8;vbr=1;audiobitrate=128;width=352;height=288;"
       "color=24;framerate=25.000000;bitrate=1380000;samplerate=48000;channel=2;render=smart;"},
      {"the second clip, then full: its values, re-encoded",
       {MpegSettingsSmart, [](KvMpegSettingsState& s) { MpegSettingsChooseClip(s, 1); }, MpegSettingsFull},
       "type=mpeg;subtype=mpeg2;aspectratio=0;profile=4;level=8;vbr=0;audiobitrate=128;width=352;height=288;"
       "color=24;framerate=25.000000;bitrate=1380000;samplerate=48000;channel=2;render=full;"},
      {"full, then the SVCD preset",
       {[](KvMpegSettingsState& s) { MpegSettingsSelectPreset(s, s.presets.Find("SVCD (NTSC)")); }},
       "type=mpeg;subtype=svcd;ntsc=true;aspectratio=0;profile=4;level=8;vbr=0;audiobitrate=224;width=480;"
       "height=480;color=24;framerate=29.970000;bitrate=2500000;samplerate=44100;channel=2;render=full;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda refers to the current row, which is valid because the dialog runs inside the
    // EngineConfigureTarget call below.
    dialogs.mpegScript = [&](KvMpegSettingsState& s) {
      for (const Step& step : c.steps) step(s);
    };
    ASSERT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;"), 1);
    EXPECT_EQ(dialogs.seen.candidates.size(), 2u);
    // The clips differ in size, 720x576 against 352x288, so they cannot be joined without
    // encoding, while smart can still take either one as its model.
    EXPECT_FALSE(dialogs.seen.mergeEnabled);
    EXPECT_TRUE(dialogs.seen.smartEnabled);
    EXPECT_EQ(t->GetFormatString(), c.expected);
  }
  // With a single type in the string there is nothing to choose, so the kind dialog is skipped
  // each time.
  EXPECT_EQ(dialogs.kindShown, 0);
}

// Merging depends on three things checked here in turn: clips with the same format, masks that
// permit it, and a timeline without effects.
TEST_F(EditTarget, MergeIsOfferedOnlyForCompatibleClips) {
  if (!HaveMpegFixtures()) GTEST_SKIP() << "media fixtures missing";
  KvDShowEditTarget* t = TargetOf({"mpeg_vcd_pal.mpg", "mpeg_vcd_pal.mpg"});
  dialogs.mpegScript = [](KvMpegSettingsState& s) { MpegSettingsMerge(s); };
  ASSERT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;"), 1);
  EXPECT_EQ(dialogs.seen.allCompatible, 1);
  EXPECT_TRUE(dialogs.seen.mergeEnabled);
  // The same file twice gives a single candidate, so the dialog does not list duplicates.
  EXPECT_EQ(dialogs.seen.candidates.size(), 1u);
  EXPECT_EQ(dialogs.seen.width, 352);
  EXPECT_EQ(dialogs.seen.frameRateText, "25");
  EXPECT_EQ(t->GetRenderMode(), KvDShowEditTarget::kRenderMerge);
  // The first 40 characters stop inside the aspectratio key, so the values after it are left
  // unchecked.
  EXPECT_EQ(t->GetFormatString().substr(0, 40), "type=mpeg;subtype=vcd;ntsc=false;aspectr");

  // The render mask takes merging away; a subtype mask that drops the only candidate too.
  dialogs.mpegScript = nullptr;
  // In the configure string RENDER limits what the dialog offers. Smart alone takes away merging
  // even though the clips would allow it.
  ASSERT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;RENDER=SMART;"), 1);
  EXPECT_FALSE(dialogs.seen.mergeEnabled);
  // Several subtypes are joined with a bar. The VCD clip fits neither, and without a candidate
  // smart goes as well as merge. The presets keep their usual order, SVCD before DVD, and not the
  // order of the string.
  ASSERT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;SUBTYPE=DVD|SVCD;"), 1);
  EXPECT_FALSE(dialogs.seen.mergeEnabled);
  EXPECT_FALSE(dialogs.seen.smartEnabled);
  EXPECT_EQ(dialogs.seen.presets.items, (std::vector<std::string>{"SVCD (NTSC)", "SVCD (PAL)", "DVD (NTSC)",
                                                                  "DVD (PAL)"}));

  // A filter on the main track makes the timeline no simple copy.
  EngineHandle fx = EngineRegisterVideoEffect([](void*, BITMAPINFOHEADER*, void*, double, double, double) { return 1; }, nullptr);
  // The clips are still identical, so the change in the checks below comes from the filter alone:
  // its effect would be lost if the streams were just joined.
  ASSERT_NE(EngineCreateFilter(t->VideoTracks()[0], fx, 0, 1, nullptr), nullptr);
  ASSERT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;"), 1);
  EXPECT_EQ(dialogs.seen.allCompatible, 0);
  EXPECT_FALSE(dialogs.seen.mergeEnabled);
}

// Follows EngineConfigureTarget from the allowed types to the matching dialog. One type goes
// straight to its dialog, several go through the kind dialog first, and a cancelled or absent
// dialog makes the call return 0.
TEST_F(EditTarget, OutputKindAndDvDialogs) {
  FixedFile* file = new FixedFile(jl, "/clips/a.avi", 10);
  jl->AddFile(file);
  KvDShowEditTarget* t = NewTarget();
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;"), 0);  // no clip yet
  ASSERT_NE(EngineAppendClip(t, file, 0, 4), nullptr);

  // An empty TYPE allows no kind at all and fails before any dialog opens. That differs from
  // leaving TYPE out, which allows all four.
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=;"), 0);
  EXPECT_EQ(dialogs.kindShown, 0);

  // The kind dialog opens on the first kind it enables.
  struct KindCase {
    const char* caps;
    // Bits 1, 2, 4 and 8 enable MPEG, AVI, DV-AVI and Windows Media, with WMV and ASF sharing the
    // last one. DVAVI|ASF is therefore 4 + 8, and the dialog starts on DV-AVI.
    int mask, start;
  } kinds[] = {{"TYPE=AVI|WMV;", 2 | 8, kOutputKindAvi},
               {"TYPE=DVAVI|ASF;", 4 | 8, kOutputKindDvAvi},
               {"SUBTYPE=VCD;", 15, kOutputKindMpeg},
               {"TYPE=MPEG|AVI;", 3, kOutputKindMpeg}};
  for (const KindCase& k : kinds) {
    SCOPED_TRACE(k.caps);
    // Cancelling ends the call after the kind dialog, and the mask and start value have been
    // recorded by then.
    dialogs.kindOk = 0;
    EXPECT_EQ(EngineConfigureTarget(nullptr, t, k.caps), 0);
    EXPECT_EQ(dialogs.kindMask, k.mask);
    EXPECT_EQ(dialogs.kindStart, k.start);
  }
  KvOutputKindState none;
  none.enableMask = 0;
  OutputKindInit(none);
  // With every kind disabled the choice still holds a valid value, MPEG.
  EXPECT_EQ(none.choice, kOutputKindMpeg);

  // DV-AVI through the kind dialog, confirmed without changes: 32000 Hz, NTSC, type 1, full size.
  dialogs.kindOk = 1;
  dialogs.kindAnswer = kOutputKindDvAvi;
  ASSERT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=DVAVI|MPEG;"), 1);
  EXPECT_EQ(dialogs.dvShown, 1);
  EXPECT_EQ(dialogs.dvCandidates, 0u);  // a clip that is no DV file is no candidate
  EXPECT_EQ(t->GetType(), 3);
  EXPECT_EQ(t->GetDvAudioRate(), 32000);
  EXPECT_EQ(t->GetDvNtsc(), 1);
  EXPECT_EQ(t->GetDvType1(), 1);
  EXPECT_EQ(t->GetDvSizeKind(), 0);
  EXPECT_EQ(t->GetRenderMode(), 0);
  EXPECT_EQ(t->GetFormatString(),
            "width=720;height=480;color=24;framerate=29.970000;bitrate=1150000;samplerate=48000;channel=2;"
            "render=full;");
  // PAL, type 2, quarter size, 48 kHz.
  dialogs.dvScript = [](KvDvSettingsState& s) {
    // Choice 0 in the lists is NTSC, type 1 and 32000 Hz, the values confirmed above, and 1 is the
    // other entry. The size kind 2 divides each side by four: 720x576 becomes 180x144.
    s.standardChoice = 1;
    s.typeChoice = 1;
    s.sizeKind = 2;
    s.audioChoice = 1;
  };
  ASSERT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=DVAVI;"), 1);
  EXPECT_EQ(t->GetDvNtsc(), 0);
  EXPECT_EQ(t->GetDvType1(), 0);
  EXPECT_EQ(t->GetDvAudioRate(), 48000);
  EXPECT_EQ(t->GetVideoFormat()->biWidth, 180);
  EXPECT_EQ(t->GetVideoFormat()->biHeight, 144);
  dialogs.dvOk = 0;
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=DVAVI;"), 0);

  // AVI and Windows Media have no dialog in this build: a clear failure.
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=WMV;"), 0);
  // The type is already set when the call fails for want of a dialog.
  EXPECT_EQ(t->GetType(), 5);
  EXPECT_TRUE(notes.Said("Windows Media profile dialog is not available"));
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=AVI;"), 0);
  EXPECT_TRUE(notes.Said("AVI output settings dialog is not available"));

  // Without dialogs at all.
  SetEditDialogs(nullptr);
  EXPECT_EQ(EngineConfigureTarget(nullptr, t, "TYPE=MPEG;"), 0);
  EXPECT_TRUE(notes.Said("output settings dialog is not available"));
}

// Covers how a clip with sound is split over two tracks, how the length is measured, and which
// clips and tracks are turned away.
TEST_F(EditTarget, ClipsGoOnTracksWithTheirSoundLinked) {
  FixedFile* file = new FixedFile(jl, "/clips/a.mpg", 20);
  jl->AddFile(file);
  KvDShowEditTarget* t = NewTarget();
  EXPECT_EQ(EngineGetTargetType(t), -1);
  EXPECT_EQ(EngineGetTargetDuration(t), 0);
  // The arguments are in point, out point and start on the timeline. This clip covers 0 to 4
  // seconds; the next plays 10 seconds from 4 on, so the timeline ends at 14.
  EngineHandle a = EngineAddClip(t, file, 2, 6, 0);
  EngineHandle b = EngineAddClip(t, file, 10, 20, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The first clip made both tracks and the second went onto the same ones.
  ASSERT_EQ(t->VideoTracks().size(), 1u);
  ASSERT_EQ(t->AudioTracks().size(), 1u);
  KvClip* video = t->VideoTracks()[0];
  KvClip* audio = t->AudioTracks()[0];
  EXPECT_EQ(EngineGetClipCount(t), 2);  // the two tracks
  EXPECT_EQ(video->GetChildCount(), 2);
  EXPECT_EQ(audio->GetChildCount(), 2);
  EXPECT_EQ(audio->GetLinkMaster(), video);
  // Linking exists on two levels: the sound track follows the picture track, and each sound clip
  // follows its own picture clip. The checks below show that the sound has the same start and end.
  EXPECT_EQ(audio->GetChild(1)->GetLinkMaster(), b);
  EXPECT_DOUBLE_EQ(audio->GetChild(1)->GetStart(), 4);
  EXPECT_DOUBLE_EQ(EngineGetEnd(audio->GetChild(1)), 14);
  EXPECT_DOUBLE_EQ(t->GetEndTime(), 14);
  EXPECT_DOUBLE_EQ(EngineGetTargetDuration(t), 14);
  EXPECT_EQ(t->IsSimpleTimeline(), 1);

  // A clip that starts late is measured from 0, where the render starts.
  KvDShowEditTarget* late = NewTarget();
  ASSERT_NE(EngineAddClip(late, file, 0, 10, 10), nullptr);
  // Counted in units of 100 ns: the empty 10 seconds plus the 10 second clip are 20 s, or
  // 200000000.
  EXPECT_EQ(late->ComputeDuration(), 200000000);

  // Sound without pictures is refused with a message and placed nowhere.
  AudioOnlyFile* sound = new AudioOnlyFile(jl);
  jl->AddFile(sound);
  EXPECT_EQ(EngineAddClip(t, sound, 0, 5, 14), nullptr);
  EXPECT_TRUE(notes.Said("holds sound only"));
  EXPECT_EQ(video->GetChildCount(), 2);
  EXPECT_EQ(audio->GetChildCount(), 2);

  // Tracks of other kinds are refused.
  auto* odd = new KvClip(2, 0, 0);
  EXPECT_EQ(t->AddClip(odd), 0);
  // A refused clip stays with the caller, who has to delete it.
  delete odd;

  // CopySettings: settings, not the timeline.
  ASSERT_EQ(EngineSetTargetProperties(t, "TYPE=MPEG;SUBTYPE=DVD;NTSC=NO;RENDER=MERGE;"), 1);
  KvDShowEditTarget* copy = NewTarget();
  EXPECT_EQ(t->CopySettings(copy), 1);
  EXPECT_EQ(copy->GetFormatString(), t->GetFormatString());
  EXPECT_EQ(copy->GetClipCount(), 0);
  RecordingTarget other(jl);
  // Settings go only to a target of the same class; another kind of target is refused.
  EXPECT_EQ(t->CopySettings(&other), 0);
}

// A running instance may veto a change. An edit touches the picture and the sound track, so a veto
// on either must leave both as they were, without half a clip or a stray link.
TEST_F(EditTarget, RefusedEditsLeaveTheClipListAsItWas) {
  FixedFile* file = new FixedFile(jl, "/clips/a.mpg", 20);
  jl->AddFile(file);
  KvDShowEditTarget* t = NewTarget();
  ASSERT_NE(EngineAddClip(t, file, 0, 4, 0), nullptr);
  auto* running = new Refuser(t);
  // 1 refuses the pictures, 2 the sound and 3 both. With 2 the pictures alone would have been
  // accepted, so this is the case where a lone picture clip could stay behind.
  for (int refuse : {1, 2, 3}) {
    SCOPED_TRACE(refuse);
    running->refuse = refuse;
    running->asked.clear();
    EXPECT_EQ(EngineAddClip(t, file, 5, 8, 4), nullptr);
    EXPECT_EQ(t->VideoTracks()[0]->GetChildCount(), 1);
    EXPECT_EQ(t->AudioTracks()[0]->GetChildCount(), 1);
    // The first clip still has just its own sound clip linked to it.
    EXPECT_EQ(t->VideoTracks()[0]->GetChild(0)->GetLinkedCount(), 1);
    // The pictures are asked about first. front() needs a non-empty list, so this also relies on
    // the instance having been asked.
    EXPECT_EQ(running->asked.front(), 0);
  }
  KvClip* first = t->VideoTracks()[0]->GetChild(0);
  running->refuse = 1;
  // Changing the range and deleting are subject to the same veto as adding, and both must report 0
  // without touching the clip.
  EXPECT_EQ(EngineSetClipRange(t->VideoTracks()[0], first, 1, 3, 0), 0);
  EXPECT_DOUBLE_EQ(first->GetEnd(), 4);
  EXPECT_EQ(EngineDeleteObject(first), 0);
  EXPECT_EQ(t->VideoTracks()[0]->GetChildCount(), 1);
  running->refuse = 0;
  // The same call as in the loop now succeeds, which shows that the veto alone was the reason for
  // the failures.
  EXPECT_NE(EngineAddClip(t, file, 5, 8, 4), nullptr);
  EXPECT_EQ(t->AudioTracks()[0]->GetChildCount(), 2);
  // The instance leaves the target before the test gives up its reference, as the target itself
  // lives on.
  running->Detach();
  running->Release();
}

// A run that fails must say why, leave an existing output file as it was and leave the target fit
// to be deleted.
TEST_F(EditTarget, WaysThatNeedTheEncoderFailClearly) {
  FixedFile* file = new FixedFile(jl, "/clips/a.mpg", 20);
  jl->AddFile(file);
  std::string dir = cwtest::MakeTempDir("edit-ways");
  std::string out = dir + "/out.mpg";
  // The old content lets the test see whether opening the output or the failed run has touched the
  // file.
  WriteFileText(out, "old");
  struct Case {
    const char* props;
    const char* net;
    const char* said;
  } cases[] = {
      // The network way cannot deal parts below one frame each.
      {"TYPE=MPEG;SUBTYPE=VCD;RENDER=FULL;", "1", "\"NetMinimumFrames\" must be 1 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    // Without this, a message from an earlier row could satisfy the check further down.
    notes.errors.clear();
    KvDShowEditTarget* t = NewTarget();
    ASSERT_NE(EngineAddClip(t, file, 0, 4, 0), nullptr);
    ASSERT_EQ(EngineSetTargetProperties(t, c.props), 1);
    EngineSetJoblistProperty(jl, "MpegNet", c.net);
    // 0 is below the permitted minimum of 1, so the run stops on this setting.
    EngineSetJoblistProperty(jl, "NetMinimumFrames", "0");
    // Opening succeeds because the bad setting is only noticed when the job list runs.
    ASSERT_EQ(EngineOpenTargetOutput(t, out.c_str()), 1);
    EXPECT_EQ(EngineRunJoblist(jl, nullptr, nullptr, t), 0);
    EXPECT_EQ(EngineTargetSucceeded(t), 0);
    EXPECT_TRUE(notes.Said(c.said)) << (notes.errors.empty() ? "" : notes.errors[0]);
    EXPECT_EQ(ReadFileText(out), "old");
    // Only out.mpg is left, so the failed run leaves no temporary files behind.
    EXPECT_EQ(ListDir(dir).size(), 1u);
    EXPECT_EQ(t->EncodeRange(0, 1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(t->Estimate(nullptr, nullptr, nullptr), 0);  // under 60 seconds
    EXPECT_EQ(EngineDeleteObject(t), 1);
  }
}
