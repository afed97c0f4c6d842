#pragma once
// What the encoding instance's output-graph builders share: pins by direction and name, the
// preview branch, connections that report their failure, the File Writer and AVI Mux made
// through the capture graph builder, compressors bound by their moniker display names and the
// chosen sound format set on a compressor's output.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dshow/CompressInterfaces.h"
#include "platform/dshow/GraphInterfaces.h"

class KvDShowEncodingInst;

namespace graphkit {

template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The first pin of that direction (with a reference), NULL when none.
IPin* FirstPin(IBaseFilter* f, PIN_DIRECTION want);
// The first pin of that direction that is not connected yet.
IPin* FirstFreePin(IBaseFilter* f, PIN_DIRECTION want);
IPin* PinByName(IBaseFilter* f, const char16_t* name);

// Connects an output to an input with the graph's intelligent connect; a failure is reported
// with what was being connected and answers false.
bool ConnectOrReport(KvDShowEncodingInst* inst, IGraphBuilder* graph, IPin* out, IPin* in, const char* what);

// The preview branch: a Smart Tee whose "Preview" pin feeds a video renderer; its "Capture"
// pin becomes the stream's output.  Answers the new output (with a reference) or NULL on a
// failure, which is reported.
IPin* AddPreviewBranch(KvDShowEncodingInst* inst, IGraphBuilder* graph, IPin* out);

// The capture graph builder over `graph` with the AVI Mux and the File Writer of `path` (in
// overwrite mode).  Answers the builder, the multiplexer and its seeking interface (each with
// a reference), or S_FALSE-free failure codes.
struct AviWriterParts {
  ICaptureGraphBuilder2* builder = nullptr;
  IBaseFilter* mux = nullptr;
  IMediaSeeking* seeking = nullptr;
  void Release();
};
HRESULT MakeAviWriter(IGraphBuilder* graph, const char* path, AviWriterParts* parts);

// A filter bound from a moniker's display name; NULL (with the code in *hr) when nothing of
// that name exists.
IBaseFilter* CompressorByName(const std::string& displayName, HRESULT* hr);

// Gives the compressor's output (through its IAMStreamConfig) the chosen WAVEFORMATEX, when its
// current format is a wave format; the block is padded with zeros to 18 bytes.
HRESULT SetChosenAudioFormat(IAMStreamConfig* config, const std::vector<uint8_t>& format);

}  // namespace graphkit
