/*
 * Each check here builds a shell command, runs it through cwtest::RunCommand and turns what the
 * tool prints into a number, a list or a text. Paths pass through Quote on the way into a command.
 * The measuring functions return plain values, and the Expect functions feed such values to gtest
 * assertions, so a test can use either layer. Apart from the cache in GroupsOf, nothing is kept
 * from one call to the next.
 */
#include "mpeg/tests/PeerTools.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/harness/TestEnv.h"

namespace peer {

// A quote inside the text closes the quoted part, adds an escaped quote and opens a new part, so
// a'b becomes 'a'\''b'. An empty text becomes '', which the shell still passes as one argument.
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

// An empty format adds nothing, which leaves the tool to detect the container by itself. The
// leading space lets callers append the result straight after an option.
static std::string Fmt(const std::string& f) { return f.empty() ? "" : " -f " + f; }

// The shell merges stderr into the captured text, so an empty result means that the run both
// succeeded and stayed silent. The null muxer throws the decoded data away.
std::string DecodeErrors(const std::string& path, const std::string& format)
{
    std::string out;
    int rc = cwtest::RunCommand("ffmpeg -nostdin -hide_banner -v error -xerror" + Fmt(format) +
                                    " -i " + Quote(path) + " -f null - 2>&1",
                                &out);
    // A run that fails without a word would otherwise look like a clean decode, so its exit status
    // becomes the message.
    if (rc != 0 && out.empty())
        out = "exit " + std::to_string(rc);
    return out;
}

// The stream is really decoded, which makes the count independent of what the container claims.
// Output that does not start with a number is read as 0; only a failing command gives -1.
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

// Only packets are listed, nothing is decoded, and awk adds up one duration per line. With no
// packets the sum prints as 0.000000.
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

// Pictures and sound are measured in two separate runs, and -copyts keeps the file's time stamps
// in both so that the two lists can be subtracted. The result has one entry per bright picture, in
// the order found.
std::vector<double> SyncOffsets(const std::string& path, const std::string& format)
{
    // Pictures whose mean luma is high; sound onsets in 1 ms steps (peak above -20 dBFS after
    // 0.2 s below it).
    std::string v, a;
    // The metadata filter prints two lines per picture; paste joins them, so that field 3 holds
    // pts_time:T and field 4 holds key=value.
    cwtest::RunCommand("ffmpeg -nostdin -v error -copyts" + Fmt(format) + " -i " + Quote(path) +
                           " -an -vf 'signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-'"
                           " -f null - 2>/dev/null | paste - - | awk '{split($3,t,\":\"); "
                           "split($4,y,\"=\"); if (y[2] + 0 > 128) print t[2]}'",
                       &v);
    // The awk state `last` moves on with every loud step, not just with printed ones, so a long
    // beep counts once. Loud steps at 1.000, 1.001 and 1.250 print 1.000 and 1.250, since only the
    // last gap exceeds 0.2 s.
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
    // `best` starts as NaN, and any comparison with NaN is false, so the negated test lets the
    // first onset in range through. Later ones must be strictly nearer: for a flash at 2.0 and
    // onsets at 1.9 and 2.3 the result stays -0.1.
    for (double f : flashes) {
        double best = NAN;
        for (double o : onsets)
            if (std::fabs(o - f) < 1.4 && !(std::fabs(o - f) >= std::fabs(best)))
                best = o - f;
        offsets.push_back(best);
    }
    return offsets;
}

// The times stay in the order ffprobe prints them, without sorting, so a step backwards remains
// visible to the caller.
std::vector<double> VideoFrameTimes(const std::string& path, const std::string& format)
{
    std::string out;
    cwtest::RunCommand("ffprobe -v error" + Fmt(format) +
                           " -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0 " +
                           Quote(path),
                       &out);
    std::vector<double> times;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            times.push_back(std::atof(line.c_str()));
    return times;
}

// The grep drops framemd5's header lines, and the sixth comma-separated field is the hash. The
// space that awk leaves before it is skipped by the stream extraction below.
std::vector<std::string> FrameHashes(const std::string& path, const std::string& format)
{
    std::string out;
    cwtest::RunCommand("ffmpeg -nostdin -v error" + Fmt(format) + " -i " + Quote(path) +
                           " -map 0:v:0 -f framemd5 - 2>/dev/null | grep -v '^#' | awk -F, '{print $6}'",
                       &out);
    std::vector<std::string> hashes;
    std::istringstream in(out);
    for (std::string h; in >> h;)
        hashes.push_back(h);
    return hashes;
}

Groups GroupsOf(const std::string& fixture) {
  // Keyed by the fixture name alone and never refreshed, so a fixture must not change while the
  // process runs.
  static std::map<std::string, Groups> cache;
  auto it = cache.find(fixture);
  if (it != cache.end()) return it->second;
  std::string out;
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
                         peer::Quote(cwtest::Fixture(fixture)),
                     &out);
  Groups g;
  std::vector<char> types;
  for (char c : out)
    if (c == 'I' || c == 'P' || c == 'B') types.push_back(c);
  g.frames = static_cast<uint32_t>(types.size());
  for (uint32_t i = 0; i < types.size(); ++i)
    if (types[i] == 'I') {
      uint32_t b = 0;
      while (i > b && types[i - b - 1] == 'B') ++b;
      g.start.push_back(i);
      g.leading.push_back(i == 0 ? 0 : b);
    }
  cache[fixture] = g;
  return g;
}

