/*
 * Writes AVI files through a DirectShow graph and measures the result with ffprobe and ffmpeg.
 * WriteAvi builds a mux and file writer, joins the spec's sources to the mux directly or through a
 * compressor, runs the graph and returns how building and running ended. The other functions take
 * the finished file's path and turn it back into pictures, samples or text that a test can
 * compare, with Psnr as the measure between two pictures. No state is kept between calls, and the
 * caller must have initialised COM before WriteAvi.
 */
#include "platform/tests/avioutput/OutputKit.h"

#include "platform/dshow/filters/AviMux.h"
#include "platform/win/WinErrors.h"

namespace outkit {

namespace {
// The exit status is dropped, so a failed command looks like one that printed little or nothing;
// DecodeErrors calls RunCommand itself because it needs the status.
std::string Run(const std::string& cmd) {
  std::string out;
  cwtest::RunCommand(cmd, &out);
  return out;
}
}  // namespace

OutputResult WriteAvi(const std::string& path, const OutputSpec& spec) {
  OutputResult r;
  IGraphBuilder* graph = nullptr;
  ICaptureGraphBuilder2* cgb = nullptr;
  IBaseFilter* mux = nullptr;
  IFileSinkFilter* sink = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
  CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                   reinterpret_cast<void**>(&cgb));
  if (!graph || !cgb) {
    r.build = E_FAIL;
    return r;
  }
  cgb->SetFiltergraph(graph);
  const std::u16string wpath = win::Utf8ToWide(path);
  r.build = cgb->SetOutputFileName(&MEDIASUBTYPE_Avi, wpath.c_str(), &mux, &sink);
  auto cleanup = [&] {
    SafeRelease(sink);
    SafeRelease(mux);
    SafeRelease(cgb);
    SafeRelease(graph);
  };
  if (FAILED(r.build)) {
    cleanup();
    return r;
  }
  // The limit is not part of a COM interface used here, so the cast reaches the mux class itself.
  // A limit of 0 leaves the mux's own.
  if (spec.riffLimit)
    if (auto* m = dynamic_cast<CAviMux*>(mux)) m->SetRiffLimit(spec.riffLimit);
  IFileSinkFilter2* sink2 = nullptr;
  if (SUCCEEDED(sink->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink2)))) {
    // Makes the writer replace an existing file instead of keeping its old contents.
    sink2->SetMode(AM_FILE_OVERWRITE);
    sink2->Release();
  }
  struct Branch {
    CSource* source;
    std::string compressor;
    const char16_t* name;
  };
  std::vector<Branch> branches;
  // Pictures go first, which makes them stream 0 and the sound stream 1; the tests rely on this
  // order.
  if (spec.video) branches.push_back({new VideoSource(spec.w, spec.h, spec.frameTime, spec.frames), spec.videoCompressor, u"Video Source"});
  if (spec.audio) branches.push_back({new AudioSource(spec.rate, spec.channels, spec.samples), spec.audioCompressor, u"Audio Source"});
  for (Branch& b : branches) b.source->NonDelegatingAddRef();  // ours until the graph holds them
  for (size_t i = 0; i < branches.size() && SUCCEEDED(r.build); ++i) {
    Branch& b = branches[i];
    graph->AddFilter(b.source, b.name);
    IPin* out = FirstPin(b.source, PINDIR_OUTPUT);
    IBaseFilter* comp = nullptr;
    if (!b.compressor.empty()) {
      comp = BindCompressor(b.compressor);
      if (!comp) {
        r.build = CW_E_NO_COMPRESSOR;
        SafeRelease(out);
        break;
      }
      graph->AddFilter(comp, i == 0 ? u"Compressor0" : u"Compressor1");
      // A negative quality leaves the encoder's default. It is set before the compressor is
      // connected, and a compressor without the interface is left as it is.
      if (spec.quality >= 0) {
        IPin* cout = FirstPin(comp, PINDIR_OUTPUT);
        IAMVideoCompression* vc = nullptr;
        if (cout && SUCCEEDED(cout->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&vc)))) {
          vc->put_Quality(spec.quality);
          vc->Release();
        }
        SafeRelease(cout);
      }
      IPin* in = FirstPin(comp, PINDIR_INPUT);
      r.build = graph->Connect(out, in);
      SafeRelease(in);
      SafeRelease(out);
      // From here on out is the compressor's output, so the connection to the mux below is the
      // same with and without a compressor.
      if (SUCCEEDED(r.build)) out = FirstPin(comp, PINDIR_OUTPUT);
    }
    if (SUCCEEDED(r.build)) {
      IPin* in = FirstPin(mux, PINDIR_INPUT, true);
      r.build = graph->Connect(out, in);
      SafeRelease(in);
    }
    // The sound branch is added last, so the last branch with spec.audio set is the sound. The
    // format is chosen after the connection to the mux, and a refusal ends up in r.build.
    if (SUCCEEDED(r.build) && comp && !spec.audioFormat.empty() && b.source == branches.back().source && spec.audio) {
      IPin* cout = FirstPin(comp, PINDIR_OUTPUT);
      IAMStreamConfig* cfg = nullptr;
      if (cout && SUCCEEDED(cout->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&cfg)))) {
        AM_MEDIA_TYPE* mt = nullptr;
        if (SUCCEEDED(cfg->GetFormat(&mt))) {
          CMediaType want(*mt);
          want.SetFormat(spec.audioFormat.data(), static_cast<ULONG>(spec.audioFormat.size()));
          r.build = cfg->SetFormat(&want);
          DeleteMediaType(mt);
        }
        cfg->Release();
      }
      SafeRelease(cout);
    }
    SafeRelease(out);
    SafeRelease(comp);
  }
  // Sources already in the graph live on through its reference; one that was never added, because
  // an earlier branch failed, is destroyed here.
  for (Branch& b : branches) b.source->NonDelegatingRelease();
  if (FAILED(r.build)) {
    cleanup();
    return r;
  }
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  r.build = control->Run();
  if (SUCCEEDED(r.build)) {
    // At most 6000 waits of 100 ms, ten minutes in all. If neither event comes, r.event keeps its
    // initial value and the caller's check for EC_COMPLETE fails.
    for (int waited = 0; waited < 600000; waited += 100) {
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      if (events->GetEvent(&code, &p1, &p2, 100) != S_OK) continue;
      // p1 is still used after this, which works because for the two events below it is a plain
      // value and not a pointer to freed memory.
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_ERRORABORT) {
        r.event = code;
        r.eventParam = p1;
        break;
      }
    }
  }
  control->Stop();
  if (r.event == EC_ERRORABORT) {
    char text[160] = {};
    AMGetErrorTextA(static_cast<HRESULT>(r.eventParam), text, sizeof text);
    r.why = text;
  }
  SafeRelease(events);
  SafeRelease(control);
  cleanup();
  return r;
}

