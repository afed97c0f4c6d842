/*
 * Holds what output targets share: format, clips, working file and observers. SetProperties resets
 * the format, parses the text, applies the values and derives the dependent sizes. OpenOutput
 * reserves a working file, the run writes it by name, and FinishOutput renames or removes it;
 * LendOutput lets a second target write the same file for a while. Timeline edits are bracketed by
 * an Ask and a Tell call, which keep the consenting observers on a stack in between. One mutex
 * guards the observer list and that stack, and observers are called without holding it.
 */
#include "engine/KvTarget.h"

#include <unistd.h>

#include <algorithm>

#include "engine/KvClip.h"
#include "engine/KvFile.h"
#include "engine/KvJoblist.h"
#include "engine/KvTargetInst.h"
#include "engine/PropertyText.h"
#include "platform/win/NumberText.h"

namespace {
constexpr int kMaxPictureSide = 16384;
}

KvTarget::KvTarget(KvJoblist* owner) : owner_(owner) {}

// The observer list is swapped out under the mutex and worked through without it, so a
// RemoveObserver made from these calls neither deadlocks nor releases a reference twice: it finds
// the list empty. The target owns its clips and deletes them last.
KvTarget::~KvTarget() {
  CloseOutput();
  DropWorkingFile();
  caps_.clear();
  std::vector<KvTargetInst*> observers;
  {
    std::lock_guard<std::mutex> lock(observersMutex_);
    observers.swap(observers_);
  }
  // Instances are reference-counted (the render may still hold them): forget them and drop
  // this target's reference.
  for (KvTargetInst* o : observers) {
    o->TargetGone();
    o->Release();
  }
  for (KvClip* c : clips_) delete c;
  clips_.clear();
}

// ---- properties and capabilities

int KvTarget::NextToken(std::string& text, const char* delims, std::string& token) {
  return proptext::NextToken(text, delims ? delims : "", token) ? 1 : 0;
}

// The text replaces all settings: Reset runs first, so optional keys left out fall back to its
// defaults. A repeated key takes its last value, unlike in SetCapabilities. If ApplyProperties
// fails, the format stays marked invalid, as Reset left it.
int KvTarget::SetProperties(const std::string& text) {
  Reset();
  std::string rest = text, token, key, value;
  while (NextToken(rest, ";", token)) {
    proptext::SplitPair(token, key, value);
    props_[key] = value;
  }
  if (!ApplyProperties()) return 0;
  DeriveFormat();
  return 1;
}

// WIDTH, HEIGHT, FRAMERATE and SAMPLERATE are required; COLOR, BITRATE and CHANNEL keep the
// present value when absent. Sides must lie in 1 to 16384 and are checked as 64-bit values before
// they are narrowed.
int KvTarget::ApplyProperties() {
  auto get = [this](const char* key, std::string* out) {
    auto it = props_.find(key);
    if (it == props_.end()) return false;
    *out = it->second;
    return true;
  };
  std::string v;
  if (!get("WIDTH", &v)) return 0;
  int64_t width = win::LeadingInt(v);
  if (width < 1 || width > kMaxPictureSide) return 0;
  video_.biWidth = static_cast<LONG>(width);
  if (!get("HEIGHT", &v)) return 0;
  int64_t height = win::LeadingInt(v);
  if (height < 1 || height > kMaxPictureSide) return 0;
  video_.biHeight = static_cast<LONG>(height);
  if (!get("FRAMERATE", &v)) return 0;
  frameRate_ = win::LeadingDouble(v);
  if (get("COLOR", &v)) video_.biBitCount = static_cast<WORD>(win::LeadingInt(v));
  if (get("BITRATE", &v)) bitrate_ = static_cast<int>(win::LeadingInt(v));
  if (!get("SAMPLERATE", &v)) return 0;
  audio_.nSamplesPerSec = static_cast<DWORD>(win::LeadingInt(v));
  if (get("CHANNEL", &v)) audio_.nChannels = static_cast<WORD>(win::LeadingInt(v));
  return 1;
}

