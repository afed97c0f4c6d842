/*
 * Builds small playback graphs for the filter tests and works out how far their output is from a
 * reference. A Chain puts a memory source, a splitter and two sinks into a graph and connects
 * source to splitter; Connect then links one stream at a time to its sink, and RunToEnd plays the
 * graph, after which the sinks hold what arrived. The reference comes from ffmpeg and ffprobe run
 * as commands, cut into frames or samples. Video is judged by mean byte difference, sound by the
 * largest difference after the best alignment. Streams must be connected before the run.
 */
#pragma once
// Graphs of the filter tests: a source from memory, a splitter, decoders and collecting sinks in
// a graph of the filter graph manager; what ffmpeg decodes from the same file, for comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/tests/filters/FilterTestKit.h"
#include "tests/harness/TestEnv.h"

namespace flt {

class Watchdog {
 public:
  explicit Watchdog(int seconds) : t_([this, seconds] {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate is tested before waiting, so a test that finishes before this thread gets here
    // is not missed, and a spurious wake-up does not end the wait.
    if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
      std::fprintf(stderr, "watchdog: the test hangs\n");
      std::_Exit(3);
    }
  }) {}
  ~Watchdog() {
    {
      // The lock ends with this block: the waiting thread has to take the mutex again to return
      // from its wait, so joining with it held would deadlock.
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last, so the mutex, the condition variable and the flag exist before the thread that
  // uses them starts.
  std::thread t_;
};

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string Ffmpeg(const std::string& args) {
  std::string out;
  // The command's result is not looked at; a failed run shows only as empty or short output, so
  // callers have to check what they get.
  cwtest::RunCommand("ffmpeg -nostdin -v error -threads 1 " + args, &out);
  return out;
}

inline double Probe(const std::string& path, const std::string& entry) {
  std::string out;
  cwtest::RunCommand("ffprobe -v error -of default=nw=1:nk=1 " + entry + " '" + path + "'", &out);
  // Text that is not a number, such as N/A or no output, gives 0, which looks the same as a real
  // 0.
  return std::atof(out.c_str());
}

// How long a file lasts as ffmpeg plays it: ffprobe's duration, or, where the last pictures of
// its video carry no time stamp of their own and ffprobe stops at the last stamp, until the
// last picture ffmpeg decodes has been shown.
inline double PeerDuration(const std::string& path) {
  const double format = Probe(path, "-show_entries format=duration");
  std::string out;
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -count_frames -of default=nw=1:nk=1 "
                     "-show_entries stream=nb_read_frames,avg_frame_rate,start_time '" + path + "'", &out);
  int num = 0, den = 0, frames = 0;
  double start = 0;
  // The values are read as rate, start and count, which is not the order they are asked for in. A
  // file without video or without a start time does not fill all four, and the container's
  // duration is used.
  if (std::sscanf(out.c_str(), "%d/%d %lf %d", &num, &den, &start, &frames) != 4 || num <= 0 || den <= 0)
    return format;
  // The count includes pictures without a time stamp. With 50 frames at 25/1, a video start of
  // 0.54 and a format start of 0.50, this gives 0.04 + 50 * 1 / 25 = 2.04 seconds.
  const double video = start - Probe(path, "-show_entries format=start_time") + frames * den / static_cast<double>(num);
  return std::max(format, video);
}

// ffmpeg's conversion to RGB as the decoders make it for the engine: exact rounding, every
// pixel's colour interpolated.
inline const std::string kPeerRgbFlags = "-sws_flags bicubic+accurate_rnd+full_chroma_int";

// Frames as ffmpeg decodes them: bottom-up BGR rows without padding.
inline std::vector<std::string> PeerFrames(const std::string& path, int w, int h,
                                           const std::string& flags = kPeerRgbFlags) {
  // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, so indexes
  // match the decoded pictures; vflip gives the bottom-up row order of a DIB.
  std::string raw =
      Ffmpeg("-i '" + path + "' -map 0:v:0 -fps_mode passthrough -vf vflip -f rawvideo -pix_fmt bgr24 " + flags + " -");
  size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  std::vector<std::string> frames;
  // An incomplete frame at the end is left out. The width and height must be above 0, or the
  // offset would not advance.
  for (size_t off = 0; off + size <= raw.size(); off += size) frames.push_back(raw.substr(off, size));
  return frames;
}

inline std::vector<int16_t> PeerAudio(const std::string& path, int channels, int rate) {
  std::string raw = Ffmpeg("-i '" + path + "' -map 0:a:0 -f s16le -ac " + std::to_string(channels) + " -ar " +
                           std::to_string(rate) + " -");
  // Samples stay interleaved by channel. The copy takes the little-endian bytes as they are, so it
  // relies on a little-endian host.
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// A DIB frame without its row padding.
inline std::string Unpad(const std::vector<uint8_t>& dib, int w, int h) {
  // DIB rows are padded to a multiple of 4 bytes: at a width of 5, 15 bytes of pixels sit in a row
  // of 16. A buffer that is too short yields fewer rows, which MeanDiff then reports as a size
  // mismatch.
  size_t row = static_cast<size_t>(w) * 3, stride = DibStride(w, 24);
  std::string out;
  for (int y = 0; y < h && (static_cast<size_t>(y) + 1) * stride <= dib.size(); ++y)
    out.append(reinterpret_cast<const char*>(dib.data()) + static_cast<size_t>(y) * stride, row);
  return out;
}

inline double MeanDiff(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  // The bytes go through uint8_t first because char may be signed: 0xFF against 0x00 has to count
  // as 255, not 1.
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]));
  return sum / static_cast<double>(a.size());
}

