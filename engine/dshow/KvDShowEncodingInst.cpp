// The encoding instance: object, formats, timeline render, source connection and timeline
// edits during a run.  The runs and the output graphs are in KvDShowEncodingRun.cpp.
#include "engine/dshow/KvDShowEncodingInst.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/GraphHelpers.h"
#include "engine/KvClip.h"
#include "engine/KvClipInst.h"
#include "engine/KvFile.h"
#include "engine/KvFilter.h"
#include "engine/KvJoblist.h"
#include "engine/KvTarget.h"
#include "engine/KvTrackInst.h"
#include "engine/KvUserClipInst.h"
#include "engine/StreamLock.h"
#include "engine/dshow/AudioEditorFilter.h"
#include "engine/dshow/VideoEditorFilter.h"
#include "platform/win/WinMediaTypes.h"

const uint8_t KvEncodeSettings::kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

KvEncodeSettings::KvEncodeSettings() {
  std::memcpy(intraMatrix, kDefaultIntra, 64);
  std::memset(interMatrix, 16, 64);
}

namespace {

// The cast cuts off the fraction, so adding a half rounds to nearest for values from zero up, such
// as the frame numbers in the clip log: 74.6 becomes 75.
int64_t Round(double v) { return static_cast<int64_t>(v + 0.5); }

std::string BaseName(const std::string& path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

KvDShowEncodingInst::KvDShowEncodingInst(KvTarget* target, IGraphBuilder* graph, const KvEncodeSettings& settings)
    : KvTargetInst(target, graph), settings_(settings) {}

KvDShowEncodingInst::~KvDShowEncodingInst() {
  // Reset deletes the track instances first; the clip instances that Forget set aside in removed_
  // belong to no track any more and are deleted here.
  Reset();
  for (KvClipInst* ci : removed_) delete ci;
  Detach();
}

void KvDShowEncodingInst::AddTrackInst(int stream, KvTrackInst* track) {
  // The instance owns its tracks from here on, as Reset deletes them. The order of adding is the
  // layering order: RenderSample composes the first track at the bottom, and stops looking at the
  // first one with a nonzero track value.
  if (stream == 0 || stream == 1) streams_[stream].tracks.push_back(track);
}

int KvDShowEncodingInst::GetTrackCount(int stream) const {
  return stream == 0 || stream == 1 ? static_cast<int>(streams_[stream].tracks.size()) : 0;
}

void KvDShowEncodingInst::SetEditor(int stream, EditorFilter* filter) {
  if (stream == 0 || stream == 1) editors_[stream] = filter;
}

void KvDShowEncodingInst::EditorGone(EditorFilter* filter) {
  bool was = false;
  for (auto& e : editors_)
    if (e == filter) {
      e = nullptr;
      was = true;
    }
  // A preview's instance observes the timeline while its graph lives; when the graph lets the
  // last editor go, nothing renders any more.  (The filter still holds its reference here.)
  if (was && preview_ && !editors_[0] && !editors_[1]) Detach();
}

void KvDShowEncodingInst::BeginStop() {
  // The flag goes up before the lock is taken. A ConnectSource that gets the lock later sees the
  // flag and refuses, so after this wait no new connection can begin.
  stopping_.store(1);
  // A connection in progress ends before the stop goes on.
  std::lock_guard<std::recursive_mutex> g(connectLock_);
}

void KvDShowEncodingInst::SetRunError(const std::string& text) {
  std::lock_guard<std::mutex> g(errorLock_);
  // Only the first error is kept, since later ones are often its consequences.
  if (runError_.empty()) runError_ = text;
}

std::string KvDShowEncodingInst::GetRunError() {
  std::lock_guard<std::mutex> g(errorLock_);
  return runError_;
}

REFERENCE_TIME KvDShowEncodingInst::ComputeDuration() {
  if (settings_.computeDuration) return settings_.computeDuration();
  // The output timeline starts at 0: its length is the latest end of any clip or track filter.
  REFERENCE_TIME latest = 0;
  for (auto& s : streams_)
    for (KvTrackInst* ti : s.tracks) {
      KvClip* track = ti->GetTrack();
      for (int i = 0; i < track->GetChildCount(); ++i) latest = std::max(latest, SecondsToUnits(track->GetChild(i)->GetEnd()));
      for (int i = 0; i < track->GetFilterCount(); ++i)
        latest = std::max(latest, SecondsToUnits(track->GetFilter(i)->GetEnd()));
    }
  return latest;
}

const CMediaType* KvDShowEncodingInst::GetVideoMediaType() {
  // Built on first use and kept until Reset, so a change to video_ after that does not show in the
  // type already made.
  if (!videoMt_) {
    auto mt = std::make_unique<CMediaType>();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_RGB24);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetSampleSize(static_cast<ULONG>(GetVideoFrameSize()));
    VIDEOINFOHEADER vih{};
    vih.bmiHeader = video_;
    mt->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    videoMt_ = std::move(mt);
  }
  return videoMt_.get();
}

const CMediaType* KvDShowEncodingInst::GetAudioMediaType() {
  if (!audioMt_) {
    auto mt = std::make_unique<CMediaType>();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_PCM);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetSampleSize(audio_.nBlockAlign ? audio_.nBlockAlign : 1);
    mt->SetFormat(reinterpret_cast<const BYTE*>(&audio_), sizeof audio_);
    audioMt_ = std::move(mt);
  }
  return audioMt_.get();
}

