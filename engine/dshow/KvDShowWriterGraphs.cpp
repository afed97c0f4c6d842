// The encoding instance's output graphs for files that DirectShow writers make themselves: DV
// in AVI (type 1 through the DV Mux, type 2 as separate streams) and Windows Media through the
// WM ASF Writer, with the Windows Media profile manager and the writer pins by name.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/KvJoblist.h"
#include "engine/SystemErrorText.h"
#include "engine/dshow/EditorFilter.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "engine/dshow/OutputGraphKit.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/AsfWriter.h"
#include "platform/dshow/filters/DvEncoder.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinModule.h"
#include "platform/win/WinStrings.h"
#include "platform/wmf/WmProfile.h"

using namespace outgraph;

namespace {

// The encoder's resolution for a size kind: 1 half, 2 quarter, 3 eighth, else full.
int DvResolution(int sizeKind) {
  switch (sizeKind) {
    case 1: return DVENCODERRESOLUTION_360x240;
    case 2: return DVENCODERRESOLUTION_180x120;
    case 3: return DVENCODERRESOLUTION_88x60;
    default: return DVENCODERRESOLUTION_720x480;
  }
}

// Compares without regard to ASCII case, so "VIDEO" matches "Video". The lengths are compared
// first, which keeps want[i] inside its string during the loop.
bool NameIs(const char16_t* name, const char* want) {
  std::string n = win::WideToUtf8(name);
  if (n.size() != std::strlen(want)) return false;
  for (size_t i = 0; i < n.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(want[i]))) return false;
  return true;
}

// ConnectedTo hands out a reference to the other pin. It is dropped here, because callers only
// want the yes or no.
bool Connected(IPin* p) {
  IPin* other = nullptr;
  const bool c = SUCCEEDED(p->ConnectedTo(&other)) && other;
  if (other) other->Release();
  return c;
}

// Reports a failed step of an output graph with the code's text; answers 0.
int Failed(KvJoblist* j, const char* output, const char* what, HRESULT hr) {
  // Without a job list the failure is silent, but the answer is still 0, so a caller can write
  // result = fail(...) in either case.
  if (j) {
    char text[160];
    ErrorText(hr, text, sizeof text);
    j->Error("%s output: %s (%s).", output, what, text);
  }
  return 0;
}

using CreateProfileManagerFn = HRESULT (*)(IWMProfileManager**);
// Guards the two globals below. Both are read and written only while it is held.
std::mutex g_wmMu;
CreateProfileManagerFn g_createProfileManager = nullptr;
HMODULE g_wmvcore = nullptr;  // stays loaded for the process

}  // namespace

// Walks the filter's pins in their own order and hands out the first unconnected one of the
// direction whose name fits the kind: 0 takes any name, 1 the video names, any other value the
// audio names. "Input 01" and "Input 02" stand in both tables, so for them the name does not tell
// the kind and only "taken" keeps two searches apart. The caller releases the pin; NULL means none
// fits.
IPin* KvDShowEncodingInst::FindFreeWriterPin(IBaseFilter* filter, PIN_DIRECTION direction, int kind, IPin* taken) {
  static const char* const kVideo[] = {"Video", "Input 01", "Input 02", "Video Input 01", "Video Input 02"};
  static const char* const kAudio[] = {"Audio", "Input 01", "Input 02", "Audio Input 01", "Audio Input 02"};
  IEnumPins* e = nullptr;
  if (!filter || FAILED(filter->EnumPins(&e)) || !e) return nullptr;
  IPin* found = nullptr;
  IPin* p = nullptr;
  while (!found && e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    PIN_INFO info{};
    // The order of the tests matters: d is read only after QueryDirection has filled it, and
    // QueryPinInfo comes last, so info.pFilter stays null for a pin that was rejected earlier.
    bool match = SUCCEEDED(p->QueryDirection(&d)) && d == direction && p != taken && !Connected(p) &&
                 SUCCEEDED(p->QueryPinInfo(&info));
    // QueryPinInfo adds a reference to the owning filter. Without this release, each examined pin
    // would keep the filter alive.
    if (info.pFilter) info.pFilter->Release();
    if (match && kind != 0) {
      match = false;
      for (const char* n : kind == 1 ? kVideo : kAudio) match = match || NameIs(info.achName, n);
    }
    if (match) {
      // The reference that Next gave passes to the caller; the pins passed over are released in
      // the other branch.
      found = p;
    } else {
      p->Release();
    }
  }
  e->Release();
  return found;
}