// The peer frame that a picture is (the closest), with its difference.
inline int WhichFrame(const std::vector<std::string>& peer, const std::string& pic, double* diff) {
  // Stays -1 when no peer frame has the picture's size, since MeanDiff's 1e9 is not below the
  // starting value. Among equal matches the earliest wins.
  int best = -1;
  double bd = 1e9;
  for (size_t i = 0; i < peer.size(); ++i) {
    double d = MeanDiff(peer[i], pic);
    if (d < bd) {
      bd = d;
      best = static_cast<int>(i);
    }
  }
  if (diff) *diff = bd;
  return best;
}

// The shift of ours against the peer's samples (within max) that matches best, and the largest
// difference there.
inline int AlignAudio(const std::vector<int16_t>& ours, const std::vector<int16_t>& peer, int channels, int maxShift,
               int* maxDiff) {
  int bestShift = 0;
  long long bestErr = -1;
  const long long window = std::min<long long>(4096, static_cast<long long>(std::min(ours.size(), peer.size())) / 2);
  for (int s = -maxShift; s <= maxShift; ++s) {
    long long err = 0;
    for (long long i = 0; i < window; ++i) {
      // The comparison starts at sample 8192, not at the beginning. Shifts count whole frames, so
      // channels stay paired: in stereo, a shift of 3 sets ours[8192] against peer[8198].
      long long a = 8192 + i * channels, b = a + static_cast<long long>(s) * channels;
      if (a < 0 || b < 0 || a >= static_cast<long long>(ours.size()) || b >= static_cast<long long>(peer.size())) {
        // More than two 16-bit samples can differ by (65535), so a shift does not gain by running
        // out of range.
        err += 1 << 20;
        continue;
      }
      err += std::abs(ours[static_cast<size_t>(a)] - peer[static_cast<size_t>(b)]);
    }
    if (bestErr < 0 || err < bestErr) {
      bestErr = err;
      bestShift = s;
    }
  }
  int md = 0;
  // Samples without a partner are skipped at both ends: a stereo shift of -2 leaves out the first
  // 4 and the last 4 of ours. A small result therefore says nothing about equal lengths, which the
  // caller must compare itself.
  for (size_t i = 0; i + static_cast<size_t>(std::abs(bestShift) * channels) < ours.size(); ++i) {
    long long j = static_cast<long long>(i) + static_cast<long long>(bestShift) * channels;
    if (j < 0 || j >= static_cast<long long>(peer.size())) continue;
    md = std::max(md, std::abs(ours[i] - peer[static_cast<size_t>(j)]));
  }
  *maxDiff = md;
  return bestShift;
}

