#include "engine/KvMpegSmartTarget.h"

#include <string>

#include "engine/JoblistMpegJob.h"
#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvFile.h"
#include "engine/KvJoblist.h"
#include "engine/KvMpegFile.h"
#include "mpeg/MpegFileJoiner.h"
#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/mux/MpegMultiplexer.h"

KvMpegSmartTarget::KvMpegSmartTarget(KvJoblist* owner) : KvTarget(owner) {}

KvMpegSmartTarget::~KvMpegSmartTarget() = default;

std::vector<unsigned> KvMpegSmartTarget::ProgressWeights(const SmartSegmentList& list, int a, int b) {
  std::vector<unsigned> w;
  unsigned total = 0;
  for (int kind : {SmartSegment::kCopy, SmartSegment::kReencode})
    for (const auto& seg : list) {
      if (seg->kind != kind) continue;
      const int n = static_cast<int>(seg->end - seg->start);
      total += static_cast<unsigned>(n > 0 ? n : 0) * (kind == SmartSegment::kCopy ? 1 : 5);
      w.push_back(total);
    }
  total += static_cast<unsigned>((b - a) / 5);
  w.push_back(total);
  w.push_back(total / 8);
  return w;
}

namespace {

// The copied piece nearest before `seg` in the list, else the first after it; empty when none.
std::string ReferenceHeaderPiece(const SmartSegmentList& list, const SmartSegment* seg) {
  std::string before, after;
  bool passed = false;
  for (const auto& s : list) {
    if (s.get() == seg) {
      passed = true;
      continue;
    }
    if (s->kind != SmartSegment::kCopy || s->outputPath.empty()) continue;
    if (!passed) before = s->outputPath;
    else if (after.empty()) after = s->outputPath;
  }
  return before.empty() ? after : before;
}

}  // namespace

int KvMpegSmartTarget::Fail(const char* what) {
  owner_->Error("%s", what);
  return 0;
}

// Cuts one copy segment out of its source and moves it onto the pictures really copied.  A cut
// that fails, or that holds other pictures than it says, leaves the segment without a clip, so
// that closing the list again re-encodes its frames with its neighbours.
bool KvMpegSmartTarget::CopySegment(KvJoblist* job, SmartSegment& seg, int step, bool firstOfList, bool lastOfList) {
  KvClip* clip = seg.clip;
  const double r = clip->GetFrameRate();
  const double in = clip->GetInPoint(), cs = clip->GetStart(), ce = clip->GetEnd();
  const int first = SmartRound(r * in) + static_cast<int>(seg.start) - SmartRound(r * cs);
  const int last = SmartRound(r * (ce - cs + in)) + static_cast<int>(seg.end) - SmartRound(r * ce);
  seg.outputPath = job->MakeTempFile("edited_v");
  job->LogResource(1101, step, first, last);
  if (seg.outputPath.empty() || first < 0 || last < first) {
    seg.clip = nullptr;
    return false;
  }
  JoblistMpegJob services(job);
  MpegStreamSplitter splitter(&services);
  uint32_t f = static_cast<uint32_t>(first), l = static_cast<uint32_t>(last);
  int kind = 0;
  const int answer = splitter.Split(clip->GetSource()->GetFileName(), seg.outputPath, std::string(), &f, &l, 0, &kind,
                                    &kind, firstOfList, lastOfList, true);
  if (answer == 0 && l >= f) {
    job->Message(" Real cut [%d,%d]", static_cast<int>(f), static_cast<int>(l));
    const double start = SmartRound(r * cs) - SmartRound(r * in) + static_cast<double>(f);
    const double end = SmartRound(r * ce) - SmartRound(r * (ce - cs + in)) + static_cast<double>(l) + 1;
    const int64_t pictures = KvMpegFile::CountPictures(seg.outputPath);
    if (start >= seg.start && end <= seg.end && pictures == static_cast<int64_t>(end - start)) {
      seg.start = start;
      seg.end = end;
      return true;
    }
    job->Log("The copy of source frames %d to %d holds %lld pictures where %d were expected; they are re-encoded.",
             static_cast<int>(f), static_cast<int>(l), static_cast<long long>(pictures),
             static_cast<int>(end - start));
  } else if (answer != MpegStreamSplitter::kStopped) {
    job->Log("Source frames %d to %d could not be copied; they are re-encoded.", first, last);
  }
  job->DeleteTempFile(seg.outputPath);
  seg.outputPath.clear();
  seg.clip = nullptr;
  return false;
}