// Finds WMCreateProfileManager at run time and calls it. E_FAIL means that the library or its
// entry point was not found; otherwise the code is the function's own. On success the caller owns
// *manager.
HRESULT KvDShowEncodingInst::CreateWmProfileManager(IWMProfileManager** manager) {
  if (!manager) return E_POINTER;
  *manager = nullptr;
  CreateProfileManagerFn fn = nullptr;
  {
    std::lock_guard<std::mutex> g(g_wmMu);
    if (!g_createProfileManager) {
      // Kept for the process once found (the library stays loaded); a later call tries again.
      if (!g_wmvcore) g_wmvcore = LoadLibraryA("wmvcore.dll");
      if (g_wmvcore)
        g_createProfileManager =
            reinterpret_cast<CreateProfileManagerFn>(GetProcAddress(g_wmvcore, "WMCreateProfileManager"));
    }
    // The pointer is copied under the lock and called after it is released, so making a manager
    // does not hold up other threads.
    fn = g_createProfileManager;
  }
  return fn ? fn(manager) : E_FAIL;
}

// A code without a text adds no message at all, so a caller that must report something needs a
// message of its own, as BuildAsfGraph has.
void KvDShowEncodingInst::ReportSystemError(DWORD code) {
  if (!joblist_) return;
  const std::string text = SystemErrorText(code);
  if (!text.empty()) joblist_->Error("%s", text.c_str());
}