// The pictures come out as bottom-up BGR, the layout of a Windows bitmap, and passthrough keeps
// ffmpeg from repeating or dropping frames to even out the rate. An incomplete frame at the end is
// left out.
std::vector<std::vector<uint8_t>> DecodeFrames(const std::string& path, int w, int h) {
  const std::string raw = Run("ffmpeg -nostdin -v error -threads 1 -i '" + path +
                              "' -map 0:v:0 -fps_mode passthrough -vf vflip -f rawvideo -pix_fmt bgr24 -");
  const size_t size = static_cast<size_t>(w) * h * 3;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t off = 0; off + size <= raw.size(); off += size)
    frames.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(off), raw.begin() + static_cast<std::ptrdiff_t>(off + size));
  return frames;
}

// ffmpeg converts to the channels and rate asked for, so pass the file's own values where exact
// samples matter.
std::vector<int16_t> DecodeSound(const std::string& path, int channels, int rate) {
  const std::string raw = Run("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -map 0:a:0 -f s16le -ac " +
                              std::to_string(channels) + " -ar " + std::to_string(rate) + " -");
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// Pictures of different or zero size score 0 and so fail any floor; identical ones score 99, as
// the formula would divide by zero. With every byte off by 5 the mean square is 25, and 65025 / 25
// = 2601 gives 34.15 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// Prints one name=value line for each entry, the form the tests search for; nb_read_frames has a
// value only because of -count_frames.
std::string ProbeStream(const std::string& path, const char* selector, const char* entries) {
  std::string out = Run(std::string("ffprobe -v error -count_frames -select_streams ") + selector +
                        " -show_entries stream=" + entries + " -of default=nw=1 '" + path + "'");
  return out;
}

std::string DecodeErrors(const std::string& path) {
  std::string out;
  const int rc = cwtest::RunCommand("ffmpeg -nostdin -v error -xerror -threads 1 -i '" + path + "' -f null - 2>&1", &out);
  // An empty result means success, so a failure without any message is given a text of its own.
  if (rc != 0 && out.empty()) out = "ffmpeg exit " + std::to_string(rc);
  return out;
}

}  // namespace outkit