int KvMpegSmartTarget::Run() {
  if (!edit_ || !owner_) return 0;
  KvJoblist* job = owner_;
  edit_->SetDone(0);
  const double rate = edit_->GetFrameRate();
  const int a = SmartTimeToFrame(rate, edit_->EarliestStart());
  const int b = SmartTimeToFrame(rate, edit_->LatestEnd());
  SmartSegmentList list;
  PlanEditTarget(edit_, kSmartMpegMargin, &IsCopyableMpegSource, list);
  if (list.empty() || b <= a) return Fail("The timeline holds no frames to write.");
  job->SetProgressWeights(ProgressWeights(list, a, b));
  job->Log("==============================================");
  job->LogResource(1108);

  std::string audioPath;
  // On every way out the pieces made so far go; a good run has already used them.
  auto fail = [&](const char* what) {
    DeletePieces(job, list, audioPath);
    return Fail(what);
  };
  auto stopped = [&]() {
    DeletePieces(job, list, audioPath);
    return 0;
  };

  int k = CopySegments(job, list);
  if (k < 0) return stopped();
  CloseSegments(list, a, b);

  for (auto& segPtr : list) {
    SmartSegment& seg = *segPtr;
    if (seg.kind != SmartSegment::kReencode) continue;
    job->SetProgressStep(k, 1);
    ++k;
    job->LogResource(1103, k, static_cast<int>(seg.start), static_cast<int>(seg.end));
    const int r = ReencodeSegment(job, edit_, list, seg);
    if (r < 0) return stopped();
    if (r == 0) return fail("The smart render stopped: a re-encoded stretch is missing.");
  }

  // The sound of the whole range, once.
  job->SetProgressStep(k, 1);
  ++k;
  job->LogResource(1104, k, a, b);
  const std::vector<KvClip*>& audioTracks = edit_->AudioTracks();
  const bool hasSound = !audioTracks.empty() && audioTracks[0]->GetChildCount() > 0;
  if (hasSound) {
    audioPath = job->MakeTempFile("audio_full");
    if (audioPath.empty()) return fail("A working file for the sound could not be made.");
    const int ok = edit_->EncodeRange(static_cast<double>(edit_->EarliestStart()) * 1e-7,
                                      static_cast<double>(edit_->LatestEnd()) * 1e-7, nullptr, audioPath.c_str(), 0);
    if (!job->ShouldContinue()) return stopped();
    if (!ok) return fail("The smart render stopped: the sound could not be encoded.");
  }
  job->LogResource(1026);

  return JoinAndMultiplex(job, edit_, list, audioPath, k);
}

int KvMpegSmartTarget::ReencodeSegment(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list,
                                       SmartSegment& seg) {
  const double rate = edit->GetFrameRate();
  seg.outputPath = job->MakeTempFile("filted_v");
  if (seg.outputPath.empty()) {
    job->Error("A working file for the re-encoded frames could not be made.");
    return 0;
  }
  const int ok = edit->EncodeRange(SmartFrameToSeconds(rate, seg.start), SmartFrameToSeconds(rate, seg.end),
                                   seg.outputPath.c_str(), nullptr, 0);
  if (!job->ShouldContinue()) return -1;
  const int64_t pictures = KvMpegFile::CountPictures(seg.outputPath);
  if (!ok || pictures <= 0) {
    job->Error("Frames %d to %d could not be re-encoded.", static_cast<int>(seg.start), static_cast<int>(seg.end));
    return 0;
  }
  if (!AdoptNeighbourHeaders(job, list, &seg)) {
    job->Error("A re-encoded piece could not be prepared for the join.");
    return 0;
  }
  if (pictures != static_cast<int64_t>(seg.end - seg.start)) {
    job->Error("The re-encoded frames %d to %d hold %lld pictures where %d were expected.",
               static_cast<int>(seg.start), static_cast<int>(seg.end), static_cast<long long>(pictures),
               static_cast<int>(seg.end - seg.start));
    return 0;
  }
  return 1;
}

