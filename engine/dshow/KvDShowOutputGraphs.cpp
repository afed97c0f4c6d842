// The encoding instance's writer graphs: AVI output (each stream through the compressor chosen
// for it into the AVI Mux and the File Writer) and the audio dub (the picture of a file already
// written, copied, with the rendered sound), and the texts of the failures they meet.
#include <cstdio>

#include "engine/KvJoblist.h"
#include "engine/dshow/EditorFilter.h"
#include "engine/dshow/OutputGraphKit.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/win/WinErrors.h"
#include "platform/win/WinStrings.h"

using namespace outgraph;

namespace {

// Builds the graphs in which a DirectShow writer makes the output file, and turns failure codes
// into messages. BuildWriterGraph picks a builder by output type. The AVI builder and the dub both
// start with the multiplexer and file writer, connect each stream to it, and hand the
// multiplexer's seeking interface to the caller for progress. A failed build returns 0 and leaves
// its filters in the graph for the caller to clear.
const char* OutputName(int type) {
  switch (type) {
    case 3: return "DV-AVI";
    case 5: return "Windows Media";
    default: return "This";
  }
}

const char* StreamName(int stream) { return stream == 0 ? "video" : "audio"; }

// The AVI Mux, its seeking and the capture graph builder that made it with the File Writer.
struct AviWriterParts {
  ICaptureGraphBuilder2* builder = nullptr;
  IBaseFilter* mux = nullptr;
  IMediaSeeking* seeking = nullptr;
  // Also runs after a successful build, where `seeking` has been set to null because the caller
  // now owns it.
  void Release() {
    SafeRelease(seeking);
    SafeRelease(mux);
    SafeRelease(builder);
  }
};

// The chosen sound format on the audio compressor's output, or a reported refusal.
bool ApplyAudioFormat(KvJoblist* j, IAMStreamConfig* config, const std::vector<uint8_t>& format) {
  // With no format chosen, or no configuration interface to set it on, the compressor's own format
  // stands and this counts as success.
  if (!config || format.empty()) return true;
  const HRESULT hr = SetChosenAudioFormat(config, format);
  if (SUCCEEDED(hr)) return true;
  if (j) j->Error("The audio compressor refuses the chosen sound format (%s).", KvDShowEncodingInst::GraphErrorText(hr).c_str());
  return false;
}

}  // namespace

std::string KvDShowEncodingInst::GraphErrorText(HRESULT hr) {
  char text[160] = {};
  ErrorText(hr, text, sizeof text);
  return text;
}

void KvDShowEncodingInst::ReportGraphError(HRESULT hr) {
  if (!joblist_) return;
  char text[160] = {};
  // DirectShow's own text comes first; an empty one is treated like none and the system's text is
  // tried.
  if (AMGetErrorTextA(hr, text, sizeof text) && text[0]) {
    joblist_->Error("%s", text);
    return;
  }
  const uint32_t code = static_cast<uint32_t>(hr);
  // Codes of the form 0x8007xxxx wrap a system error in their low 16 bits: 0x80070070 becomes
  // 0x70, which is 112, disk full. Other codes are passed on whole.
  ReportSystemError((code >> 16) == 0x8007 ? (code & 0xFFFF) : code);
}

// `withVideo` and `withAudio` reach only the two AVI builders. Type 1 has no case here, since MPEG
// output is built by BuildMpegGraph.
int KvDShowEncodingInst::BuildWriterGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking,
                                          const char* outputPath, int withVideo, int withAudio) {
  switch (settings_.outputType) {
    case 2: return BuildAviGraph(graph, showPreview, seeking, outputPath, withVideo, withAudio);
    case 3: return BuildDvAviGraph(graph, showPreview, seeking, outputPath, withVideo, withAudio);
    case 5: return BuildAsfGraph(graph, showPreview, seeking, outputPath);
    default:
      if (joblist_)
        joblist_->Error("%s output is not available in this version of the program.", OutputName(settings_.outputType));
      return 0;
  }
}