// Checks the settings first, then makes the file end of the graph, then joins each stream to it
// from its editor through a codec. Answers 1, or 0 at the first failure. Filters already in the
// graph are not taken out on a failure; only the references held here are dropped.
int KvDShowEncodingInst::BuildDvAviGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking,
                                         const char* outputPath, int withVideo, int withAudio) {
  KvJoblist* j = joblist_;
  const KvEncodeSettings& s = settings_;
  auto fail = [j](const char* what, HRESULT hr) { return Failed(j, "DV-AVI", what, hr); };
  // The picture size must be the one the DV encoder takes for the chosen size.
  int dvW = 0, dvH = 0;
  // The same DvResolution value later sets the encoder's format, so the size checked here and the
  // size encoded cannot drift apart.
  CDvVideoEncoder::InputSize(DvResolution(s.dvSizeKind), s.dvNtsc != 0, &dvW, &dvH);
  const bool type1 = s.dvType1 != 0;
  // Type 1 turns both streams on whatever the caller asked for: with withAudio 0 and dvType1 1,
  // audio is true and the sound rate is still checked.
  const bool video = withVideo || type1, audio = withAudio || type1;
  // A bitmap height is negative for a top-down picture, so only its magnitude counts: -480 passes
  // where the encoder wants 480.
  if (video && (video_.biWidth != dvW || std::abs(video_.biHeight) != dvH)) {
    if (j)
      j->Error("DV-AVI output: the DV Video Encoder takes pictures of %dx%d; the timeline is rendered at %dx%d.", dvW,
               dvH, static_cast<int>(video_.biWidth), static_cast<int>(std::abs(video_.biHeight)));
    return 0;
  }
  if (audio && s.dvAudioRate != 48000 && s.dvAudioRate != 32000) {
    if (j) j->Error("DV-AVI output: DV sound runs at 48000 or 32000 Hz, not at %d Hz.", s.dvAudioRate);
    return 0;
  }
  ICaptureGraphBuilder2* cgb = nullptr;
  IBaseFilter* mux = nullptr;
  // AviFileWriter reports its own failure, so nothing is added here. From this point cgb and mux
  // are held and must reach the releases at the end.
  if (!AviFileWriter(this, graph, outputPath, &cgb, &mux, seeking)) return 0;
  IBaseFilter* target = mux;  // where the streams go: the AVI multiplexer, or the DV Mux
  IBaseFilter* dvMux = nullptr;
  int result = 1;
  // For type 1 the DV Mux is joined to the AVI multiplexer before any stream exists. Picture and
  // sound then both go into the DV Mux, and the AVI multiplexer receives one interleaved stream.
  if (type1) {
    HRESULT hr = CoCreateInstance(CLSID_DVMux, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&dvMux));
    if (SUCCEEDED(hr)) hr = graph->AddFilter(dvMux, u"DV Mux");
    IPin* out = SUCCEEDED(hr) ? FirstPin(dvMux, PINDIR_OUTPUT) : nullptr;
    IPin* in = SUCCEEDED(hr) ? FirstPin(mux, PINDIR_INPUT) : nullptr;
    if (SUCCEEDED(hr)) hr = out && in ? graph->Connect(out, in) : VFW_E_NOT_FOUND;
    SafeRelease(out);
    SafeRelease(in);
    if (FAILED(hr)) result = fail("the DV Mux could not be added", hr);
    // This may be null after a failure, but result is then 0 and the stream loop does not run.
    target = dvMux;
  }
  // Stream 0 is the picture and stream 1 the sound, the same indices as in editors_. A stream
  // without an editor is skipped without an error, even for type 1.
  for (int stream = 0; result && stream < 2; ++stream) {
    if (!(stream == 0 ? video : audio) || !editors_[stream]) continue;
    IPin* out = FirstPin(editors_[stream], PINDIR_OUTPUT);
    if (out && stream == 0 && showPreview) {
      // The branch answers a pin with its own reference, even when that is the same pin, so the
      // old one is released and the new one takes its place.
      IPin* cap = AddPreviewBranch(this, graph, out);
      out->Release();
      out = cap;
    }
    if (!out) {
      result = 0;
      break;
    }
    IBaseFilter* codec = nullptr;
    HRESULT hr = CoCreateInstance(stream == 0 ? CLSID_DVVidEnc : CLSID_ACMWrapper, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IBaseFilter, reinterpret_cast<void**>(&codec));
    // The standard and size are set before the encoder enters the graph and is connected, because
    // they decide which pictures its input accepts.
    if (SUCCEEDED(hr) && stream == 0) {
      IDVEnc* dv = nullptr;
      hr = codec->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv));
      if (SUCCEEDED(hr))
        hr = dv->put_IFormatResolution(s.dvNtsc ? DVENCODERVIDEOFORMAT_NTSC : DVENCODERVIDEOFORMAT_PAL,
                                       DVENCODERFORMAT_DVSD, DvResolution(s.dvSizeKind), 0, nullptr);
      SafeRelease(dv);
    }
    if (SUCCEEDED(hr)) hr = graph->AddFilter(codec, stream == 0 ? u"Compressor0" : u"Compressor1");
    if (FAILED(hr)) {
      result = fail(stream == 0 ? "the DV Video Encoder could not be made" : "the ACM Wrapper could not be made", hr);
    } else {
      // Connects the editor's pin through the codec to the target, and may add further filters
      // where the formats need them.
      hr = cgb->RenderStream(nullptr, nullptr, out, codec, target);
      if (FAILED(hr))
        result = fail(stream == 0 ? "the picture could not be connected to the DV Video Encoder and the multiplexer"
                                  : "the sound could not be connected to the multiplexer",
                      hr);
    }
    if (result && stream == 1) {
      // The sound goes on as 16-bit stereo at the DV rate: the wrapper's output is connected
      // again with that format when it took another one.
      IPin* cout = FirstPin(codec, PINDIR_OUTPUT);
      IPin* peer = nullptr;
      AM_MEDIA_TYPE mt{};
      // Only a successful ConnectionMediaType fills mt, so its format block is freed inside this
      // branch and nowhere else.
      if (cout && SUCCEEDED(cout->ConnectedTo(&peer)) && peer && SUCCEEDED(cout->ConnectionMediaType(&mt))) {
        // WAVEFORMATEX has 18 bytes, and plain PCM formats may leave out the last field, cbSize. A
        // block of 16 bytes is therefore enough for the fields read here; a shorter one counts as
        // the wrong format.
        const auto* w = mt.cbFormat >= sizeof(WAVEFORMATEX) - 2 ? reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat) : nullptr;
        if (!w || w->nSamplesPerSec != static_cast<DWORD>(s.dvAudioRate) || w->nChannels != 2 || w->wBitsPerSample != 16) {
          CMediaType want;
          want.majortype = MEDIATYPE_Audio;
          want.subtype = MEDIASUBTYPE_PCM;
          want.formattype = FORMAT_WaveFormatEx;
          auto* f = reinterpret_cast<WAVEFORMATEX*>(want.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
          f->wFormatTag = WAVE_FORMAT_PCM;
          f->nChannels = 2;
          f->wBitsPerSample = 16;
          // Two channels of two bytes make 4 bytes a sample frame, so 48000 Hz gives 192000 bytes
          // a second and 32000 Hz gives 128000.
          f->nBlockAlign = 4;
          f->nSamplesPerSec = static_cast<DWORD>(s.dvAudioRate);
          f->nAvgBytesPerSec = 4 * f->nSamplesPerSec;
          want.bFixedSizeSamples = TRUE;
          want.lSampleSize = 4;
          // Disconnect frees only the pin it is given, so both ends must be disconnected before
          // they can be joined again.
          graph->Disconnect(cout);
          graph->Disconnect(peer);
          // ConnectDirect puts no other filter in between: the wrapper must deliver exactly this
          // format and its peer must take it, or the build fails.
          hr = graph->ConnectDirect(cout, peer, &want);
          if (FAILED(hr)) result = fail("the sound could not be converted to the DV sound format", hr);
        }
        FreeMediaType(mt);
      } else if (result) {
        result = fail("the sound is not connected", VFW_E_NOT_CONNECTED);
      }
      SafeRelease(peer);
      SafeRelease(cout);
    }
    SafeRelease(codec);
    SafeRelease(out);
  }
  // The graph keeps its own references to the filters added to it, so they outlive these releases.
  SafeRelease(dvMux);
  SafeRelease(mux);
  SafeRelease(cgb);
  // Drops the seeking interface from AviFileWriter, so a build that failed midway does not leave
  // the caller holding it.
  if (!result && seeking) SafeRelease(*seeking);
  return result;
}

