/*
 * Joins clips of MPEG files into one program stream by copying their coded data. The first clip
 * that AddClip takes fixes the output's format, and later ones must match it, since nothing is
 * re-encoded to make them fit. Run sends the clips in order through one splitter, which keeps a
 * single video and a single audio stream open across them, and hands both to the multiplexer. The
 * video stays a list of pieces of the source files, so the sources must remain readable until the
 * multiplexer is done.
 */
#include "engine/KvMpegMergeTarget.h"

#include <cmath>
#include <cstring>

#include "engine/KvClip.h"
#include "engine/KvJoblist.h"
#include "engine/KvMpegFile.h"
#include "mpeg/MpegJob.h"
#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/PieceStream.h"
#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/mux/MuxVideoScanner.h"
#include "engine/JoblistMpegJob.h"

namespace {

// Adding 0.5 and truncating rounds to the nearest only from zero up; Run clamps a first frame
// below zero itself.
int Round(double v) { return static_cast<int>(v + 0.5); }

}  // namespace

KvTarget* MakeMpegMergeTarget(KvJoblist* owner) { return new KvMpegMergeTarget(owner); }

KvMpegMergeTarget::KvMpegMergeTarget(KvJoblist* owner) : KvTarget(owner) { std::memset(&info_, 0, sizeof info_); }

int KvMpegMergeTarget::SetFormatFromClip(KvClip* clip) {
  auto* src = clip ? dynamic_cast<KvMpegFile*>(clip->GetSource()) : nullptr;
  if (!src) return 0;
  info_ = *src->GetStreamInfo();
  return KvTarget::SetFormatFromClip(clip);
}

int KvMpegMergeTarget::AddClip(KvClip* clip) {
  auto* src = clip ? dynamic_cast<KvMpegFile*>(clip->GetSource()) : nullptr;
  if (!src) return 0;
  if (!src->Probe()) {
    if (owner_) owner_->Error("\"%s\" is not an MPEG file with video that can be cut.", src->GetFileName().c_str());
    return 0;
  }
  // While the list is empty each clip sets the format anew, so a first clip that is refused
  // further down does not bind the next one.
  if (clips_.empty() && !SetFormatFromClip(clip)) return 0;
  const MpegStreamInfo& s = *src->GetStreamInfo();
  if (s.kind != info_.kind || s.hasAudio != info_.hasAudio || s.hasVideo != info_.hasVideo) {
    if (owner_) owner_->Error("The clip of \"%s\" is not of the MPEG kind of the output.", src->GetFileName().c_str());
    return 0;
  }
  // The differences are gathered as bits for one message: 1 frame size, 2 frame rate, 4 audio bit
  // rate, 8 audio layer, mode or sample rate. A clip of another size and frame rate is reported as
  // 3.
  int mismatch = 0;
  if (info_.hasVideo) {
    const BITMAPINFOHEADER* v = src->GetVideoFormat();
    if (v->biWidth != video_.biWidth || v->biHeight != video_.biHeight) mismatch |= 1;
    if (src->GetFrameRate() != frameRate_) mismatch |= 2;
  }
  if (info_.hasAudio) {
    if (s.audioLayer != info_.audioLayer || s.audioMode != info_.audioMode ||
        src->GetAudioFormat()->nSamplesPerSec != audio_.nSamplesPerSec)
      mismatch |= 8;
    if (s.audioBitRateIndex != info_.audioBitRateIndex) mismatch |= 4;
  }
  if (mismatch) {
    if (owner_)
      owner_->Error("The clip of \"%s\" differs from the output's format (%d) and cannot be copied into it.",
                    src->GetFileName().c_str(), mismatch);
    return 0;
  }
  return KvTarget::AddClip(clip);
}

std::vector<unsigned> KvMpegMergeTarget::ProgressWeights() {
  std::vector<unsigned> w;
  unsigned total = 0;
  for (KvClip* c : clips_) {
    double fps = c->GetFrameRate();
    // Both end frames count: at 25 fps a clip from 0 to 10 seconds spans frames 0 to 250 and gives
    // 251.
    int n = Round(fps * c->GetEnd()) - Round(fps * c->GetStart()) + 1;
    total += static_cast<unsigned>(n > 0 ? n : 0);
    w.push_back(total);
  }
  // The extra entry belongs to the multiplexing, which Run starts as step `count`, right after the
  // clips' steps 0 to count - 1.
  w.push_back(total / 8);
  return w;
}