// A stream that is not wanted or has no editor is skipped without failing the build. The first
// failure ends the loop, and `*seeking` is then left untouched, so the caller must start it at
// null.
int KvDShowEncodingInst::BuildAviGraph(IGraphBuilder* graph, int showPreview, IMediaSeeking** seeking,
                                       const char* outputPath, int withVideo, int withAudio) {
  KvJoblist* j = joblist_;
  AviWriterParts writer;
  if (!AviFileWriter(this, graph, outputPath, &writer.builder, &writer.mux, &writer.seeking)) return 0;
  HRESULT hr = S_OK;
  int ok = 1;
  for (int stream = 0; stream < 2 && ok; ++stream) {
    if (!(stream == 0 ? withVideo : withAudio) || !editors_[stream]) continue;
    IPin* out = FirstPin(editors_[stream], PINDIR_OUTPUT);
    // Only the picture gets a preview branch. The pin it returns replaces the editor's pin, whose
    // reference is given back first.
    if (out && stream == 0 && showPreview) {
      IPin* cap = AddPreviewBranch(this, graph, out);
      out->Release();
      out = cap;
    }
    if (!out) {
      ok = 0;
      break;
    }
    const std::string& name = stream == 0 ? settings_.aviVideoCompressor : settings_.aviAudioCompressor;
    IBaseFilter* comp = nullptr;
    if (!name.empty()) {
      HRESULT bind = S_OK;
      comp = CompressorByName(name, &bind);
      if (!comp) {
        // The two moniker errors only say that the name led to nothing, so they are exchanged for
        // the code whose text speaks of a missing compressor.
        if (j) j->Error("The %s compressor \"%s\" is not installed (%s).", StreamName(stream), name.c_str(),
                        GraphErrorText(bind == MK_E_NOOBJECT || bind == MK_E_SYNTAX ? CW_E_NO_COMPRESSOR : bind).c_str());
        SafeRelease(out);
        ok = 0;
        break;
      }
    }
    if (!comp) {
      // Uncompressed: straight into the multiplexer.
      IPin* in = FirstFreePin(writer.mux, PINDIR_INPUT);
      hr = in ? graph->Connect(out, in) : VFW_E_NO_ACCEPTABLE_TYPES;
      SafeRelease(in);
      if (FAILED(hr)) {
        if (j) j->Error("The %s stream could not be connected to the AVI writer.", StreamName(stream));
        ReportGraphError(hr);
        ok = 0;
      }
      SafeRelease(out);
      continue;
    }
    // A filter has to be in the graph before its pins can be connected.
    hr = graph->AddFilter(comp, stream == 0 ? u"Compressor0" : u"Compressor1");
    if (FAILED(hr)) {
      ReportGraphError(hr);
      SafeRelease(comp);
      SafeRelease(out);
      ok = 0;
      break;
    }
    IPin* cin = FirstPin(comp, PINDIR_INPUT);
    IPin* cout = FirstPin(comp, PINDIR_OUTPUT);
    IAMVideoCompression* vc = nullptr;
    IAMStreamConfig* sc = nullptr;
    // Both interfaces belong to the compressor's output pin, not to the filter. One that is absent
    // stays null, and the matching settings are then passed over.
    if (cout && stream == 0) cout->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&vc));
    if (cout && stream == 1) cout->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&sc));
    if (!cin || !cout) {
      ok = 0;
    } else {
      // The input side goes first because a compressor derives its output types from the input it
      // was given. If this fails, `second` stays S_OK and the message uses the first code.
      hr = graph->Connect(out, cin);
      HRESULT second = S_OK;
      if (SUCCEEDED(hr)) {
        IPin* min = FirstFreePin(writer.mux, PINDIR_INPUT);
        second = min ? graph->Connect(cout, min) : VFW_E_NO_ACCEPTABLE_TYPES;
        SafeRelease(min);
      }
      if (FAILED(hr) || FAILED(second)) {
        if (j)
          j->Error("The %s compressor does not take the %s stream (%s).", StreamName(stream), StreamName(stream),
                   GraphErrorText(FAILED(hr) ? hr : second).c_str());
        ok = 0;
      }
    }
    if (ok && stream == 0 && vc) {
      // The target's settings: quality 0..10000 and the key-frame rate, where the compressor
      // offers them.
      if (settings_.aviQuality >= 0 || settings_.aviKeyFrameRate >= 0) {
        long caps = 0;
        if (SUCCEEDED(vc->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &caps))) {
          // Settings count in ten-thousandths and the interface expects 0.0 to 1.0, so 7500
          // becomes 0.75. A negative setting leaves the compressor's default alone.
          if ((caps & CompressionCaps_CanQuality) && settings_.aviQuality >= 0) vc->put_Quality(settings_.aviQuality * 0.0001);
          if ((caps & CompressionCaps_CanKeyFrame) && settings_.aviKeyFrameRate >= 0) vc->put_KeyFrameRate(settings_.aviKeyFrameRate);
        }
      }
      if (!settings_.compressorState.empty()) {
        IAMVfwCompressDialogs* dlg = nullptr;
        if (SUCCEEDED(comp->QueryInterface(IID_IAMVfwCompressDialogs, reinterpret_cast<void**>(&dlg))) && dlg) {
          // SetState takes a writable pointer, so it gets a copy and the settings stay unchanged.
          // A state that is refused only leaves a message; the build goes on.
          std::vector<uint8_t> state = settings_.compressorState;
          if (FAILED(dlg->SetState(state.data(), static_cast<int>(state.size()))) && j)
            j->Message("The video compressor's saved settings do not fit it; its defaults are used.");
          dlg->Release();
        }
      }
    }
    if (ok && stream == 1 && !ApplyAudioFormat(j, sc, settings_.aviAudioFormat)) ok = 0;
    // Reached by a stream that went through a compressor, whether or not it connected. The exits
    // further up release what they hold themselves.
    SafeRelease(vc);
    SafeRelease(sc);
    SafeRelease(cin);
    SafeRelease(cout);
    SafeRelease(comp);
    SafeRelease(out);
  }
  // Moves the reference to the caller, who must release it. Clearing the member keeps the Release
  // below from dropping it as well.
  if (ok && seeking) {
    *seeking = writer.seeking;
    writer.seeking = nullptr;
  }
  writer.Release();
  return ok;
}

