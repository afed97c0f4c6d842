#pragma once
// Pieces the encoding instance's output graphs share: pins by direction and name, connections
// that report why they failed, the preview branch, and the AVI file writer made through the
// capture graph builder.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dshow/CompressInterfaces.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/PinHelpers.h"

class KvDShowEncodingInst;

namespace outgraph {

template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

using dshow::FirstPin;
IPin* PinByName(IBaseFilter* f, const char16_t* name);
// The first pin of a direction that is not connected yet.
IPin* FirstFreePin(IBaseFilter* f, PIN_DIRECTION want);
// Connects an output to an input with the graph's intelligent connect; a failure is reported
// with what was being connected.
bool ConnectOrReport(KvDShowEncodingInst* inst, IGraphBuilder* graph, IPin* out, IPin* in, const char* what);
// The preview branch: a Smart Tee whose "Preview" pin feeds a video renderer; its "Capture"
// pin becomes the stream's output.  Answers the new output (with a reference) or NULL on a
// failure, which is reported.
IPin* AddPreviewBranch(KvDShowEncodingInst* inst, IGraphBuilder* graph, IPin* out);
// The text of a DirectShow or system code ("error 0x%08X" when there is none).
void ErrorText(HRESULT hr, char* text, size_t size);

// The AVI multiplexer and the file writer for an output path, through the capture graph
// builder: the writer overwrites, the multiplexer's seeking becomes *seeking.  The builder is
// handed out for the streams to be rendered through it (the caller releases both).  False
// after a reported failure.
bool AviFileWriter(KvDShowEncodingInst* inst, IGraphBuilder* graph, const char* path, ICaptureGraphBuilder2** builder,
                   IBaseFilter** mux, IMediaSeeking** seeking);

// A filter bound from a moniker's display name (a compressor of a compressor category); NULL,
// with the code in *hr, when nothing of that name exists.
IBaseFilter* CompressorByName(const std::string& displayName, HRESULT* hr);

// Gives a compressor's output (through its IAMStreamConfig) the chosen WAVEFORMATEX, when its
// current format is a wave format; the block is padded with zeros to 18 bytes.
HRESULT SetChosenAudioFormat(IAMStreamConfig* config, const std::vector<uint8_t>& format);

}  // namespace outgraph