// Owns one COM reference: it takes over the pointer without AddRef and releases it at the end of
// the scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  ~Ref() {
    if (p) p->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Hands out the inner pointer for out parameters. Use it on an empty Ref only, because
  // overwriting a held pointer loses its reference.
  T** operator&() { return &p; }
  T* operator->() { return p; }
  operator T*() { return p; }
};

inline IPin* PinOf(IBaseFilter* f, PIN_DIRECTION dir, int n = 0) {
  IEnumPins* e = nullptr;
  if (FAILED(f->EnumPins(&e))) return nullptr;
  IPin* p = nullptr;
  ULONG got = 0;
  IPin* found = nullptr;
  while (!found && e->Next(1, &p, &got) == S_OK) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    // Only pins of the wanted direction count n down. The pin found keeps the reference from Next,
    // which the caller must release; null means there are no more, and the loops in Chain end on
    // that.
    if (d == dir && n-- == 0)
      found = p;
    else
      p->Release();
  }
  e->Release();
  return found;
}

inline GUID MajorOf(IPin* pin) {
  IEnumMediaTypes* e = nullptr;
  GUID g = GUID_NULL;
  if (FAILED(pin->EnumMediaTypes(&e))) return g;
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  if (e->Next(1, &mt, &got) == S_OK) {
    g = mt->majortype;
    DeleteMediaType(mt);
  }
  e->Release();
  return g;
}

struct ChainResult {
  HRESULT splitterConnect = E_FAIL;
  HRESULT videoConnect = E_FAIL, audioConnect = E_FAIL;
  bool completed = false;
  std::vector<Rendered> video, audio;
  CMediaType videoType, audioType;
};