uint32_t KeptFrames(const Groups& g, uint32_t first, uint32_t last) {
  size_t n = g.start.size();
  size_t a = 0;
  while (a + 1 < n && g.start[a + 1] <= first) ++a;
  size_t b = a;
  while (b + 1 < n && g.start[b + 1] <= last) ++b;
  uint32_t from = g.start[a];
  uint32_t to = b + 1 < n ? g.start[b + 1] - g.leading[b + 1] - 1 : g.frames - 1;
  return to - from + 1;
}

// EXPECT is used throughout so that one failure does not hide the others. For 250 frames at 25 fps
// the sound must last 10 s, give or take 0.0262 s.
void ExpectGoodOutput(const std::string& out, uint32_t frames, double fps) {
  EXPECT_EQ(peer::DecodeErrors(out), "");
  EXPECT_EQ(peer::CountFrames(out), static_cast<int>(frames));
  double video = frames / fps, audio = peer::AudioSeconds(out);
  EXPECT_NEAR(audio, video, 0.0262) << "audio " << audio << " s, video " << video << " s";
}

std::vector<long> PictureTimes(const std::string& path, int* missing) {
  std::string times;
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp -of csv=p=0 " +
                         Quote(path),
                     &times);
  std::vector<long> pts;
  int none = 0;
  std::istringstream in(times);
  for (std::string line; std::getline(in, line);) {
    // A prefix test, so anything that follows N/A on the line does not matter. Lines that start
    // with neither a digit nor a minus sign are counted nowhere.
    if (line.rfind("N/A", 0) == 0) ++none;
    else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
      pts.push_back(std::atol(line.c_str()));
  }
  std::sort(pts.begin(), pts.end());
  if (missing) *missing = none;
  return pts;
}

void ExpectSteadyPictureTimes(const std::string& path, uint32_t frames, long step) {
  // ffmpeg leaves the picture it flushes at the end of a program stream without a time stamp
  // when its packet carried none (the ffmpeg-made sources show the same): at most that one.
  int missing = 0;
  std::vector<long> pts = PictureTimes(path, &missing);
  EXPECT_LE(missing, 1) << path;
  // Stamped and unstamped pictures together must make up the full count. A mismatch leaves the
  // function here, before the steps are compared.
  ASSERT_EQ(pts.size() + static_cast<size_t>(missing), frames) << path;
  // As the list is sorted, a repeated stamp shows up as a difference of 0 and a lost picture as a
  // double step.
  for (size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], step) << path << " at picture " << i;
}

}  // namespace peer