int KvTarget::SetCapabilities(void*, const char* text) {
  caps_.clear();
  if (!text) return 1;
  std::string rest = text, token, key, value;
  while (NextToken(rest, ";", token)) {
    proptext::SplitPair(token, key, value);
    if (caps_.count(key)) continue;  // the first occurrence of a key wins
    std::vector<std::string> alternatives;
    std::string alts = value, alt;
    while (NextToken(alts, "|", alt)) alternatives.push_back(alt);
    caps_[key] = std::move(alternatives);
  }
  return 1;
}

// Without a source the present format is kept, and the format is marked valid either way.
int KvTarget::SetFormatFromClip(KvClip* clip) {
  KvFile* src = clip ? clip->GetSource() : nullptr;
  if (src) {
    video_ = *src->GetVideoFormat();
    audio_ = *src->GetAudioFormat();
    bitrate_ = src->GetBitrate();
    frameRate_ = src->GetFrameRate();
  }
  formatValid_ = 1;
  return 1;
}

std::string KvTarget::GetFormatString() {
  std::string s;
  s += "width=" + win::FormatInt(video_.biWidth) + ";";
  s += "height=" + win::FormatInt(video_.biHeight) + ";";
  s += "color=" + win::FormatInt(video_.biBitCount) + ";";
  s += "framerate=" + win::FormatFixed(frameRate_, 6) + ";";
  s += "bitrate=" + win::FormatInt(bitrate_) + ";";
  s += "samplerate=" + win::FormatInt(audio_.nSamplesPerSec) + ";";
  s += "channel=" + win::FormatInt(audio_.nChannels) + ";";
  return s;
}

// Covers the format and property map only; clips, capabilities, output and preview settings stay.
int KvTarget::Reset() {
  video_ = BITMAPINFOHEADER{};
  video_.biWidth = 352;
  video_.biHeight = 240;
  video_.biBitCount = 24;
  video_.biPlanes = 1;
  audio_ = WAVEFORMATEX{};
  audio_.wFormatTag = WAVE_FORMAT_PCM;
  audio_.nChannels = 2;
  audio_.nSamplesPerSec = 44100;
  audio_.wBitsPerSample = 16;
  bitrate_ = 1150000;
  frameRate_ = 29.97;
  formatValid_ = 0;
  props_.clear();
  return 1;
}

int KvTarget::DeriveFormat() {
  video_.biSize = 40;
  // Multiplied in 64 bits and capped, so a huge format can't wrap to a small size. The defaults
  // give 3 * 240 * 352 = 253440 bytes. For sound, 16 bits and 2 channels make a block of 4 bytes,
  // and at 44100 Hz 176400 bytes a second.
  uint64_t image = static_cast<uint64_t>(video_.biBitCount / 8) * static_cast<uint64_t>(std::max<LONG>(video_.biHeight, 0)) *
                   static_cast<uint64_t>(std::max<LONG>(video_.biWidth, 0));
  video_.biSizeImage = image > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(image);
  if (audio_.wBitsPerSample == 0) audio_.wBitsPerSample = 16;
  audio_.nBlockAlign = static_cast<WORD>((audio_.wBitsPerSample / 8) * audio_.nChannels);
  audio_.nAvgBytesPerSec = audio_.nSamplesPerSec * audio_.nBlockAlign;
  formatValid_ = 1;
  return 1;
}

// ---- output

int KvTarget::OpenOutput(const std::string& path) {
  CloseOutput();
  DropWorkingFile();
  // The working file sits beside the output, keeping its extension (writers may go by it).
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    if (owner_) owner_->SystemError();
    return 0;
  }
  std::string stem = name, ext;
  // A leading dot doesn't start an extension: ".mpg" is all stem.
  if (size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string working;
  // CREATE_NEW fails on an existing name, so two runs can't share a working file. For "/v/a.mpg"
  // the first try is "/v/.a.partial1.mpg", then partial2 and so on; an error other than "exists"
  // ends the search, since another number wouldn't help.
  for (unsigned n = 1; n < 10000; ++n) {
    working = dir + "." + stem + ".partial" + std::to_string(n) + ext;
    h = CreateFileA(working.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h != INVALID_HANDLE_VALUE && h) break;
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE || !h) {
    if (owner_) owner_->SystemError();
    return 0;
  }
  // The names are stored only once the file exists, so a failed open leaves workingPath_ empty.
  output_ = h;
  outputName_ = path;
  workingPath_ = working;
  return 1;
}

