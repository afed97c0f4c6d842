/*
 * Gives each plug-in test a started engine with the cwfx library registered and the four filter
 * classes made from CFilterClip's static procedures. SetUp runs before every test and TearDown
 * after it, so no class handle outlasts its test. Tests reach the handles through the fixture's
 * classes member.
 */
#pragma once
// The plug-in tests' common ground: the plug-in library registered from the build, COM and the
// engine started, the four filter classes of the main window made.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <string>

#include "app/CFilterClip.h"
#include "app/CFilterPageHost.h"
#include "engine/Engine.h"
#include "platform/com/ComCreate.h"
#include "platform/com/ComServerRegistration.h"
#include "plugins/cwfx/CwfxGuids.h"

namespace plugtest {

inline std::string PluginLibrary() { return QCoreApplication::applicationDirPath().toStdString() + "/cwfx.so"; }

struct FilterClasses {
  EngineHandle videoEffect = nullptr, audioEffect = nullptr, videoTransition = nullptr, audioTransition = nullptr;
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineInit();
    com::ServerCall c = com::CallServerRegistration(PluginLibrary(), false);
    // A failed registration ends SetUp here with the four handles still null. The test body is
    // then skipped, but TearDown still runs.
    ASSERT_EQ(com::ServerCallResult::kDone, c.result) << c.error;
    classes.videoEffect = EngineRegisterVideoEffect(&CFilterClip::VideoEffectProc, &CFilterClip::DeleteClip);
    classes.audioEffect = EngineRegisterAudioEffect(&CFilterClip::AudioEffectProc, &CFilterClip::DeleteClip);
    classes.videoTransition =
        EngineRegisterVideoTransition(&CFilterClip::VideoTransitionProc, nullptr, &CFilterClip::DeleteClip);
    classes.audioTransition =
        EngineRegisterAudioTransition(&CFilterClip::AudioTransitionProc, nullptr, &CFilterClip::DeleteClip);
  }
  void TearDown() override {
    // Page hosts go while the engine is still running; EngineExit comes last.
    CFilterPageHost::DeleteAll();
    EngineExit();
  }
  FilterClasses classes;
};

}  // namespace plugtest