int KvMpegSmartTarget::AdoptNeighbourHeaders(KvJoblist* job, const SmartSegmentList& list, const SmartSegment* seg) {
  const std::string ref = ReferenceHeaderPiece(list, seg);
  if (ref.empty()) return 1;
  JoblistMpegJob services(job);
  return MpegFileJoiner::AdoptSequenceHeaders(&services, seg->outputPath, ref) < 0 ? 0 : 1;
}

int KvMpegSmartTarget::CopySegments(KvJoblist* job, SmartSegmentList& list) {
  int k = 0;
  const size_t count = list.size();
  for (size_t i = 0; i < count; ++i) {
    SmartSegment& seg = *list[i];
    if (seg.kind != SmartSegment::kCopy) continue;
    job->SetProgressStep(k, 1);
    ++k;
    CopySegment(job, seg, k, i == 0, i + 1 == count);
    if (!job->ShouldContinue()) return -1;
  }
  return k;
}

void KvMpegSmartTarget::DeletePieces(KvJoblist* job, SmartSegmentList& list, std::string& audioPath) {
  for (auto& seg : list)
    if (!seg->outputPath.empty() && seg->outputPath.find("kvee://") == std::string::npos)
      job->DeleteTempFile(seg->outputPath);
  if (!audioPath.empty()) job->DeleteTempFile(audioPath);
  list.clear();
  audioPath.clear();
}

int KvMpegSmartTarget::JoinAndMultiplex(KvJoblist* job, KvDShowEditTarget* edit, SmartSegmentList& list,
                                        std::string& audioPath, int k) {
  auto cleanUp = [&]() { DeletePieces(job, list, audioPath); };
  auto fail = [&](const char* what) {
    cleanUp();
    job->Error("%s", what);
    return 0;
  };
  if (list.empty() || list.front()->outputPath.empty())
    return fail("The smart render stopped: a piece of the picture is missing.");
  JoblistMpegJob services(job);
  const MpegStreamInfo& settings = edit->MpegSettings();
  // The first piece receives all others, in timeline order.
  const std::string video = list.front()->outputPath;
  for (size_t i = 1; i < list.size(); ++i) {
    SmartSegment& seg = *list[i];
    if (seg.outputPath.empty()) return fail("The smart render stopped: a piece of the picture is missing.");
    MpegFileJoiner joiner(&services, settings.frameRateCode, edit->GetBitrate());
    const int ok = joiner.Append(video, seg.outputPath, 1);
    job->DeleteTempFile(seg.outputPath);
    seg.outputPath.clear();
    if (!job->ShouldContinue()) {
      cleanUp();
      return 0;
    }
    if (!ok) return fail("The smart render stopped: the pieces of the picture could not be joined.");
  }
  list.front()->outputPath.clear();
  list.clear();
  if (!job->ShouldContinue()) {
    job->DeleteTempFile(video);
    cleanUp();
    return 0;
  }

  job->SetProgressStep(k, 3);
  std::string audio;
  if (!audioPath.empty() && job->CheckOutputFile(audioPath)) audio = audioPath;
  else audioPath.clear();
  edit->CloseOutput();
  MpegMultiplexer mux(&services);
  const std::string working = edit->GetWorkingPath();
  const int result = mux.Multiplex(video.c_str(), audio.empty() ? nullptr : audio.c_str(), working.c_str(),
                                   settings.kind, settings.vbr);
  job->DeleteTempFile(video);
  cleanUp();
  job->SetProgressStep(k + 1, 0);
  // Only a written program stream is a finished output.
  edit->SetDone(result ? 1 : 0);
  return result;
}