void KvTarget::CloseOutput() {
  if (output_ && output_ != INVALID_HANDLE_VALUE) CloseHandle(output_);
  output_ = nullptr;
}

void KvTarget::DropWorkingFile() {
  if (!workingPath_.empty()) ::unlink(workingPath_.c_str());
  workingPath_.clear();
}

// The handle is closed before the rename or removal. An empty working path means nothing is
// pending, so a repeated call does nothing and answers 1.
int KvTarget::FinishOutput(int succeeded) {
  CloseOutput();
  if (workingPath_.empty()) return 1;
  if (!succeeded) {
    DropWorkingFile();
    return 1;
  }
  if (!MoveFileExA(workingPath_.c_str(), outputName_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    if (owner_) owner_->SystemError();
    DropWorkingFile();
    done_ = 0;
    return 0;
  }
  workingPath_.clear();
  return 1;
}

// Only the names are lent, not the handle. The writer's own working file is removed first, or its
// path would be lost and the file left behind.
void KvTarget::LendOutput(KvTarget* writer) const {
  writer->CloseOutput();
  writer->DropWorkingFile();
  writer->outputName_ = outputName_;
  writer->workingPath_ = workingPath_;
}

// The path must be cleared before the writer is destroyed, because its destructor unlinks whatever
// workingPath_ names, which here is the lender's file.
void KvTarget::TakeBackOutput(KvTarget* writer) {
  writer->CloseOutput();
  writer->workingPath_.clear();
  writer->outputName_.clear();
}

std::string KvTarget::GetOutputName() { return outputName_; }

// ---- clips

int KvTarget::AddClip(KvClip* clip) {
  if (!clip) return 0;
  clips_.push_back(clip);
  clip->SetTarget(this);
  SetChanged(1);
  return 1;
}

// On success the clip is deleted and the caller's pointer is dead; an unknown clip or a refusal by
// CanRemoveClip leaves it untouched.
int KvTarget::RemoveClip(KvClip* clip) {
  auto it = std::find(clips_.begin(), clips_.end(), clip);
  if (it == clips_.end()) return 0;
  if (!CanRemoveClip(clip)) return 0;
  clips_.erase(it);
  delete clip;
  SetChanged(1);
  return 1;
}

// The clip is taken out before it is inserted, so index counts in the shortened list: in A, B, C,
// moving A to 1 gives B, A, C. A negative index or one past the end appends.
int KvTarget::MoveClip(KvClip* clip, int index) {
  if (!clip) return 0;
  if (KvTarget* from = clip->GetTarget()) {
    auto& l = from->clips_;
    l.erase(std::remove(l.begin(), l.end(), clip), l.end());
  }
  if (index >= 0 && index < static_cast<int>(clips_.size())) clips_.insert(clips_.begin() + index, clip);
  else clips_.push_back(clip);
  SetChanged(1);
  return 1;
}

int KvTarget::CanRemoveClip(KvClip*) { return 1; }
int KvTarget::BuildPreview(IGraphBuilder**) { return 1; }
int KvTarget::RenderToGraph(IGraphBuilder*) { return 1; }
int KvTarget::Run() { return 1; }
int KvTarget::IsDone() { return done_; }
// Answers 0 without writing the outputs, so callers must not read them then.
int KvTarget::Estimate(int64_t*, int64_t*, double*) { return 0; }

// The property map, clips, output and preview settings are not copied.
int KvTarget::CopySettings(KvTarget* dest) {
  if (!dest || dest == this) return 1;
  dest->frameRate_ = frameRate_;
  dest->video_ = video_;
  dest->audio_ = audio_;
  dest->bitrate_ = bitrate_;
  dest->formatValid_ = formatValid_;
  dest->caps_ = caps_;
  return 1;
}

// Goes by list order: the end of the last clip listed, not the latest end.
double KvTarget::GetEndTime() { return clips_.empty() ? 0.0 : clips_.back()->GetEnd(); }
double KvTarget::GetDuration() { return 0; }
int KvTarget::GetType() { return 1; }

int KvTarget::GetPreviewSettings(int* width, int* height, double* frameRate, int* sampleRate) {
  if (width) *width = previewWidth_;
  if (height) *height = previewHeight_;
  if (frameRate) *frameRate = previewFrameRate_;
  if (sampleRate) *sampleRate = previewSampleRate_;
  return previewSampleRate_;
}

int KvTarget::SetPreviewSettings(int width, int height, double frameRate, int sampleRate) {
  previewWidth_ = width;
  previewHeight_ = height;
  previewFrameRate_ = frameRate;
  previewSampleRate_ = sampleRate;
  return 1;
}

KvClip* KvTarget::GetClip(int index) const {
  if (index < 0 || index >= static_cast<int>(clips_.size())) return nullptr;
  return clips_[static_cast<size_t>(index)];
}

// ---- observers

void KvTarget::AddObserver(KvTargetInst* observer) {
  if (!observer) return;
  observer->AddRef();
  std::lock_guard<std::mutex> lock(observersMutex_);
  observers_.push_back(observer);
}

// Releases only if the observer was listed, so removing it twice drops one reference. Release may
// delete the observer, so it is called after unlocking.
void KvTarget::RemoveObserver(KvTargetInst* observer) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(observersMutex_);
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it != observers_.end()) {
      observers_.erase(it);
      found = true;
    }
  }
  if (found) observer->Release();
}

