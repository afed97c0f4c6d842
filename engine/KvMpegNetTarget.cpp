#include "engine/KvMpegNetTarget.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <thread>

#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvFile.h"
#include "engine/KvJoblist.h"
#include "engine/KvMpegFile.h"
#include "engine/KvMpegSmartTarget.h"
#include "engine/KvProcessor.h"
#include "engine/KvRenderChannel.h"
#include "engine/KvWorkerProcessor.h"

namespace {

constexpr int kDefaultAnswerSeconds = 120;
constexpr char kWorkerTemp[] = "/kvee_tmp/";

// Six decimals in the C form whatever the process's locale.
std::string Fixed(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return ec == std::errc() ? std::string(buf, p) : std::string("0.000000");
}

// Has the same shape as IsCopyableMpegSource, so the planner can take either; refusing every
// source leaves nothing to copy when the mode is not smart.
bool NeverCopy(KvDShowEditTarget*, KvFile*) { return false; }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

KvMpegNetTarget::KvMpegNetTarget(KvJoblist* owner) : KvTarget(owner) {}

KvMpegNetTarget::~KvMpegNetTarget() { StopProcessors(); }

std::vector<std::string> KvMpegNetTarget::ParseProcessorList(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The added comma closes the last name, and empty names are dropped: "a, b,,c" gives a, b and c.
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

int KvMpegNetTarget::Prepare() {
  if (!owner_) return 0;
  std::string v;
  // The property is read as text first, to tell an absent one, which keeps the present minimum,
  // from a bad one, and to quote the bad one in the error.
  if (owner_->GetProperty("NetMinimumFrames", v)) {
    minimum_ = owner_->GetIntProperty("NetMinimumFrames", minimum_);
    if (minimum_ < 1) {
      owner_->Error("\"NetMinimumFrames\" must be 1 or more (it is \"%s\").", v.c_str());
      return 0;
    }
  }
  // Emptied first, so that a repeated call neither doubles the hosts nor keeps those of a property
  // since removed.
  hosts_.clear();
  if (owner_->GetProperty("NetProcessors", v)) hosts_ = ParseProcessorList(v);
  return 1;
}

int KvMpegNetTarget::IsCopyableSource(KvFile* source) {
  return smart_ && IsCopyableMpegSource(edit_, source) ? 1 : 0;
}

void KvMpegNetTarget::StartProcessors() {
  KvJoblist* job = owner_;
  std::string worker, sshConfig;
  if (!job->GetProperty("NetWorker", worker) || worker.empty()) worker = KvWorkerProcessor::FindWorker();
  job->GetProperty("NetSshConfig", sshConfig);
  int seconds = job->GetIntProperty("NetAnswerTimeout", kDefaultAnswerSeconds);
  if (seconds < 1) seconds = kDefaultAnswerSeconds;
  auto sink = [job](const std::string& name, const std::string& line) {
    job->Log("Processor %s: %s", name.c_str(), line.c_str());
  };
  std::vector<KvProcessor*> started;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    // The number keeps two workers on one host apart: "local,local" gives p1-local and p2-local.
    const std::string& host = hosts_[i];
    // The name goes into "kvee://" names, which end it at the first "/".
    const std::string name = "p" + std::to_string(i + 1) + "-" + (host.find('/') == std::string::npos ? host : "?");
    auto p = std::make_unique<KvWorkerProcessor>(name, host, worker, sshConfig, seconds * 1000, sink);
    std::string why;
    // A host with a slash is turned down before Start is tried, so `why` stays empty and selects
    // the other message. A processor that fails here is destroyed at the end of the pass.
    if (host.find('/') != std::string::npos || !p->Start(&why)) {
      job->Log("Processor %d (%s) could not be started: %s.", static_cast<int>(i), host.c_str(),
               why.empty() ? "not a host name" : why.c_str());
      continue;
    }
    started.push_back(p.get());
    procs_.push_back(std::move(p));
  }
  job->SetProcessors(started);
}

void KvMpegNetTarget::StopProcessors() {
  // The job list holds bare pointers to the objects in procs_, so its list is emptied before they
  // are destroyed.
  if (owner_) owner_->SetProcessors({});
  procs_.clear();  // each asks its worker to quit and reaps it
}

// The commands build on each other: target, profile, then for each clip its file, if new, and the
// clip itself. A refusal at any point ends the transfer with 0, and Run then gives that worker no
// parts.
int KvMpegNetTarget::SendTargetToProcessor(KvProcessor* p) {
  if (!p || !edit_ || !p->Ready() || p->Command("add target", nullptr) <= 0) return 0;
  const std::string profile = edit_->GetFormatString();
  if (p->Command("set profile", profile.c_str()) <= 0) return 0;
  KvClip* track = edit_->GetClip(0);
  std::map<KvFile*, int64_t> numbers;
  for (int i = 0; track && i < track->GetChildCount(); ++i) {
    KvClip* clip = track->GetChild(i);
    KvFile* file = clip->GetSource();
    if (!file) return 0;  // a user clip cannot travel
    // Each source file is announced once; the number the worker answers is kept and stands for the
    // file in the clips that follow.
    auto it = numbers.find(file);
    if (it == numbers.end()) {
      const std::string arg = "kvee://" + renderchannel::EscapeName(KvJoblist::GetHostName()) + "/" +
                              renderchannel::EscapeName(file->GetFileName()) + "|" + file->GetProperty("");
      const int64_t n = p->Command("add file", arg.c_str());
      if (n < 1) {
        owner_->Log("Remote add file fail!");
        return 0;
      }
      it = numbers.emplace(file, n).first;
    }
    const double in = clip->GetInPoint();
    const double out = clip->GetEnd() - clip->GetStart() + in;
    // A clip at 10 to 14 seconds with in point 2 from file 1 is sent as
    // "1|2.000000|6.000000|10.000000".
    const std::string arg = std::to_string(it->second) + "|" + Fixed(in) + "|" + Fixed(out) + "|" + Fixed(clip->GetStart());
    if (p->Command("add clip", arg.c_str()) < 1) return 0;
  }
  return 1;
}

// With m = 1800 and two processors, a segment of frames 0 to 9000 counts 6 units, which makes a
// share of 3. Frames 0 to 5400 go to processor 0 and raise its load to 4; the rest counts 3 units
// and goes whole to processor 1 as frames 5400 to 9000.
void KvMpegNetTarget::DistributeParts(const SmartSegmentList& segments, int processors, int m,
                                      SmartSegmentList& parts) {
  if (processors < 1 || m < 1) return;
  int units = 0;
  for (const auto& s : segments)
    if (s->kind == SmartSegment::kReencode) units += static_cast<int>((s->end - s->start) / m) + 1;
  const int share = units / processors;
  std::vector<int> load(static_cast<size_t>(processors), 0);
  for (const auto& s : segments) {
    if (s->kind != SmartSegment::kReencode) {
      parts.push_back(std::make_unique<SmartSegment>(*s));
      parts.back()->processor = -1;
      continue;
    }
    int d = static_cast<int>(s->start);
    const int c = static_cast<int>(s->end);
    while (d < c) {
      const int n = (c - d) / m + 1;
      // The processor furthest below its share is taken; on a tie the earlier one stays, because
      // the comparison is strict.
      size_t best = 0;
      for (size_t i = 1; i < load.size(); ++i)
        if (share - load[i] > share - load[best]) best = i;
      int g = share - load[best];
      // Loads can pass the share, since each part counts one unit extra, and the share is 0 when
      // there are fewer units than processors. Taking two units then keeps the cutting moving
      // forward.
      if (g <= 0) g = 2;
      int end = c;
      // A cut is made only when at least m frames remain behind it; otherwise the whole rest is
      // taken, so no cut leaves a part below the minimum. The product is formed in 64 bits because
      // g * m could overflow an int.
      if (n > g + 1) end = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(d) + static_cast<int64_t>(g) * m, c));
      auto part = std::make_unique<SmartSegment>();
      part->kind = s->kind;
      part->clip = s->clip;
      part->start = d;
      part->end = end;
      part->processor = static_cast<int>(best);
      load[best] += (end - d) / m + 1;
      parts.push_back(std::move(part));
      d = end;
    }
  }
}

