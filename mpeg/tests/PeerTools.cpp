#include "mpeg/tests/PeerTools.h"

#include <cstdlib>

#include "tests/harness/TestEnv.h"

namespace peer {

std::string Quote(const std::string& s)
{
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

static std::string Fmt(const std::string& f) { return f.empty() ? "" : " -f " + f; }

std::string DecodeErrors(const std::string& path, const std::string& format)
{
    std::string out;
    int rc = cwtest::RunCommand("ffmpeg -nostdin -hide_banner -v error -xerror" + Fmt(format) +
                                    " -i " + Quote(path) + " -f null - 2>&1",
                                &out);
    if (rc != 0 && out.empty())
        out = "exit " + std::to_string(rc);
    return out;
}

int CountFrames(const std::string& path, const std::string& format)
{
    std::string out;
    if (cwtest::RunCommand("ffprobe -v error" + Fmt(format) +
                               " -select_streams v:0 -count_frames -show_entries "
                               "stream=nb_read_frames -of csv=p=0 " +
                               Quote(path),
                           &out) != 0)
        return -1;
    return std::atoi(out.c_str());
}

double AudioSeconds(const std::string& path, const std::string& format)
{
    std::string out;
    if (cwtest::RunCommand("ffprobe -v error" + Fmt(format) +
                               " -select_streams a:0 -show_entries packet=duration_time -of "
                               "csv=p=0 " +
                               Quote(path) + " | awk '{s+=$1} END {printf \"%.6f\", s}'",
                           &out) != 0)
        return -1;
    return std::atof(out.c_str());
}

}  // namespace peer