// ---- buffers ----------------------------------------------------------------------------------

int64_t KvDShowEncodingInst::UnitSize(int stream) const {
  return stream == 0 ? const_cast<KvDShowEncodingInst*>(this)->GetVideoFrameSize()
                     : const_cast<KvDShowEncodingInst*>(this)->GetAudioFrameSize();
}

REFERENCE_TIME KvDShowEncodingInst::UnitDuration(int stream) const {
  // The result is in units of 100 ns with the fraction cut off: 25 pictures a second give 400000,
  // and 30 give 333333. Without a rate the value is that of 29.97 pictures a second.
  if (stream == 0) return frameRate_ > 0 ? static_cast<REFERENCE_TIME>(1e7 / frameRate_) : 333667;
  // A sound unit is 1152 sample frames: at 44100 Hz it lasts 261224 units, which is also the value
  // used when no rate is set.
  return audio_.nSamplesPerSec ? static_cast<REFERENCE_TIME>(1152.0 / audio_.nSamplesPerSec * 1e7) : 261224;
}

REFERENCE_TIME KvDShowEncodingInst::GetDeliveryStop(int stream) const {
  const REFERENCE_TIME start = rangeStart_.load(), stop = rangeStop_.load();
  if (settings_.outputType == 1 || IsPreview() || frameRate_ <= 0 || stop <= start)
    return stop + (stream == 0 ? videoTail_.load() : 0);
  // A file writer takes whole pictures, as many as the range holds to the nearest one (as the MPEG
  // encoder's frame limit counts them), and its sound ends with the last of them.
  const auto pictures =
      std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(stop - start) * frameRate_ * 1e-7 + 0.5));
  // The picture stop is a multiple of the truncated unit, while the sound stop below is rounded
  // from the exact rate. A range of 1.03 s at 25 pictures a second holds 25.75, so 26 are taken
  // and both stops are 10400000 after the start. For 30 pictures at 30 a second they differ:
  // 9999990 and 10000000.
  if (stream == 0) return start + pictures * UnitDuration(0);
  return start + std::llround(static_cast<double>(pictures) * 1e7 / frameRate_);
}

uint8_t* KvDShowEncodingInst::AllocBuffer(int stream) {
  const size_t n = static_cast<size_t>(std::max<int64_t>(UnitSize(stream), 1));
  // The pool owns the zero-filled block, so callers must not free it and must not keep it past
  // FreeBuffers, which RenderSample calls at its end.
  streams_[stream].pool.emplace_back(new uint8_t[n]());
  return streams_[stream].pool.back().get();
}

void KvDShowEncodingInst::FreeBuffers(int stream) {
  streams_[stream].pool.clear();
  streams_[stream].scratch.reset();
}