int KvMpegNetTarget::FetchRemoteFile(const std::string& name, std::string* localPath) {
  KvJoblist* job = owner_;
  KvProviderStream* stream = nullptr;
  std::string path;
  if (!job->ResolvePath(name, &stream, &path)) return 0;
  if (!stream) {
    *localPath = path;
    return 1;
  }
  const int64_t size = stream->Size();
  const std::string temp = job->MakeTempFile("copy_file");
  // There is no O_CREAT, so the temporary file must already exist when it is opened here.
  const int fd = temp.empty() ? -1 : ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0 && size >= 0;
  int64_t total = 0;
  std::vector<char> block(65536);
  while (ok) {
    uint32_t got = 0;
    const int n = stream->Read(block.data(), static_cast<uint32_t>(block.size()), &got);
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A write may be interrupted or take only part of the block, so `at` moves by what was really
    // written.
    for (size_t at = 0; ok && at < got;) {
      const ssize_t w = ::write(fd, block.data() + at, got - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        job->Error("\"%s\" could not be written (disk full?).", temp.c_str());
        ok = false;
      } else {
        at += static_cast<size_t>(w);
      }
    }
    total += got;
    // A block that is not full marks the end: 150000 bytes arrive as 65536, 65536 and 18928.
    if (got < block.size()) break;
  }
  stream->Close();
  // Closing can report a write error that was held back, so a failed close also spoils the copy.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  // A stream that ended early (its processor has gone) is no copy of the file.
  if (ok && total != size) ok = false;
  if (!ok) {
    if (!temp.empty()) job->DeleteTempFile(temp);
    return 0;
  }
  *localPath = temp;
  return 1;
}

