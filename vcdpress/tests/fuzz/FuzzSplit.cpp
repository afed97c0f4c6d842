// Feeds the input bytes, as a file, to the probe and then to the split of vcdpress: neither may
// read out of bounds, loop without end or leave an open file, whatever the stream holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "vcdpress/src/Demultiplexer.h"
#include "vcdpress/src/MpegProbe.h"
#include "vcdpress/src/TextQueues.h"

namespace {

// A private folder for the run's files, removed at exit (kept in a plain buffer, which outlives
// every exit handler).
char g_folder[256];

void RemoveFolder()
{
    for (const char* n : {"/in.mpg", "/v.m1v", "/a.mp2"})
        std::remove((std::string(g_folder) + n).c_str());
    rmdir(g_folder);
}

std::string WorkFolder()
{
    if (!g_folder[0]) {
        const char* tmp = getenv("TMPDIR");
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp ? tmp : "/tmp");
        std::snprintf(g_folder, sizeof g_folder, "%s/vcdpress-fuzz.XXXXXX", base);
        if (!mkdtemp(g_folder))
            std::abort();
        std::atexit(RemoveFolder);
    }
    return g_folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in = WorkFolder() + "/in.mpg";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);

    vcdp::MpegProbe probe;
    probe.Probe(in);

    vcdp::Demultiplexer split;
    double seconds = split.Demultiplex(in, WorkFolder() + "/v.m1v", WorkFolder() + "/a.mp2");
    // A failed split says why and gives no play time; a good one a finite, positive one.
    if (!std::isfinite(seconds) || seconds < 0 || (split.Status() != vcdp::kDemuxOk && seconds != 0))
        std::abort();
    vcdp::ClearQueues();
    return 0;
}