namespace peer {

// Every picture is shrunk to 16x16 gray, so 256 bytes of raw output are one picture and their mean
// is its brightness.
double FlashTime(const std::string& path, double fps)
{
    std::string raw;
    cwtest::RunCommand("ffmpeg -v error -i " + Quote(path) + " -an -vf scale=16:16,format=gray -f rawvideo -", &raw);
    std::vector<double> means;
    // The condition asks for a whole picture, so a cut-off last one is ignored.
    for (size_t f = 0; (f + 1) * 256 <= raw.size(); ++f) {
        double sum = 0;
        for (int i = 0; i < 256; ++i)
            sum += static_cast<unsigned char>(raw[f * 256 + i]);
        means.push_back(sum / 256);
    }
    if (means.empty())
        return -1;
    std::vector<double> sorted = means;
    std::sort(sorted.begin(), sorted.end());
    size_t best = static_cast<size_t>(std::max_element(means.begin(), means.end()) - means.begin());
    // The median stands for the normal brightness, which a short flash hardly moves. A clip that
    // is bright throughout has no picture far enough above it and gives -1.
    if (means[best] - sorted[sorted.size() / 2] <= 40)
        return -1;
    // Where the flash begins: a flash picture shown twice (a frame-rate change repeats it) is
    // found at its first showing, whichever copy came out brighter by the coding.
    while (best > 0 && means[best] - means[best - 1] < 8)
        --best;
    // At 25 fps the means 16, 16, 16, 230, 235 peak at index 4; the step back of 5 is below 8 and
    // is taken, the next of 214 is not, so the result is 3 / 25 = 0.12 s.
    return best / fps;
}

double BeepTime(const std::string& path)
{
    std::string raw;
    cwtest::RunCommand("ffmpeg -v error -i " + Quote(path) + " -vn -ac 1 -ar 44100 -f s16le -", &raw);
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        // The low byte must be made unsigned first, or a value of 0x80 and above would spread its
        // sign over the high byte. The high byte carries the sample's sign.
        int16_t s = static_cast<int16_t>(static_cast<unsigned char>(raw[i]) | raw[i + 1] << 8);
        if (std::abs(s) > 8192)
            return (i / 2) / 44100.0;
    }
    return -1;
}

// The command changes into `dir` first, so a relative `mpeg` path is taken from there. Warnings do
// not alter the returned exit status, so a caller has to look at both it and `problems`; either
// pointer may be null.
int VcdImagerCheck(const std::string& dir, const std::string& mpeg, std::string* problems, std::string* log)
{
    std::string out;
    // Old images are removed first so that leftovers of an earlier run cannot pass for a new
    // result.
    int rc = cwtest::RunCommand("cd " + Quote(dir) + " && rm -f disc.cue disc.bin && vcdimager -t vcd2 -c disc.cue -b disc.bin " +
                                    Quote(mpeg) + " 2>&1",
                                &out);
    std::string rest = out;
    const std::string known = "++ WARN: unknown user data tag id 0x74 encountered\n";
    // Only the exact message, with its line end, is taken out; a different tag id would still be
    // reported. `log` keeps the untouched text.
    for (size_t at; (at = rest.find(known)) != std::string::npos;)
        rest.erase(at, known.size());
    std::string found;
    std::istringstream lines(rest);
    for (std::string line; std::getline(lines, line);)
        if (line.find("WARN") != std::string::npos || line.find("ERR") != std::string::npos)
            found += line + "\n";
    if (problems)
        *problems = found;
    if (log)
        *log = out;
    return rc;
}

// sha256sum prints 64 hex digits ahead of the file name, so shorter output cannot hold a digest.
std::string FileDigest(const std::string& path)
{
    std::string out;
    if (cwtest::RunCommand("sha256sum " + Quote(path), &out) != 0 || out.size() < 64)
        return "";
    return out.substr(0, 64);
}

void ExpectStoredDigest(const std::map<std::string, std::string>& table, const std::string& key,
                        const std::string& path)
{
    std::string digest = FileDigest(path);
    if (std::getenv("CW_PRINT_DIGESTS")) {
        std::printf("    {\"%s\", \"%s\"},\n", key.c_str(), digest.c_str());
        return;
    }
    // ASSERT returns from this function when the key is unknown, which keeps the next line from
    // reading through end().
    auto it = table.find(key);
    ASSERT_NE(it, table.end()) << "no stored digest for " << key;
    EXPECT_EQ(digest, it->second) << "the bytes of " << key << " changed";
}

}  // namespace peer

namespace peer {

// Names come in the order readdir gives them, so sort before comparing. A folder that cannot be
// opened gives the same empty list as an empty one.
std::vector<std::string> FolderEntries(const std::string& dir)
{
    std::vector<std::string> r;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                r.push_back(e->d_name);
        closedir(d);
    }
    return r;
}

// stat follows symbolic links, so a link whose target is gone counts as not existing.
bool PathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// `entries` may be a comma-separated list. The nw=1 option drops the section wrappers, leaving
// just the key=value lines.
std::string StreamEntries(const std::string& path, const std::string& stream, const std::string& entries)
{
    std::string out;
    cwtest::RunCommand("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entries +
                           " -of default=nw=1 " + Quote(path),
                       &out);
    return out;
}

}  // namespace peer