// The order carries this build: the writer gets its file, then its profile, and only then are its
// pins looked up, since the profile decides which inputs the writer has. Answers 1, or 0 at the
// first failure, with *seeking null.
int KvDShowEncodingInst::BuildAsfGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking,
                                       const char* outputPath) {
  KvJoblist* j = joblist_;
  if (seeking) *seeking = nullptr;
  auto fail = [j](const char* what, HRESULT hr) { return Failed(j, "Windows Media", what, hr); };
  ConnectAllSources(1);
  IBaseFilter* writer = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WMAsfWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&writer));
  if (FAILED(hr)) {
    ReportSystemError(static_cast<DWORD>(hr));
    return fail("the WM ASF Writer could not be made", hr);
  }
  int result = 1;
  IFileSinkFilter2* sink = nullptr;
  hr = writer->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink));
  const std::u16string wide = win::Utf8ToWide(outputPath ? outputPath : "");
  if (SUCCEEDED(hr)) hr = sink->SetFileName(wide.c_str(), nullptr);
  if (SUCCEEDED(hr)) hr = sink->SetMode(AM_FILE_OVERWRITE);
  if (SUCCEEDED(hr)) hr = graph->AddFilter(writer, u"ASF Writer");
  SafeRelease(sink);
  if (FAILED(hr)) result = fail("the output file could not be given to the WM ASF Writer", hr);
  IConfigAsfWriter* cfg = nullptr;
  if (result && SUCCEEDED(writer->QueryInterface(IID_IConfigAsfWriter, reinterpret_cast<void**>(&cfg)))) {
    BOOL index = FALSE;
    // The index lets players seek in the finished file. A writer that refuses the setting does not
    // fail the build.
    if (SUCCEEDED(cfg->GetIndexMode(&index)) && !index) cfg->SetIndexMode(TRUE);
    IWMProfileManager* manager = nullptr;
    IWMProfileManager2* manager2 = nullptr;
    IWMProfile* profile = nullptr;
    hr = CreateWmProfileManager(&manager);
    if (FAILED(hr)) {
      result = fail("the Windows Media runtime (wmvcore.dll) is not available", hr);
    } else {
      hr = manager->QueryInterface(IID_IWMProfileManager2, reinterpret_cast<void**>(&manager2));
      // A system profile's index counts within the set of one version, so the version must be
      // chosen before LoadSystemProfile; with another version, the same wmvProfile could name a
      // different profile.
      if (SUCCEEDED(hr)) hr = manager2->SetSystemProfileVersion(WMT_VER_8_0);
      if (SUCCEEDED(hr)) hr = manager->LoadSystemProfile(static_cast<DWORD>(settings_.wmvProfile), &profile);
      if (FAILED(hr)) {
        char what[80];
        std::snprintf(what, sizeof what, "the system profile %d could not be loaded", settings_.wmvProfile);
        result = fail(what, hr);
      } else {
        hr = cfg->ConfigureFilterUsingProfile(profile);
        if (FAILED(hr)) result = fail("the WM ASF Writer could not be configured with the profile", hr);
      }
    }
    SafeRelease(profile);
    SafeRelease(manager2);
    SafeRelease(manager);
  }
  SafeRelease(cfg);
  // Both pins are found before either is connected; the sound never gets the picture's pin.
  IPin* pins[2] = {nullptr, nullptr};
  if (result) {
    // Searching before ConfigureFilterUsingProfile would find the pins of the writer's previous
    // profile.
    pins[0] = FindFreeWriterPin(writer, PINDIR_INPUT, 1);
    pins[1] = FindFreeWriterPin(writer, PINDIR_INPUT, 2, pins[0]);
    // The result is not tested: without the interface *seeking stays null and the build goes on.
    if (seeking) writer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking));
  }
  for (int stream = 0; result && stream < 2; ++stream) {
    if (!editors_[stream]) continue;
    // A missing pin matters only when the timeline has that stream; a profile with an unused audio
    // input passes when there is no sound.
    if (!pins[stream]) {
      if (j)
        j->Error("Windows Media output: the profile has no %s stream for the timeline's %s.",
                 stream == 0 ? "video" : "audio", stream == 0 ? "pictures" : "sound");
      result = 0;
      break;
    }
    IPin* out = FirstPin(editors_[stream], PINDIR_OUTPUT);
    if (out && stream == 0 && showPreview) {
      IPin* cap = AddPreviewBranch(this, graph, out);
      out->Release();
      out = cap;
    }
    // Connect may insert converters between the editor and the writer. A missing output pin is
    // turned into E_POINTER, so it takes the same reporting path as a refused connection.
    hr = out ? graph->Connect(out, pins[stream]) : E_POINTER;
    SafeRelease(out);
    // A stream that cannot be connected fails the build: a file without its sound is no success.
    if (FAILED(hr)) result = fail(stream == 0 ? "the picture could not be connected to the writer"
                                              : "the sound could not be connected to the writer",
                                  hr);
  }
  // Both pins are released here whether or not the loop reached them, including after a break.
  SafeRelease(pins[0]);
  SafeRelease(pins[1]);
  SafeRelease(writer);
  if (!result && seeking) SafeRelease(*seeking);
  return result;
}
