#pragma once
// The multiplexer thread's work: the sound made fit for a VideoCD when it is not, then the
// program stream of the new video and the sound in the VideoCD layout.
#include <string>

namespace vcdp {

struct MuxInput {
    std::string video, audio, output;  // the multiplexer's three paths
    std::string reencodedAudio;        // where a re-encoded sound goes
    double audioLead = 0;              // seconds the sound starts after the first picture
    double seconds = 0;                // play time of the video
    bool videoPresent = false, audioPresent = false;
};

MuxInput& Mux();

// Always 1: nothing to prepare.
int PrepareMultiplex();
// 1 after a written stream or an abort (the output is then not there); 0 on failure, with its
// text in the error queue. The output appears under its name only when complete.
int RunMultiplex(bool video, bool audio);

}  // namespace vcdp