// Needs the audio editor to be in the graph already; without one the sound step fails and so does
// the build. `videoFile` is only read, and the new file is written to `outputPath`.
int KvDShowEncodingInst::BuildAudioDubGraph(IGraphBuilder* graph, IMediaSeeking** seeking, const char* videoFile,
                                            const char* outputPath) {
  KvJoblist* j = joblist_;
  AviWriterParts writer;
  if (!AviFileWriter(this, graph, outputPath, &writer.builder, &writer.mux, &writer.seeking)) return 0;
  HRESULT hr = S_OK;
  IBaseFilter* src = nullptr;
  const std::u16string wide = win::Utf8ToWide(videoFile ? videoFile : "");
  hr = graph->AddSourceFilter(wide.c_str(), u"Video Src", &src);
  if (FAILED(hr) || !src) {
    if (j) j->Message("video file error %X", static_cast<unsigned>(hr));
    writer.Release();
    return 0;
  }
  IPin* vout = FirstPin(src, PINDIR_OUTPUT);
  IPin* aout = editors_[1] ? FirstPin(editors_[1], PINDIR_OUTPUT) : nullptr;
  IBaseFilter* comp = nullptr;
  IAMStreamConfig* sc = nullptr;
  int ok = 1;
  if (!settings_.aviAudioCompressor.empty()) {
    HRESULT bind = S_OK;
    // A compressor that is named but not installed fails the build before any stream is connected,
    // instead of writing the sound uncompressed.
    comp = CompressorByName(settings_.aviAudioCompressor, &bind);
    if (!comp) {
      if (j) j->Error("The audio compressor \"%s\" is not installed.", settings_.aviAudioCompressor.c_str());
      ok = 0;
    } else {
      graph->AddFilter(comp, u"Compressor1");
      IPin* cout = FirstPin(comp, PINDIR_OUTPUT);
      // Fetched now, while the pin is at hand, and used after the sound has been connected.
      if (cout) cout->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&sc));
      SafeRelease(cout);
    }
  }
  // Each stream through the capture graph builder into the multiplexer; a stream that does not
  // get there fails the build, so that no file without it is written as if whole.
  if (ok) {
    // No compressor is passed between source and multiplexer, so the picture goes over as it is
    // stored.
    hr = vout ? writer.builder->RenderStream(nullptr, nullptr, vout, nullptr, writer.mux) : VFW_E_NOT_FOUND;
    if (FAILED(hr)) {
      if (j) j->Error("The picture of \"%s\" could not be copied into the output (%s).", videoFile, GraphErrorText(hr).c_str());
      ok = 0;
    }
  }
  if (ok) {
    // `comp` is null when no compressor was chosen, and the sound then goes in uncompressed.
    hr = aout ? writer.builder->RenderStream(nullptr, nullptr, aout, comp, writer.mux) : VFW_E_NOT_FOUND;
    if (FAILED(hr)) {
      if (j) j->Error("The sound could not be connected to the AVI writer (%s).", GraphErrorText(hr).c_str());
      ok = 0;
    }
  }
  // Without a compressor `sc` is null and this passes, so a chosen format matters only together
  // with a compressor.
  if (ok && !ApplyAudioFormat(j, sc, settings_.aviAudioFormat)) ok = 0;
  SafeRelease(sc);
  SafeRelease(comp);
  SafeRelease(aout);
  SafeRelease(vout);
  SafeRelease(src);
  if (ok && seeking) {
    *seeking = writer.seeking;
    writer.seeking = nullptr;
  }
  writer.Release();
  return ok;
}