int KvMpegMergeTarget::Run() {
  if (clips_.empty() || !owner_) return 0;
  done_ = 0;
  KvJoblist* job = owner_;
  job->SetProgressWeights(ProgressWeights());
  job->Log("==============================================");
  job->LogResource(1021);
  JoblistMpegJob services(job);
  MpegStreamSplitter splitter(&services);
  // The cut video is never written out: the multiplexer reads it from the sources, as pieces of
  // them and the few bytes the cut changed.
  PieceStream videoPieces;
  splitter.SetDemuxVideoPieces(&videoPieces);
  std::string videoTemp = job->MakeTempFile("edited_v");
  // The table of the pieces goes to a file of its own as it grows (in memory when it cannot).
  std::string piecesTemp = job->MakeTempFile("edited_p");
  if (!piecesTemp.empty()) videoPieces.SpillTo(piecesTemp);
  // The multiplexer's video scan is made from the bytes as the splitter keeps them, so that the
  // cut is read once more only for the packing.
  std::string unitsTemp = job->MakeTempFile("edited_u");
  MuxVideoScanTap videoScan(info_.kind, unitsTemp);
  splitter.SetDemuxVideoTap(&videoScan);
  std::string audioTemp = job->MakeTempFile("edited_a");
  if (videoTemp.empty() || audioTemp.empty() || !splitter.OpenDemuxOutput(videoTemp, audioTemp)) {
    splitter.CloseDemuxOutput();
    return 0;
  }
  int n = 0;
  const int count = static_cast<int>(clips_.size());
  for (KvClip* c : clips_) {
    ++n;
    job->SetProgressStep(n - 1, 1);
    double fps = c->GetFrameRate();
    double in = c->GetInPoint();
    // The range is moved into the source's own time: a clip at 10 to 14 seconds with in point 2
    // ends at 6, so at 25 fps frames 50 to 150 are cut.
    double out = c->GetEnd() - c->GetStart() + in;
    int first = Round(fps * in), last = Round(fps * out);
    if (first < 0) first = 0;
    if (last < first) last = first;
    std::string name = c->GetSource()->GetFileName();
    job->LogResource(1022, n, name.c_str(), first, last);
    uint32_t f = static_cast<uint32_t>(first), l = static_cast<uint32_t>(last);
    int ignored = 0;
    // The two comparisons mark the first and the last clip of the joined streams; with a single
    // clip both are true.
    int r = splitter.Split(name, std::string(), std::string(), &f, &l, 1, &ignored, &ignored, n == 1, n == count,
                           false);
    if (r != 0) {
      splitter.CloseDemuxOutput();
      return 0;
    }
  }
  if (!splitter.CloseDemuxOutput()) return 0;
  if (!job->ShouldContinue()) return 0;
  videoScan.Finish();  // when it is incomplete, the multiplexer scans the video itself
  job->SetProgressStep(count, 3);
  std::string audio;
  if (job->CheckOutputFile(audioTemp)) audio = audioTemp;
  else audioTemp.clear();
  CloseOutput();
  MpegMultiplexer mux(&services);
  // The name in videoTemp serves as a key here: a request for it is answered from the pieces,
  // while another path is opened as a file. The pieces must therefore outlive the multiplexer's
  // work.
  mux.SetSourceOpener([&](const std::string& path) {
    return path == videoTemp ? videoPieces.Open() : OpenFileByteSource(path);
  });
  mux.SetVideoScan(&videoScan);
  std::string working = GetWorkingPath();
  int result = mux.Multiplex(videoTemp.c_str(), audio.empty() ? nullptr : audio.c_str(), working.c_str(), info_.kind,
                             info_.vbr);
  job->DeleteTempFile(videoTemp);
  if (!piecesTemp.empty()) job->DeleteTempFile(piecesTemp);
  if (!unitsTemp.empty()) job->DeleteTempFile(unitsTemp);
  if (!audioTemp.empty()) job->DeleteTempFile(audioTemp);
  job->SetProgressStep(count + 1, 1);
  // The done flag follows the multiplexer's answer: a failed multiplex is no finished file.
  done_ = result ? 1 : 0;
  return result;
}