// ---- render -----------------------------------------------------------------------------------

uint8_t* KvDShowEncodingInst::ConvertInput(int stream, uint8_t* dest, KvClipInst* ci) {
  uint8_t* data = static_cast<uint8_t*>(ci->GetData());
  // Sound is not converted; the caller gets the pointer to the clip's own data and must not write
  // to it.
  if (stream == 1) return data;
  const BITMAPINFOHEADER* f = ci->GetVideoFormat();
  const int w = video_.biWidth, h = std::abs(video_.biHeight);
  const int sw = f->biWidth, sh = std::abs(f->biHeight);
  // Source rows are padded to a multiple of four bytes: 10 pixels take 30 bytes and occupy 32.
  const int64_t srcStride = (static_cast<int64_t>(sw) * 3 + 3) & ~int64_t{3};
  // The picture must be what the pin's format says it is: 24 bits, and as many bytes as its
  // rows need (a short sample would be read past its end).
  if (f->biBitCount != 24 || sw <= 0 || sh <= 0 || ci->GetDataValue() < srcStride * sh) return nullptr;
  const bool topDown = f->biHeight < 0;
  // A picture that already fits is returned where it lies, without a copy. The result can
  // therefore point into the clip's data instead of dest, and RenderSample compares it with out
  // before it changes anything.
  if (sw == w && sh == h && !topDown && video_.biBitCount == 24) return data;
  if (!dest) dest = AllocBuffer(0);
  const int64_t dstStride = static_cast<int64_t>(w) * 3;
  int prev = -1;
  for (int i = 0; i < h; ++i) {
    // Picks the nearest source row, without blending. With 240 source rows for 480, rows 1 and 2
    // both give row 1, and row 479 gives 240, which the limit brings back to the last row, 239.
    int si = std::min(static_cast<int>(static_cast<double>(i) * sh / h + 0.5), sh - 1);
    uint8_t* drow = dest + dstStride * i;
    // A repeated source row is copied from the output row just written, which saves scaling it
    // again. Since prev starts at -1, row 0 never takes this path and never reads before the
    // buffer.
    if (si == prev) {
      std::memcpy(drow, drow - dstStride, static_cast<size_t>(dstStride));
      continue;
    }
    prev = si;
    // The output is stored bottom row first, so a top-down source is read from its last row
    // upwards.
    const uint8_t* srow = data + srcStride * (topDown ? sh - 1 - si : si);
    for (int j = 0; j < w; ++j) {
      int sj = std::min(static_cast<int>(static_cast<double>(j) * sw / w + 0.5), sw - 1);
      std::memcpy(drow + j * 3, srow + sj * 3, 3);
    }
  }
  return dest;
}

void KvDShowEncodingInst::ApplyEffect(int stream, KvFilter* f, uint8_t* buf, REFERENCE_TIME t, REFERENCE_TIME e) {
  const double s0 = t * 1e-7, s1 = e * 1e-7;
  if (stream == 0)
    f->ApplyVideoEffect(&video_, buf, s0, s1);
  else
    f->ApplyAudioEffect(&audio_, buf, static_cast<int>(UnitSize(1)), s0, s1);
}

void KvDShowEncodingInst::ApplyTransition(int stream, KvFilter* f, const uint8_t* first, const uint8_t* second,
                                          uint8_t* dest, REFERENCE_TIME t, REFERENCE_TIME e) {
  // The filter must not write over a picture it still reads. When dest is also one of the inputs,
  // the result goes to the scratch buffer and is copied back afterwards; the scratch is made once
  // and serves the further transitions of the same sample.
  const double s0 = t * 1e-7, s1 = e * 1e-7;
  const size_t n = static_cast<size_t>(UnitSize(stream));
  uint8_t* target = dest;
  if (dest == first || dest == second) {
    if (!streams_[stream].scratch) streams_[stream].scratch.reset(new uint8_t[n]());
    target = streams_[stream].scratch.get();
  }
  if (stream == 0)
    f->ApplyVideoTransition(&video_, first, second, target, s0, s1);
  else
    f->ApplyAudioTransition(&audio_, static_cast<int>(n), first, second, target, s0, s1);
  if (target != dest) std::memcpy(dest, target, n);
}