int KvTarget::GetObserverCount() const {
  std::lock_guard<std::mutex> lock(observersMutex_);
  return static_cast<int>(observers_.size());
}

// Asks a snapshot of the observers without the mutex, as an observer may block until its stream is
// free. When all agree, the list and its references move onto the stack for the matching Tell.
// Each Ask that answers 1 needs one Tell of the same kind and stream, or the observers stay
// locked.
int KvTarget::Ask(int kind, int stream) {
  if (stream != 0 && stream != 1) return 0;
  std::vector<KvTargetInst*> list;
  {
    std::lock_guard<std::mutex> lock(observersMutex_);
    list = observers_;
  }
  for (KvTargetInst* o : list) o->AddRef();
  for (size_t i = 0; i < list.size(); ++i) {
    KvTargetInst* o = list[i];
    int ok = kind == 0 ? o->ClipChanging(stream) : o->FilterChanging(stream);
    if (!ok) {
      // Observers before the refusing one have already agreed, so they are told of an empty
      // change, in reverse order, to undo it. If the third refuses, the second and then the first
      // are told; the third is not.
      for (size_t j = i; j-- > 0;) {
        if (kind == 0) list[j]->ClipChanged(stream, nullptr, 0);
        else list[j]->FilterChanged(stream, nullptr, 0);
      }
      for (KvTargetInst* r : list) r->Release();
      return 0;
    }
  }
  std::lock_guard<std::mutex> lock(observersMutex_);
  asked_[kind][stream].push_back(std::move(list));
  return 1;
}

// Tells exactly the observers that agreed, even if the list has changed since, and then drops the
// references Ask took. The latest Ask is matched first, so edits may nest.
int KvTarget::Tell(int kind, int stream, KvObject* object, int change) {
  SetChanged(1);
  if (stream != 0 && stream != 1) return 1;
  std::vector<KvTargetInst*> list;
  {
    std::lock_guard<std::mutex> lock(observersMutex_);
    auto& stack = asked_[kind][stream];
    if (stack.empty()) return 1;  // nobody was asked, so nobody holds a lock
    list = std::move(stack.back());
    stack.pop_back();
  }
  for (KvTargetInst* o : list) {
    if (kind == 0) o->ClipChanged(stream, object, change);
    else o->FilterChanged(stream, object, change);
  }
  for (KvTargetInst* o : list) o->Release();
  return 1;
}

int KvTarget::AskClipChange(int stream) { return Ask(0, stream); }
int KvTarget::TellClipChange(int stream, KvObject* object, int change) { return Tell(0, stream, object, change); }
int KvTarget::AskFilterChange(int stream) { return Ask(1, stream); }
int KvTarget::TellFilterChange(int stream, KvObject* object, int change) { return Tell(1, stream, object, change); }
