/*
 * Gives AVI tests two independent views of a file, one from parsing ffprobe's text output and one
 * from the AVIFile calls, as packet maps that can be compared with ==. Both views reduce a packet
 * to size, key flag and bare MD5 text, so payloads need not be kept. The copy routine rewrites a
 * file through the same AVIFile calls, so its result can be probed again. The remaining helpers
 * quote shell arguments and load, store and search raw bytes.
 */
#include "AviTestUtil.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
}

#include "platform/vfw/AviStreamHelpers.h"
#include "tests/harness/TestEnv.h"

namespace avitest {

// An embedded quote closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

std::string Md5Hex(const void* data, size_t n) {
  uint8_t d[16];
  av_md5_sum(d, static_cast<const uint8_t*>(data), n);
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands at index 32, hence 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

PacketMap ProbePackets(const std::string& file) {
  std::string out;
  PacketMap m;
  if (cwtest::RunCommand("ffprobe -v error -show_packets -show_data_hash MD5 -show_entries "
                         "packet=stream_index,size,flags,data_hash -of csv=p=0 " + Quote(file),
                         &out) != 0)
    return m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // stream_index,size,flags,data_hash
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, ',')) f.push_back(x);
    // Fields are taken by position, so shorter rows, blank ones included, are skipped before f[3]
    // is touched.
    if (f.size() < 4) continue;
    Packet p;
    p.size = std::stoll(f[1]);
    p.key = f[2].find('K') != std::string::npos;
    // Dropping the "MD5:" prefix leaves the same bare hex that Md5Hex returns.
    p.md5 = f[3].rfind("MD5:", 0) == 0 ? f[3].substr(4) : f[3];
    m[std::stoi(f[0])].push_back(p);
  }
  return m;
}

std::string ProbeStreams(const std::string& file) {
  std::string out;
  cwtest::RunCommand("ffprobe -v error -show_entries stream=index,codec_type,codec_name,codec_tag_string,width,"
                     "height,sample_rate,channels,nb_frames,r_frame_rate -of compact=p=0 " + Quote(file),
                     &out);
  return out;
}

PacketMap ReadPackets(const std::string& file) {
  PacketMap m;
  PAVIFILE f = nullptr;
  if (FAILED(AVIFileOpenA(&f, file.c_str(), OF_READ, nullptr))) return m;
  PAVISTREAM s = nullptr;
  for (LONG i = 0; SUCCEEDED(AVIFileGetStream(f, &s, 0, i)); ++i) {
    // Indexing creates the entry at once, so a stream without data still appears, with an empty
    // list.
    std::vector<Packet>& list = m[i];
    const LONG end = AVIStreamStart(s) + AVIStreamLength(s);
    std::vector<uint8_t> buf;
    for (LONG e = AVIStreamStart(s); e < end;) {
      LONG bytes = 0, samples = 0;
      // The null buffer makes this a size query: it yields the byte and sample counts for the real
      // read below. A count of zero must end the loop, since e would never advance.
      if (FAILED(AVIStreamRead(s, e, AVISTREAMREAD_CONVENIENT, nullptr, 0, &bytes, &samples)) || samples <= 0) break;
      buf.resize(static_cast<size_t>(bytes));
      if (FAILED(AVIStreamRead(s, e, samples, buf.data(), bytes, &bytes, &samples))) break;
      Packet p;
      p.size = bytes;
      // The search runs backwards from e and includes it, so getting e back means this sample is
      // itself a key frame.
      p.key = AVIStreamFindSample(s, e, FIND_KEY | FIND_PREV) == e;
      p.md5 = Md5Hex(buf.data(), buf.size());
      if (bytes > 0) list.push_back(p);
      e += samples;
    }
    AVIStreamRelease(s);
  }
  AVIFileRelease(f);
  return m;
}

HRESULT CopyThroughAviFile(const std::string& src, const std::string& dst) {
  PAVIFILE in = nullptr, out = nullptr;
  HRESULT hr = AVIFileOpenA(&in, src.c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr);
  if (FAILED(hr)) return hr;
  hr = AVIFileOpenA(&out, dst.c_str(), OF_CREATE | OF_WRITE, nullptr);
  if (FAILED(hr)) {
    AVIFileRelease(in);
    return hr;
  }
  struct S {
    PAVISTREAM in = nullptr, out = nullptr;
    LONG pos = 0, end = 0;
    double rate = 0;
  };
  std::vector<S> ss;
  PAVISTREAM s = nullptr;
  for (LONG i = 0; SUCCEEDED(hr) && SUCCEEDED(AVIFileGetStream(in, &s, 0, i)); ++i) {
    S x;
    x.in = s;
    AVISTREAMINFOA info;
    AVIStreamInfoA(s, &info, sizeof info);
    std::vector<uint8_t> fmt;
    hr = vfw::ReadStreamFormat(s, AVIStreamStart(s), fmt);
    if (SUCCEEDED(hr)) hr = AVIFileCreateStream(out, &x.out, &info);
    if (SUCCEEDED(hr)) hr = AVIStreamSetFormat(x.out, 0, fmt.data(), static_cast<LONG>(fmt.size()));
    x.pos = AVIStreamStart(s);
    x.end = x.pos + AVIStreamLength(s);
    x.rate = vfw::StreamRate(info);
    // Pushed even when a step above failed, so that the cleanup loop releases the stream; x.out
    // may then still be null.
    ss.push_back(x);
  }
  std::vector<uint8_t> buf;
  while (SUCCEEDED(hr)) {
    S* next = nullptr;
    // Picks the unfinished stream with the earliest time in seconds. At 25 per second position 50
    // is 2.0 s, at 48000 position 90000 is 1.875 s, so the second goes next. Ties go to the lower
    // index, and a rate of zero counts as time 0.
    for (S& x : ss)
      if (x.pos < x.end && (!next || (x.rate > 0 ? x.pos / x.rate : 0) < (next->rate > 0 ? next->pos / next->rate : 0)))
        next = &x;
    if (!next) break;
    LONG bytes = 0, samples = 0;
    hr = AVIStreamRead(next->in, next->pos, AVISTREAMREAD_CONVENIENT, nullptr, 0, &bytes, &samples);
    if (FAILED(hr)) break;
    buf.resize(static_cast<size_t>(bytes));
    hr = AVIStreamRead(next->in, next->pos, samples, buf.data(), bytes, &bytes, &samples);
    if (FAILED(hr)) break;
    const bool key = AVIStreamFindSample(next->in, next->pos, FIND_KEY | FIND_PREV) == next->pos;
    hr = AVIStreamWrite(next->out, next->pos, samples, buf.data(), bytes, key ? AVIIF_KEYFRAME : 0, nullptr, nullptr);
    next->pos += samples;
  }
  for (S& x : ss) {
    AVIStreamRelease(x.in);
    if (x.out) AVIStreamRelease(x.out);
  }
  AVIFileRelease(out);
  AVIFileRelease(in);
  return hr;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

long FindFourcc(const std::vector<uint8_t>& bytes, const char id[4], size_t from) {
  // Tests every byte offset without following chunk sizes. Adding 4 to i, rather than subtracting
  // it from the size, avoids unsigned wraparound on buffers under four bytes.
  for (size_t i = from; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, id, 4) == 0) return static_cast<long>(i);
  return -1;
}

}  // namespace avitest
