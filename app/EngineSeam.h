#pragma once
// The program's start and stop of the editing engine.  All calls of the user interface into the
// engine facade go through here, so they can be followed (CUTWEAVE_TRACE names a file that gets
// one line per call) and so the program builds before the engine does.
int AppEngineInit();
void AppEngineExit();
// True when the engine facade is linked into this build.
bool AppEngineLinked();
// One line into the trace file (CUTWEAVE_TRACE), for following what the window did.
void AppTrace(const char* what);
