#include "mpeg/tests/PeerTools.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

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

std::vector<double> SyncOffsets(const std::string& path, const std::string& format)
{
    // Pictures whose mean luma is high; sound onsets in 1 ms steps (peak above -20 dBFS after
    // 0.2 s below it).
    std::string v, a;
    cwtest::RunCommand("ffmpeg -nostdin -v error -copyts" + Fmt(format) + " -i " + Quote(path) +
                           " -an -vf 'signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-'"
                           " -f null - 2>/dev/null | paste - - | awk '{split($3,t,\":\"); "
                           "split($4,y,\"=\"); if (y[2] + 0 > 128) print t[2]}'",
                       &v);
    cwtest::RunCommand("ffmpeg -nostdin -v error -copyts" + Fmt(format) + " -i " + Quote(path) +
                           " -vn -af 'asetnsamples=n=48,astats=metadata=1:reset=1,ametadata=print:"
                           "key=lavfi.astats.Overall.Peak_level:file=-' -f null - 2>/dev/null | "
                           "paste - - | awk '{split($3,t,\":\"); split($4,l,\"=\"); "
                           "if (l[2] + 0 > -20) { if (!on || t[2] - last > 0.2) print t[2]; on = 1; "
                           "last = t[2] } }'",
                       &a);
    std::vector<double> flashes, onsets, offsets;
    std::istringstream vs(v), as(a);
    for (double x; vs >> x;)
        flashes.push_back(x);
    for (double x; as >> x;)
        onsets.push_back(x);
    for (double f : flashes) {
        double best = NAN;
        for (double o : onsets)
            if (std::fabs(o - f) < 1.4 && !(std::fabs(o - f) >= std::fabs(best)))
                best = o - f;
        offsets.push_back(best);
    }
    return offsets;
}

}  // namespace peer