int KvDShowEncodingInst::RenderSample(int stream, REFERENCE_TIME t, uint8_t* out) {
  // Works in two passes. The first reads the clips of each track at t and finds which tracks
  // matter; the second composes those from bottom to top, each through out, and mixes an overlay
  // track with the nearest result below it. The effects track is applied last, to the finished
  // unit. The answer is 0 only for an unknown stream.
  if (stream != 0 && stream != 1) return 0;
  const size_t size = static_cast<size_t>(UnitSize(stream));
  const REFERENCE_TIME d = UnitDuration(stream);
  // Clips and filters are chosen by the middle of the unit, not its start. At 25 pictures a second
  // the unit at 400000 has its middle at 600000, so a filter that starts at 500000 already applies
  // to it.
  const REFERENCE_TIME e = t + d, m = t + d / 2;
  // The clip lock is held for the whole sample: an edit waits for it, and no clip instance the
  // render collected can go while it is used.
  StreamLock clipLock(ClipLock(stream));
  StreamState& ss = streams_[stream];
  if (ss.tracks.empty()) {
    std::memset(out, 0, size);
    return 1;
  }
  struct TrackUse {
    KvTrackInst* track;
    std::vector<KvClipInst*> clips;
    bool twoClip = false, overlay = false, contributes = false;
    uint8_t* result = nullptr;
  };
  std::vector<TrackUse> uses;
  int bottom = -1, top = -1;
  KvTrackInst* effectsTrack = nullptr;
  auto active = [m](KvFilter* f) {
    return f->IsEnabled() && SecondsToUnits(f->GetStart()) <= m && m <= SecondsToUnits(f->GetEnd());
  };
  for (KvTrackInst* ti : ss.tracks) {
    // The first track with a nonzero track value ends the scan: its clips are not read, and tracks
    // behind it take no part in the render.
    if (ti->GetTrack()->GetTrackValue() != 0) {
      effectsTrack = ti;
      break;
    }
    TrackUse u{ti, {}};
    ti->CollectAt(m, u.clips);
    int n = 0;
    for (KvClipInst* ci : u.clips)
      if (ci->GetClip()->IsEnabled() && ci->ReadAt(t)) ++n;
    u.contributes = n >= 1;
    {
      // The filter lock is taken inside the clip lock, here and in the later passes; code that
      // needs both must keep this order.
      StreamLock fl(FilterLock(stream));
      KvClip* track = ti->GetTrack();
      for (int i = 0; i < track->GetFilterCount(); ++i) {
        KvFilter* f = track->GetFilter(i);
        if (!active(f)) continue;
        int kind = f->GetKind();
        // Kind 1 changes a picture in place, so it makes even a track without clip data
        // contribute. Kind 2 joins two clips of the same track and counts only if both delivered
        // data. Kind 3 joins the track with what lies below.
        if (kind == 1) u.contributes = true;
        if (kind == 2 && n >= 2) u.twoClip = true;
        if (kind == 3) u.overlay = true;
      }
    }
    uses.push_back(std::move(u));
    const int idx = static_cast<int>(uses.size()) - 1;
    if (uses[static_cast<size_t>(idx)].contributes) {
      // A contributing track without an overlay hides everything under it, so the composition can
      // start there. With two plain tracks and an overlay track on top, bottom ends at 1 and top
      // at 2, and track 0 is never composed.
      if (bottom < 0 || !uses[static_cast<size_t>(idx)].overlay) bottom = idx;
      top = idx;
    }
  }
  if (top < 0) {
    std::memset(out, 0, size);
  } else {
    for (int i = bottom; i <= top; ++i) {
      TrackUse& u = uses[static_cast<size_t>(i)];
      if (!u.contributes) {
        for (KvClipInst* ci : u.clips) ci->ReleaseData();
        continue;
      }
      uint8_t* cur = out;
      uint8_t* second = nullptr;
      bool took = false;
      // Walks the clips from the last to the first. The last one with usable data becomes cur;
      // only a two-clip transition goes on to look for second, which is therefore a clip earlier
      // in the list.
      for (auto it = u.clips.rbegin(); it != u.clips.rend(); ++it) {
        KvClipInst* ci = *it;
        if (!ci->GetData()) continue;
        if (!took) {
          uint8_t* c = ConvertInput(stream, cur, ci);
          if (!c) continue;
          cur = c;
          took = true;
          if (!u.twoClip) break;
        } else {
          // The null dest makes a conversion use a pool buffer, because out may already hold cur.
          uint8_t* c = ConvertInput(stream, nullptr, ci);
          if (c) second = c;
        }
      }
      // No clip gave a picture, but an effect made the track contribute, so the effect works on a
      // zeroed unit.
      if (!took) std::memset(cur, 0, size);
      {
        StreamLock fl(FilterLock(stream));
        KvClip* track = u.track->GetTrack();
        for (int k = 0; k < track->GetFilterCount(); ++k) {
          KvFilter* f = track->GetFilter(k);
          if (!active(f)) continue;
          int kind = f->GetKind();
          if (kind == 1) {
            if (cur != out && cur != second) {
              // Never change a clip's picture where it lies (the pin's buffer).
              std::memcpy(out, cur, size);
              cur = out;
            }
            ApplyEffect(stream, f, cur, t, e);
          } else if (kind == 2 && u.twoClip && second) {
            // The earlier clip goes in as the first picture and the later one as the second. Here
            // cur may be out itself, the case ApplyTransition handles with its scratch buffer.
            ApplyTransition(stream, f, second, cur, out, t, e);
            cur = out;
          }
        }
        if (u.overlay) {
          uint8_t* below = nullptr;
          // Tracks that do not contribute have no result and are stepped over. If nothing lies
          // below, the kind 3 filters are left out and the track's own picture stands.
          for (int j = i - 1; j >= bottom && !below; --j) below = uses[static_cast<size_t>(j)].result;
          if (below)
            for (int k = 0; k < track->GetFilterCount(); ++k) {
              KvFilter* f = track->GetFilter(k);
              if (active(f) && f->GetKind() == 3) {
                ApplyTransition(stream, f, below, cur, out, t, e);
                cur = out;
              }
            }
        }
      }
      // The next track writes into out again, so each track below the top saves its picture for a
      // later overlay. The top track needs no copy, only its picture in out.
      if (i < top) {
        u.result = AllocBuffer(stream);
        std::memcpy(u.result, cur, size);
      } else if (cur != out) {
        std::memcpy(out, cur, size);
      }
      for (KvClipInst* ci : u.clips) ci->ReleaseData();
    }
  }
  // Tracks outside the composed span were read in the first pass too, so their clip data must be
  // released as well.
  for (int i = 0; i < static_cast<int>(uses.size()); ++i)
    if (i < bottom || i > top)
      for (KvClipInst* ci : uses[static_cast<size_t>(i)].clips) ci->ReleaseData();
  if (effectsTrack) {
    StreamLock fl(FilterLock(stream));
    KvClip* track = effectsTrack->GetTrack();
    for (int k = 0; k < track->GetFilterCount(); ++k) {
      KvFilter* f = track->GetFilter(k);
      if (active(f) && f->GetKind() == 1) ApplyEffect(stream, f, out, t, e);
    }
  }
  // Pool buffers and scratch live for one sample only; the saved track results are invalid from
  // here on.
  FreeBuffers(stream);
  return 1;
}