int KvMpegNetTarget::RenderHere(SmartSegmentList& parts, SmartSegment& part) {
  return KvMpegSmartTarget::ReencodeSegment(owner_, edit_, parts, part);
}

int KvMpegNetTarget::Run() {
  if (!edit_ || !owner_) return 0;
  KvJoblist* job = owner_;
  edit_->SetDone(0);
  if (!Prepare()) return 0;
  const double rate = edit_->GetFrameRate();
  const int a = SmartTimeToFrame(rate, edit_->EarliestStart());
  const int b = SmartTimeToFrame(rate, edit_->LatestEnd());
  SmartSegmentList list;
  PlanEditTarget(edit_, kSmartMpegMargin, smart_ ? &IsCopyableMpegSource : &NeverCopy, list);
  if (list.empty() || b <= a) {
    job->Error("The timeline holds no frames to write.");
    return 0;
  }
  job->SetProgressWeights(KvMpegSmartTarget::ProgressWeights(list, a, b));
  job->Log("==============================================");
  job->LogResource(1108);

  SmartSegmentList parts;
  std::string audioPath;
  // Until the parts are made the copied pieces are named in `list`, afterwards in `parts`;
  // cleaning both serves the exits on either side of that change.
  auto cleanUp = [&]() {
    StopProcessors();
    KvMpegSmartTarget::DeletePieces(job, list, audioPath);
    KvMpegSmartTarget::DeletePieces(job, parts, audioPath);
  };
  auto fail = [&](const char* what) {
    cleanUp();
    job->Error("%s", what);
    return 0;
  };
  auto stopped = [&]() {
    cleanUp();
    return 0;
  };

  // Copy segments, here.
  const int k = KvMpegSmartTarget::CopySegments(job, list);
  if (k < 0) return stopped();
  CloseSegments(list, a, b);

  // The processors that took the edit get parts; the others none.
  StartProcessors();
  // From here on a processor's number is its position in `good`, not in procs_: part->processor
  // and `lost` both use it.
  std::vector<KvWorkerProcessor*> good;
  for (auto& p : procs_) {
    if (SendTargetToProcessor(p.get())) good.push_back(p.get());
    else job->Log("Processor %s did not take the edit; it gets no parts.", p->GetName().c_str());
  }
  if (!job->ShouldContinue()) return stopped();
  if (good.empty()) {
    job->Log("No processor took the edit; every part is rendered on this machine.");
    for (auto& s : list) parts.push_back(std::make_unique<SmartSegment>(*s));
  } else {
    DistributeParts(list, static_cast<int>(good.size()), minimum_, parts);
  }
  for (auto& s : list) s->outputPath.clear();  // the parts hold the copied pieces now
  list.clear();

  std::vector<bool> lost(good.size(), false);
  // This only marks and logs. Parts the processor had already accepted keep their remote names and
  // are still tried in the fetch loop.
  auto lose = [&](size_t i) {
    if (lost[i]) return;
    lost[i] = true;
    const std::string why = good[i]->DeathReason();
    job->Log("Processor %s failed (%s); its parts are rendered on this machine.", good[i]->GetName().c_str(),
             why.empty() ? "it refused a command" : why.c_str());
  };
  int counter = 0;
  for (auto& part : parts) {
    if (part->kind != SmartSegment::kReencode || part->processor < 0) continue;
    const size_t i = static_cast<size_t>(part->processor);
    // The counter runs across all processors, so no two parts share a file name. The third field
    // of the command is 1 for picture here and 0 for the sound below.
    const std::string path = std::string(kWorkerTemp) + "vidpart_" + std::to_string(counter++);
    const std::string arg = Fixed(SmartFrameToSeconds(rate, static_cast<int>(part->start))) + "|" +
                            Fixed(SmartFrameToSeconds(rate, static_cast<int>(part->end))) + "|1|" + path;
    if (lost[i] || good[i]->Command("add part", arg.c_str()) < 1) {
      lose(i);
      // With no processor and an empty outputPath the part is rendered here later, without an
      // attempt to fetch it.
      part->processor = -1;
      continue;
    }
    part->outputPath = "kvee://" + good[i]->GetName() + "/" + path;
  }
  const std::vector<KvClip*>& audioTracks = edit_->AudioTracks();
  const bool hasSound = !audioTracks.empty() && audioTracks[0]->GetChildCount() > 0;
  // The factor turns units of 100 nanoseconds into seconds: 50000000 becomes 5.
  const double soundStart = static_cast<double>(edit_->EarliestStart()) * 1e-7;
  const double soundEnd = static_cast<double>(edit_->LatestEnd()) * 1e-7;
  std::string soundName;
  if (hasSound && !good.empty() && !lost[0]) {
    const std::string path = std::string(kWorkerTemp) + "audio_full";
    const std::string arg = Fixed(soundStart) + "|" + Fixed(soundEnd) + "|0|" + path;
    if (good[0]->Command("add part", arg.c_str()) >= 1) soundName = "kvee://" + good[0]->GetName() + "/" + path;
    else lose(0);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    if (lost[i]) continue;
    job->Message("Start processor %d", static_cast<int>(i));
    if (good[i]->Command("run", nullptr) < 1) lose(i);
  }

  // Polling: a processor that has gone or does not answer in time is lost, not waited for.
  while (job->ShouldContinue()) {
    bool busy = false;
    // One busy processor is enough for another round, so those after it are not asked until it has
    // finished. A lost one does not count as busy, and a round that finds none busy ends the wait.
    for (size_t i = 0; i < good.size() && job->ShouldContinue(); ++i) {
      if (lost[i]) continue;
      const int64_t r = good[i]->Command("is run", nullptr);
      if (r < 0) lose(i);
      if (r >= 1) {
        busy = true;
        break;
      }
      Sleep(20);
    }
    if (!busy) break;
    Sleep(200);
  }
  if (!job->ShouldContinue()) return stopped();
  job->LogResource(1026);

  // Every part becomes a local piece: copied pieces as they are, remote parts fetched and
  // checked, and what is missing rendered here.
  for (auto& partPtr : parts) {
    SmartSegment& part = *partPtr;
    if (part.kind != SmartSegment::kReencode) continue;
    if (!part.outputPath.empty()) {
      const std::string remote = part.outputPath;
      part.outputPath.clear();
      std::string local;
      if (FetchRemoteFile(remote, &local)) {
        part.outputPath = local;
        // The end frame is exclusive, so frames 5400 to 9000 need exactly 3600 pictures; the -1 of
        // an unreadable file never matches. The local path is stored in the part beforehand
        // because AdoptNeighbourHeaders is given the part, not the path.
        const int64_t pictures = KvMpegFile::CountPictures(local);
        if (pictures == static_cast<int64_t>(part.end - part.start) &&
            KvMpegSmartTarget::AdoptNeighbourHeaders(job, parts, &part))
          continue;
        job->DeleteTempFile(local);
        part.outputPath.clear();
      }
      const std::string name = part.processor >= 0 ? good[static_cast<size_t>(part.processor)]->GetName() : "?";
      job->Log("The part of frames %d to %d from processor %s is missing; it is rendered on this machine.",
               static_cast<int>(part.start), static_cast<int>(part.end), name.c_str());
    }
    const int r = RenderHere(parts, part);
    if (r < 0) return stopped();
    if (r == 0) return fail("The network render stopped: a part of the picture could not be rendered.");
  }

  // The sound: fetched from the first processor, else rendered here.
  if (hasSound) {
    if (!soundName.empty() && !FetchRemoteFile(soundName, &audioPath)) {
      audioPath.clear();
      job->Log("The sound from processor %s is missing; it is rendered on this machine.", good[0]->GetName().c_str());
    }
    if (audioPath.empty()) {
      // The name goes into audioPath before the encoding, so that a stop or a failure cleans up
      // the unfinished file.
      audioPath = job->MakeTempFile("audio_full");
      if (audioPath.empty()) return fail("A working file for the sound could not be made.");
      const int ok = edit_->EncodeRange(soundStart, soundEnd, nullptr, audioPath.c_str(), 0);
      if (!job->ShouldContinue()) return stopped();
      if (!ok) return fail("The network render stopped: the sound could not be encoded.");
    }
  }
  StopProcessors();
  if (!job->ShouldContinue()) return stopped();
  return KvMpegSmartTarget::JoinAndMultiplex(job, edit_, parts, audioPath, k);
}