// source -> splitter -> [decoder] -> sink for the first video and the first audio pin.
class Chain {
 public:
  Chain(std::vector<uint8_t> bytes, const GUID& subtype, const CLSID& splitter) {
    CoInitialize(nullptr);
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void**>(&graph)));
    src = new MemorySource(std::move(bytes), subtype);
    // The chain's own reference, given back in the destructor, keeps the filter alive
    // independently of the graph, so tests can read the sinks after a run.
    src->NonDelegatingAddRef();
    vsink = new CollectSink(true);
    vsink->NonDelegatingAddRef();
    asink = new CollectSink(false);
    asink->NonDelegatingAddRef();
    graph->AddFilter(src, u"source");
    graph->AddFilter(vsink, u"video sink");
    graph->AddFilter(asink, u"audio sink");
    // On failure split stays null and splitterConnect stays E_FAIL; Connect checks split before
    // using it.
    if (FAILED(CoCreateInstance(splitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&split))))
      return;
    graph->AddFilter(split, u"splitter");
    Ref<IPin> in(PinOf(split, PINDIR_INPUT));
    result.splitterConnect = graph->ConnectDirect(src->Pin(), in, nullptr);
  }
  ~Chain() {
    if (graph) {
      Ref<IMediaControl> mc;
      graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
      // Streaming has to end before the pins are disconnected. Interfaces from Seeking and Control
      // should be released before the chain is destroyed, as CoUninitialize runs at its end.
      if (mc) mc->Stop();
      // Connected pins hold their peers: break every connection before the graph goes.
      std::vector<IBaseFilter*> all = {src, vsink, asink};
      if (split) all.push_back(split);
      all.insert(all.end(), decoders.begin(), decoders.end());
      for (IBaseFilter* f : all)
        for (PIN_DIRECTION d : {PINDIR_INPUT, PINDIR_OUTPUT})
          for (int n = 0;; ++n) {
            Ref<IPin> p(PinOf(f, d, n));
            if (!p.p) break;
            graph->Disconnect(p);
          }
    }
    for (IBaseFilter* d : decoders) d->Release();
    if (split) split->Release();
    if (graph) graph->Release();
    vsink->NonDelegatingRelease();
    asink->NonDelegatingRelease();
    src->NonDelegatingRelease();
    CoUninitialize();
  }
  // Connects the first pin of the major type through the decoder (GUID_NULL: straight).
  // A converter, when given, goes between the decoder and the sink (the chain keeps a reference).
  HRESULT Connect(const GUID& major, const CLSID& decoder, IBaseFilter* converter = nullptr, bool rgb = true) {
    if (!split) return E_FAIL;
    for (int n = 0;; ++n) {
      Ref<IPin> out(PinOf(split, PINDIR_OUTPUT, n));
      if (!out.p) return VFW_E_NOT_FOUND;
      // The first pin of the type is taken even if an earlier call used it, so several decoders
      // can be tried in turn on the same stream.
      if (MajorOf(out) != major) continue;
      CollectSink* sink = major == MEDIATYPE_Video ? vsink : asink;
      Ref<IPin> sinkIn(PinOf(sink, PINDIR_INPUT));
      if (decoder == GUID_NULL) return graph->ConnectDirect(out, sinkIn, nullptr);
      IBaseFilter* dec = nullptr;
      HRESULT hr = CoCreateInstance(decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    reinterpret_cast<void**>(&dec));
      if (FAILED(hr)) return hr;
      // Listed before connecting, so the destructor releases the decoder even when a connection
      // below fails. A decoder that failed stays in the graph.
      decoders.push_back(dec);
      IMpeg2DecoderConfig* cfg = nullptr;
      // Set before the pins connect, so the RGB choice is in place when the output type is
      // negotiated. Decoders without this interface are left as they are.
      if (SUCCEEDED(dec->QueryInterface(IID_IMpeg2DecoderConfig, reinterpret_cast<void**>(&cfg)))) {
        cfg->SetSkipPictures(0);
        cfg->SetAccurateDecoding(1);
        cfg->SetRgbOutput(rgb ? 1 : 0);
        cfg->Release();
      }
      graph->AddFilter(dec, nullptr);
      Ref<IPin> din(PinOf(dec, PINDIR_INPUT)), dout(PinOf(dec, PINDIR_OUTPUT));
      hr = graph->ConnectDirect(out, din, nullptr);
      if (FAILED(hr)) return hr;
      if (converter) {
        // The destructor releases each entry of the list, so the converter needs a reference
        // besides the caller's.
        converter->AddRef();
        decoders.push_back(converter);
        graph->AddFilter(converter, nullptr);
        Ref<IPin> cin(PinOf(converter, PINDIR_INPUT)), cout(PinOf(converter, PINDIR_OUTPUT));
        hr = graph->ConnectDirect(dout, cin, nullptr);
        if (FAILED(hr)) return hr;
        return graph->ConnectDirect(cout, sinkIn, nullptr);
      }
      return graph->ConnectDirect(dout, sinkIn, nullptr);
    }
  }
  bool RunToEnd(int ms = 20000) {
    Ref<IMediaControl> mc;
    Ref<IMediaEvent> me;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&me));
    if (FAILED(mc->Run())) return false;
    LONG code = 0;
    // The wait also succeeds when playback is aborted by an error, so the event code is checked
    // too; a timeout gives false.
    bool ok = SUCCEEDED(me->WaitForCompletion(ms, &code)) && code == EC_COMPLETE;
    mc->Stop();
    return ok;
  }
  // The caller owns the returned reference, usually by putting it in a Ref.
  IMediaSeeking* Seeking() {
    IMediaSeeking* s = nullptr;
    graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s));
    return s;
  }
  IMediaControl* Control() {
    IMediaControl* c = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&c));
    return c;
  }

  IGraphBuilder* graph = nullptr;
  MemorySource* src = nullptr;
  IBaseFilter* split = nullptr;
  std::vector<IBaseFilter*> decoders;
  CollectSink* vsink = nullptr;
  CollectSink* asink = nullptr;
  ChainResult result;
};

// These casts check neither the format type nor its size, and the pointer is good only while the
// media type lives, so keep that in a named variable.
inline const VIDEOINFOHEADER* Vih(const CMediaType& mt) { return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat); }
inline const WAVEFORMATEX* Wfx(const CMediaType& mt) { return reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat); }


}  // namespace flt