// ---- sources ----------------------------------------------------------------------------------

EditorInputPin* KvDShowEncodingInst::FindClipInput(KvClipInst* ci) {
  if (!ci) return nullptr;
  std::lock_guard<std::recursive_mutex> g(mapLock_);
  auto& map = streams_[ci->GetStream() == 1 ? 1 : 0].clipToPin;
  auto it = map.find(ci);
  return it == map.end() ? nullptr : it->second;
}

KvClipInst* KvDShowEncodingInst::FindInputEntry(int stream, EditorInputPin* pin) {
  if (stream != 0 && stream != 1) return nullptr;
  std::lock_guard<std::recursive_mutex> g(mapLock_);
  auto& map = streams_[stream].pinToClip;
  auto it = map.find(pin);
  return it == map.end() ? nullptr : it->second;
}

HRESULT KvDShowEncodingInst::ConnectSource(KvClipInst* ci, int startNow, REFERENCE_TIME sourceTime) {
  // Makes a pin, builds the file's source chain up to it, enters the pin in the editor and both
  // maps, and then positions the upstream. Until AddInputPin succeeds the pin belongs to this
  // method, so each earlier failure deletes it.
  KvFile* file = ci->GetClip()->GetSource();
  if (!file || ci->noSource) return E_FAIL;
  std::lock_guard<std::recursive_mutex> lock(connectLock_);
  ci->noSource = 1;  // a failed attempt is not repeated
  const int stream = ci->GetStream() == 1 ? 1 : 0;
  EditorFilter* editor = editors_[stream];
  if (!editor || stopping_.load() || !joblist_) return E_FAIL;
  EditorInputPin* pin = editor->CreateInputPin();
  if (!pin) return E_OUTOFMEMORY;
  // The filter's name carries the whole address: two clips never share a name.
  char num[32];
  auto r = std::to_chars(num, num + sizeof num, reinterpret_cast<uintptr_t>(ci), 16);
  std::string name = "File " + std::string(num, r.ptr);
  IBaseFilter* source = nullptr;
  HRESULT hr = joblist_->AddSourceFilter(graph_, file->GetFileName(), file->GetProperty("TYPE"),
                                         file->GetProperty("SUBTYPE"), name, &source);
  if (FAILED(hr) || !source) {
    joblist_->Log("[Error] File %s not connected(%X)", file->GetFileName().c_str(), static_cast<unsigned>(hr));
    delete pin;
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = BuildSourceGraph(graph_, source, pin, stream == 0 ? 1 : 0, preview_);
  if (FAILED(hr)) {
    if (stream == 1) joblist_->Message("Audio connect error %X", static_cast<unsigned>(hr));
    else joblist_->Log("[Error] File %s not connected(%X)", file->GetFileName().c_str(), static_cast<unsigned>(hr));
    graph_->RemoveFilter(source);
    source->Release();
    delete pin;
    return hr;
  }
  source->Release();
  if (!editor->AddInputPin(pin)) {
    pin->Disconnect();
    delete pin;
    return E_FAIL;
  }
  const REFERENCE_TIME inPoint = SecondsToUnits(ci->GetInPoint());
  // The target is set before the clip can be looked up through the maps, so the pin has a valid
  // position from the start; the seek below may replace it.
  pin->SetSeekTarget(inPoint);
  CMediaType& mt = pin->CurrentMediaType();
  if (stream == 0) {
    auto* vp = static_cast<VideoEditorInputPin*>(pin);
    vp->SetFrameDuration(UnitDuration(0));
    if (mt.Format() && mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
      *ci->GetVideoFormat() = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader;
  } else {
    auto* ap = static_cast<AudioEditorInputPin*>(pin);
    ap->SetBlockDuration(UnitDuration(1));
    ap->SetBlockAlign(audio_.nBlockAlign);
  }
  ci->noSource = 0;
  {
    // Both directions are entered under one hold of the lock, so a lookup by clip and one by pin
    // cannot disagree.
    std::lock_guard<std::recursive_mutex> g(mapLock_);
    streams_[stream].clipToPin[ci] = pin;
    streams_[stream].pinToClip[pin] = ci;
  }
  REFERENCE_TIME position = inPoint;
  bool seek = true;
  // A range start above zero decides the position, even over sourceTime. If it maps to 25 s in a
  // source that ends at 30 s, the upstream is sent to 25 s; if it maps to the end or later, the
  // clip is neither positioned nor started here. Otherwise a preview joins at sourceTime when
  // started at once, and the remaining cases begin at the in point.
  if (rangeStart_.load() > 0) {
    const REFERENCE_TIME s = ci->MapTime(rangeStart_.load());
    seek = s < SecondsToUnits(ci->GetSourceEnd());
    position = s;
  } else if (preview_) {
    position = startNow ? sourceTime : inPoint;
  }
  if (seek) {
    pin->SetSeekTarget(position);
    pin->SeekUpstream(position);
    if (startNow && !stopping_.load()) SetFilterChainState(pin, 2);
  }
  return S_OK;
}

void KvDShowEncodingInst::ConnectAllSources(int windowsMediaOnly) {
  // Meant for the time before any clip is connected: unlike ConnectSourcesIn, it does not look for
  // an existing pin. A failed clip does not stop the loop; ConnectSource leaves it marked with
  // noSource.
  for (int stream = 0; stream < 2; ++stream) {
    if (!editors_[stream]) continue;
    for (KvTrackInst* ti : streams_[stream].tracks)
      for (int i = 0; i < ti->GetCount(); ++i) {
        KvClipInst* ci = ti->GetInstAt(i);
        KvFile* f = ci->GetClip()->GetSource();
        if (!windowsMediaOnly || (f && f->GetProperty("TYPE") == "ASF")) ConnectSource(ci, 0, 0);
      }
  }
}

void KvDShowEncodingInst::ConnectSourcesIn(REFERENCE_TIME from, REFERENCE_TIME to) {
  for (int stream = 0; stream < 2; ++stream) {
    if (!editors_[stream]) continue;
    for (KvTrackInst* ti : streams_[stream].tracks)
      for (int i = 0; i < ti->GetCount(); ++i) {
        KvClipInst* ci = ti->GetInstAt(i);
        // Both comparisons include the ends, so for a range of 10 to 20 s a clip that ends exactly
        // at 10 s is connected too.
        if (SecondsToUnits(ci->GetEnd()) >= from && SecondsToUnits(ci->GetStart()) <= to && !FindClipInput(ci))
          ConnectSource(ci, 0, 0);
      }
  }
}

void* KvDShowEncodingInst::ReadClipData(KvClipInst* ci, REFERENCE_TIME t, intptr_t* value) {
  // A clip without a pin is connected on its first read and started at t, so sources not prepared
  // beforehand still work. After a failed attempt noSource makes later reads answer null quickly.
  EditorInputPin* pin = FindClipInput(ci);
  if (!pin) {
    if (FAILED(ConnectSource(ci, 1, t))) return nullptr;
    pin = FindClipInput(ci);
    if (!pin) return nullptr;
  }
  const int stream = ci->GetStream() == 1 ? 1 : 0;
  if (stream == 0 && !rangeMode_ && !preview_ && !ci->logged && joblist_) {
    KvClip* c = ci->GetClip();
    const double fr = c->GetFrameRate();
    // Logged once per clip, as source frame numbers: at 25 frames a second, an in point of 2 s and
    // a clip from 3 to 8 s give 50 and 175.
    joblist_->LogResource(1022, ++clipLog_, BaseName(c->GetSource()->GetFileName()).c_str(),
                          static_cast<int>(Round(fr * ci->GetInPoint())),
                          static_cast<int>(Round(fr * (ci->GetInPoint() + ci->GetEnd() - ci->GetStart()))));
    ci->logged = 1;
  }
  // The mark is read and cleared before the read, so an edit causes one seek and not one for each
  // following unit.
  const int seek = ci->IsUpdated();
  ci->ClearUpdated();
  if (stream == 0) {
    int64_t size = 0;
    uint8_t* p = static_cast<VideoEditorInputPin*>(pin)->ReadFrame(t, &size, seek);
    if (value) *value = static_cast<intptr_t>(size);
    return p;
  }
  if (value) *value = static_cast<intptr_t>(UnitSize(1));
  return static_cast<AudioEditorInputPin*>(pin)->ReadBlock(t, seek);
}

// ---- edits during the run ---------------------------------------------------------------------

void KvDShowEncodingInst::Forget(KvClipInst* ci) {
  // A user clip instance is deleted at once. One with a pin is still named in the pin maps, so it
  // is marked, the stale flag is raised and it is parked in removed_ instead; deleting it here
  // would leave the maps with a dangling pointer. One without a pin can go straight away.
  if (dynamic_cast<KvUserClipInst*>(ci)) {
    delete ci;
    return;
  }
  if (FindClipInput(ci)) {
    ci->removalPending = 1;
    stale_.store(1);
    removed_.push_back(ci);
    return;
  }
  delete ci;
}

int KvDShowEncodingInst::ClipChanged(int stream, KvObject* object, int change) {
  auto* clip = dynamic_cast<KvClip*>(object);
  if (!clip || (stream != 0 && stream != 1) || change < 1 || change > 3) return KvTargetInst::ClipChanged(stream, object, change);
  auto& tracks = streams_[stream].tracks;
  // Change 3 takes the clip out, change 2 handles one that was edited or moved, and change 1 goes
  // directly to the search for its parent track below. Each handled case also resets the range and
  // then calls the base class.
  if (change == 3) {
    KvTrackInst* owner = nullptr;
    KvClipInst* ci = nullptr;
    for (KvTrackInst* ti : tracks)
      if ((ci = ti->FindInst(clip))) {
        owner = ti;
        break;
      }
    if (!owner) return KvTargetInst::ClipChanged(stream, object, change);
    // The track is rebuilt before Forget, which may delete the instance immediately.
    owner->Rebuild(nullptr);
    Forget(ci);
    ResetRange();
    return KvTargetInst::ClipChanged(stream, object, change);
  }
  KvClipInst* moved = nullptr;
  if (change == 2) {
    for (KvTrackInst* ti : tracks) {
      KvClipInst* ci = ti->FindInst(clip);
      if (!ci) continue;
      if (ti->GetTrack() == clip->GetParent()) {
        ti->Rebuild(nullptr);
        ci->Update();
        ResetRange();
        return KvTargetInst::ClipChanged(stream, object, change);
      }
      // The clip now has another parent track. Its instance is taken out here and handed to the
      // new track below, so an existing source connection is kept instead of being built again.
      ti->Remove(ci);
      moved = ci;
      break;
    }
  }
  for (KvTrackInst* ti : tracks)
    if (ti->GetTrack() == clip->GetParent()) {
      KvClipInst* ci = moved;
      if (ci)
        ci->Update();
      else
        ci = clip->CreateInst(this, graph_);
      ti->Rebuild(ci);
      moved = nullptr;
      break;
    }
  // No track here belongs to the clip's new parent, so nobody took the instance over and it has to
  // be disposed of.
  if (moved) Forget(moved);
  ResetRange();
  return KvTargetInst::ClipChanged(stream, object, change);
}

void KvDShowEncodingInst::ResetRange() {
  // A run over a chosen range keeps its limits when the timeline is edited. Otherwise the range
  // becomes the whole timeline again, and the editors are told after the new limits are stored.
  if (rangeMode_) return;
  rangeStart_.store(0);
  rangeStop_.store(ComputeDuration());
  for (EditorFilter* e : editors_)
    if (e) e->SetRangeChanged();
}

void KvDShowEncodingInst::Reset() {
  for (int s = 0; s < 2; ++s) {
    {
      // The maps are emptied before the track instances are deleted, so a lookup by pin finds
      // nothing instead of a clip instance that is going away.
      std::lock_guard<std::recursive_mutex> g(mapLock_);
      streams_[s].clipToPin.clear();
      streams_[s].pinToClip.clear();
    }
    for (KvTrackInst* ti : streams_[s].tracks) delete ti;
    streams_[s].tracks.clear();
    FreeBuffers(s);
  }
  // The editors are only forgotten, not deleted. The media types below are dropped so that the
  // next request builds them from the formats then in force.
  editors_[0] = editors_[1] = nullptr;
  videoTime_.store(0);
  audioTime_.store(0);
  videoMt_.reset();
  audioMt_.reset();
  clipLog_ = 0;
}
