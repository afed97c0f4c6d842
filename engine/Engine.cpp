/*
 * Turns opaque handles into engine objects by their run-time type and forwards the flat calls to
 * them; a handle of the wrong kind mostly ends in 0, null or empty text instead of an error. Job
 * lists and the registered classes live in process-wide vectors, files and targets are added to a
 * job list, clips to a target or track, and filters to a clip. EngineInit comes before the other
 * calls and EngineExit after them. The shared vectors and maker tables have no lock, so callers
 * must not change them from two threads at once.
 */
#include "engine/Engine.h"
#include "engine/KvMpegFile.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/EditRes.h"
#include "engine/KvClip.h"
#include "engine/KvAsfFile.h"
#include "engine/KvAviFile.h"
#include "engine/KvFile.h"
#include "engine/KvFileFactory.h"
#include "engine/KvFilter.h"
#include "engine/KvFilterClass.h"
#include "engine/KvJoblist.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvTarget.h"
#include "engine/KvTargetFactory.h"
#include "engine/KvUserClip.h"
#include "engine/KvUserClipClass.h"
#include "engine/PropertyText.h"
#include "engine/KvDShowMediaServices.h"
#include "engine/KvVideoStream.h"
#include "platform/com/ComInit.h"

namespace {

// A raw DV file (DIF frames one after another): its first block is a DIF header block, its
// second a subcode block.  Such a file has no extension of its own to go by.
bool IsRawDv(const std::string& path) {
  // A DIF block is 80 bytes, so 83 bytes cover the first block and the three ID bytes of the
  // second. A shorter file fails the count test below.
  unsigned char b[83] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  return n == sizeof b && b[0] == 0x1F && b[1] == 0x07 && b[2] == 0x00 && b[80] == 0x3F && b[81] == 0x07 &&
         b[82] == 0x00;
}

// Owns the registered filter classes until EngineExit; nothing takes a single class out earlier.
std::vector<KvFilterClass*> g_filterClasses;
std::vector<KvUserClipClass*> g_userClipClasses;
// The order matters: the front list is the one a null job list handle stands for.
std::vector<KvJoblist*> g_joblists;
// Passed to user clips, which have no media file of their own. It exists from EngineInit to
// EngineExit and is created with a null job list.
KvFile* g_placeholder = nullptr;
bool g_comWasInitialised = false;
bool g_comInitialised = false;
// Indexed by the numeric value of KvFileKind. A null slot means no maker is installed for that
// kind, and EngineOpenFile then returns null for such a file.
KvFileMaker g_makers[3] = {nullptr, nullptr, nullptr};
KvTargetMaker g_targetMakers[2] = {nullptr, nullptr};

// Gives null both for a null handle and for an object of another kind, which is why the functions
// below can try one type after another. The cast reads the object's run-time type, so the handle
// must still point to a live object.
template <class T>
T* As(EngineHandle h) {
  return h ? dynamic_cast<T*>(h) : nullptr;
}

// One buffer per thread serves the file name, property and output name calls alike. Asking for a
// file's name and then for a property invalidates the first pointer, so a caller that needs both
// must copy the first.
const char* KeepText(std::string s) {
  thread_local std::string kept;
  kept = std::move(s);
  return kept.c_str();
}

// A null handle resolves to the default list, which is created on demand; a handle to some other
// kind of object resolves to null.
KvJoblist* ResolveJoblist(EngineHandle h) { return As<KvJoblist>(EngineGetJoblist(h)); }

// A track is a KvClip without a source file, as EngineAddTrack builds it. Clips that have a source
// are refused as containers by Place.
bool IsTrack(KvClip* c) { return c && !c->GetSource(); }

}  // namespace

void SetFileMaker(KvFileKind kind, KvFileMaker maker) { g_makers[static_cast<int>(kind)] = maker; }
KvFileMaker GetFileMaker(KvFileKind kind) { return g_makers[static_cast<int>(kind)]; }
void SetTargetMaker(KvTargetKind kind, KvTargetMaker maker) { g_targetMakers[static_cast<int>(kind)] = maker; }
KvTargetMaker GetTargetMaker(KvTargetKind kind) { return g_targetMakers[static_cast<int>(kind)]; }

// ---- start and end

int EngineInit() {
  // On a thread already in the multithreaded apartment this fails with RPC_E_CHANGED_MODE;
  // start-up still goes on, and EngineExit then leaves COM alone. COM is initialised per thread,
  // so EngineExit belongs on the same thread as this call.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  g_comWasInitialised = hr == S_FALSE;
  g_comInitialised = SUCCEEDED(hr) && hr != S_FALSE;
  // The result is ignored because a missing library is not fatal: editres::LoadText then returns
  // empty strings.
  if (!editres::IsLoaded()) editres::Load("editres.dll");
  if (!g_placeholder) g_placeholder = new KvFile(nullptr);
  // The media files and targets this build carries.
  InstallMpegEngineClasses();
  InstallAviEngineClasses();
  InstallAsfEngineClasses();
  InstallEditTargetClasses();
  // The media files' probes and frames go through DirectShow unless services were given.
  if (!GetMediaServices()) SetMediaServices(DShowMediaServices());
  return 1;
}

void EngineExit() {
  // Clears only the services EngineInit installs by default; services supplied by the caller stay
  // set.
  if (GetMediaServices() == DShowMediaServices()) SetMediaServices(nullptr);
  delete g_placeholder;
  g_placeholder = nullptr;
  for (KvUserClipClass* c : g_userClipClasses) delete c;
  g_userClipClasses.clear();
  // Each list leaves the vector before its destructor runs, so a lookup made during that teardown,
  // such as EngineIsFileInUse, cannot reach a half-destroyed list. The emptiness test is repeated
  // each round, so a list created meanwhile is deleted too.
  while (!g_joblists.empty()) {
    KvJoblist* j = g_joblists.front();
    g_joblists.erase(g_joblists.begin());
    delete j;
  }
  // Must follow the job lists: filters destroyed with their clips still need their class to find
  // the deleter for their user data.
  for (KvFilterClass* c : g_filterClasses) delete c;
  g_filterClasses.clear();
  if (g_comInitialised) CoUninitialize();
  g_comInitialised = false;
  g_comWasInitialised = false;
  editres::Free();
}

// ---- objects and job lists

int EngineIsType(EngineHandle obj, int code) {
  // The codes are not exclusive, since each test accepts derived types: a user clip answers 1 to
  // ENGINE_USERCLIP and also to ENGINE_CLIP.
  if (!obj) return 0;
  switch (code) {
    case ENGINE_JOBLIST:
      return As<KvJoblist>(obj) ? 1 : 0;
    case ENGINE_TARGET:
      return As<KvTarget>(obj) ? 1 : 0;
    case ENGINE_FILE:
      return As<KvFile>(obj) ? 1 : 0;
    case ENGINE_EDITOBJ:
      return As<KvEditObj>(obj) ? 1 : 0;
    case ENGINE_CLIP:
      return As<KvClip>(obj) ? 1 : 0;
    case ENGINE_FILTER:
      return As<KvFilter>(obj) ? 1 : 0;
    case ENGINE_FILTERCLASS:
      return As<KvFilterClass>(obj) ? 1 : 0;
    case ENGINE_USERCLIPCLASS:
      return As<KvUserClipClass>(obj) ? 1 : 0;
    case ENGINE_USERCLIP:
      return As<KvUserClip>(obj) ? 1 : 0;
    case ENGINE_VIDEOSTREAM:
      return As<KvVideoStream>(obj) ? 1 : 0;
    default:  // 7 is unassigned
      return 0;
  }
}

void EngineSetUserData(EngineHandle obj, uintptr_t value) {
  if (obj) obj->SetUserValue(value);
}

uintptr_t EngineGetUserData(EngineHandle obj) { return obj ? obj->GetUserValue() : 0; }

// Deletes without unlinking the object from anything, so it suits objects that no container holds,
// such as video streams. Job lists, files, targets, clips and filters have their own calls, which
// detach them first.
void EngineFreeObject(EngineHandle obj) { delete obj; }

EngineHandle EngineCreateJoblist(const char* name, EngineNotifyProc notify, void* user, const char* tempFolder) {
  auto* j = new KvJoblist(name ? name : "", notify, user, tempFolder ? tempFolder : "");
  // Appending keeps the oldest list at the front, so a new list does not displace the current
  // default.
  g_joblists.push_back(j);
  return j;
}

int EngineDeleteJoblist(EngineHandle joblist) {
  // Null means the front list here, but unlike EngineGetJoblist this does not create one just to
  // delete it. The result is 1 even when there was nothing to delete.
  KvJoblist* j = joblist ? As<KvJoblist>(joblist) : (g_joblists.empty() ? nullptr : g_joblists.front());
  if (!j) return 1;
  g_joblists.erase(std::remove(g_joblists.begin(), g_joblists.end(), j), g_joblists.end());
  delete j;  // stops and joins a started run first
  return 1;
}

EngineHandle EngineGetJoblist(EngineHandle joblist) {
  // A given handle is returned without a look at its kind; ResolveJoblist adds that check. The
  // default list made below has no notify procedure, and once the front list is deleted the next
  // one becomes the default.
  if (joblist) return joblist;
  if (g_joblists.empty()) EngineCreateJoblist("Default", nullptr, nullptr, "");
  return g_joblists.front();
}

int EngineGetTargetCount(EngineHandle joblist) {
  KvJoblist* j = ResolveJoblist(joblist);
  return j ? j->GetTargetCount() : 0;
}

EngineHandle EngineGetTarget(EngineHandle joblist, int index) {
  KvJoblist* j = ResolveJoblist(joblist);
  return j ? j->GetTarget(index) : nullptr;
}

int EngineIsJoblistRunning(EngineHandle joblist) {
  KvJoblist* j = ResolveJoblist(joblist);
  return j ? j->IsRunning() : 0;
}

void EngineSetJoblistProperty(EngineHandle joblist, const char* key, const char* value) {
  KvJoblist* j = ResolveJoblist(joblist);
  if (j && key) j->SetProperty(key, value ? value : "");
}

int EngineRunJoblist(EngineHandle joblist, EngineContinueProc proc, void* user, EngineHandle target) {
  KvJoblist* j = ResolveJoblist(joblist);
  // A target handle of the wrong kind turns into null here, so the job list cannot tell it from no
  // target at all.
  return j ? j->Run(proc, user, As<KvTarget>(target)) : 0;
}

int EngineStartJoblist(EngineHandle joblist, EngineCancelFlag* cancel, EngineHandle target) {
  KvJoblist* j = ResolveJoblist(joblist);
  return j ? j->Start(cancel, As<KvTarget>(target)) : 0;
}

// ---- media files

EngineHandle EngineFindFile(const char* name, EngineHandle joblist) {
  KvJoblist* j = ResolveJoblist(joblist);
  return j && name ? j->FindFile(name) : nullptr;
}

// Reuses a file the list already knows under that name; otherwise picks the class by extension,
// then by "://", then by content, with the MPEG maker as the fallback. Extensions win over the
// address test, so a stream address ending in .asf takes the ASF branch and goes through SetFile.
EngineHandle EngineOpenFile(const char* pathText, EngineHandle joblist) {
  KvJoblist* j = ResolveJoblist(joblist);
  if (!j || !pathText) return nullptr;
  std::string path = pathText;
  if (KvFile* f = j->FindFile(path)) return f;
  size_t dot = path.find_last_of('.');
  // Takes everything from the last dot: "clip.avi" gives ".AVI", while "takes.old/film" gives
  // ".OLD/FILM", which matches no branch and falls through to the later tests.
  std::string ext = dot == std::string::npos ? std::string() : proptext::Upper(path.substr(dot));
  KvFile* file = nullptr;
  if (ext == ".AVI") {
    if (KvFileMaker m = GetFileMaker(KvFileKind::Avi)) file = m(j);
  } else if (ext == ".WMV" || ext == ".ASF") {
    if (KvFileMaker m = GetFileMaker(KvFileKind::Asf)) file = m(j);
  } else if (ext == ".WAV" || ext == ".MP2" || ext == ".MP3" || ext == ".WMA") {
    file = new KvFile(j);
  } else if (path.find("://") != std::string::npos) {
    // A stream address: named, never opened as a file.
    KvFileMaker m = GetFileMaker(KvFileKind::Asf);
    // This branch returns by itself because the common ending calls SetFile, whereas an address
    // only gets a name.
    if (!m || !(file = m(j))) return nullptr;
    file->SetName(path);
    if (!j->AddFile(file)) {
      delete file;
      return nullptr;
    }
    return file;
  } else if (IsRawDv(path)) {
    file = new KvFile(j);  // read through the DirectShow probe, like the sound files
  } else {
    if (KvFileMaker m = GetFileMaker(KvFileKind::Mpeg)) file = m(j);
  }
  if (!file) return nullptr;
  // The file joins the list only after SetFile succeeded, so a failed open leaves no entry behind.
  // Until AddFile accepts it, the object belongs to this function and must be deleted here.
  if (!file->SetFile(path) || !j->AddFile(file)) {
    delete file;
    return nullptr;
  }
  return file;
}

int EngineIsFileInUse(EngineHandle fileHandle) {
  KvFile* file = As<KvFile>(fileHandle);
  if (!file) return 0;
  // Searches all job lists, not just the file's owner, since a clip in another list may use the
  // file too. Only the direct clips of each target are asked, so a track has to answer for its
  // children in UsesFile.
  for (KvJoblist* j : g_joblists)
    for (int t = 0; t < j->GetTargetCount(); ++t) {
      KvTarget* target = j->GetTarget(t);
      for (int c = 0; c < target->GetClipCount(); ++c)
        if (target->GetClip(c)->UsesFile(file)) return 1;
    }
  return 0;
}

int EngineIsFileNameInUse(const char* name) {
  if (!name) return 0;
  for (KvJoblist* j : g_joblists)
    for (int t = 0; t < j->GetTargetCount(); ++t) {
      KvTarget* target = j->GetTarget(t);
      for (int c = 0; c < target->GetClipCount(); ++c)
        if (target->GetClip(c)->UsesFileName(name)) return 1;
    }
  return 0;
}

int EngineCloseFile(EngineHandle fileHandle) {
  KvFile* file = As<KvFile>(fileHandle);
  // Refuses a file without an owner and one that a clip still uses, because deleting the latter
  // would leave that clip with a dangling source. The file is taken off its list before the delete
  // for the same reason.
  if (!file || !file->GetOwner() || EngineIsFileInUse(file)) return 0;
  file->GetOwner()->RemoveFile(file);
  delete file;
  return 1;
}

void* EngineShowInfo(EngineHandle obj, void* parent, void* window) {
  if (KvFile* f = As<KvFile>(obj)) return f->ShowInfo(parent, window);
  if (KvClip* c = As<KvClip>(obj)) return c->ShowInfo(parent, window);
  return nullptr;
}

double EngineGetDuration(EngineHandle obj) {
  if (KvFile* f = As<KvFile>(obj)) return f->GetDuration();
  if (KvTarget* t = As<KvTarget>(obj)) return t->GetDuration();
  // An edit object's length is its span on the timeline: start 2 and end 5 give 3 seconds.
  if (KvEditObj* e = As<KvEditObj>(obj)) return e->GetEnd() - e->GetStart();
  if (KvVideoStream* v = As<KvVideoStream>(obj)) return v->GetDuration();
  return 0;
}

double EngineGetFrameRate(EngineHandle obj) {
  if (KvFile* f = As<KvFile>(obj)) return f->GetFrameRate();
  if (KvTarget* t = As<KvTarget>(obj)) return t->GetFrameRate();
  // Edit objects have no rate of their own and borrow that of their source; without a source the
  // answer is 0.
  if (KvEditObj* e = As<KvEditObj>(obj)) return e->GetSource() ? e->GetSource()->GetFrameRate() : 0;
  return 0;
}

BITMAPINFOHEADER* EngineGetVideoFormat(EngineHandle obj) {
  if (KvFile* f = As<KvFile>(obj)) return f->GetVideoFormat();
  if (KvTarget* t = As<KvTarget>(obj)) return t->GetVideoFormat();
  if (KvEditObj* e = As<KvEditObj>(obj)) return e->GetSource() ? e->GetSource()->GetVideoFormat() : nullptr;
  return nullptr;
}

int EngineHasVideo(EngineHandle file) {
  KvFile* f = As<KvFile>(file);
  return f ? f->HasVideo() : 0;
}

int EngineHasAudio(EngineHandle file) {
  KvFile* f = As<KvFile>(file);
  return f ? f->HasAudio() : 0;
}

const char* EngineGetFileName(EngineHandle file) {
  KvFile* f = As<KvFile>(file);
  return KeepText(f ? f->GetFileName() : std::string());
}

const char* EngineGetProperty(EngineHandle file, const char* key) {
  KvFile* f = As<KvFile>(file);
  return KeepText(f ? f->GetProperty(key) : std::string());
}

int EngineExtractFrame(EngineHandle obj, EngineFrameProc proc, void* user, intptr_t a, intptr_t b) {
  // A file handle carries no position, so its first frame, at 0 seconds, is used; an edit object
  // chooses the frame itself.
  if (KvFile* f = As<KvFile>(obj)) return f->ExtractFrame(0.0, proc, user, a, b);
  if (KvEditObj* e = As<KvEditObj>(obj)) return e->ExtractFrame(proc, user, a, b);
  return 0;
}

HBITMAP EngineGetThumbnail(EngineHandle obj) {
  KvEditObj* e = As<KvEditObj>(obj);
  return e ? e->GetThumbnail() : nullptr;
}

HBITMAP EngineGetFrameBitmap(EngineHandle file, double seconds) {
  KvFile* f = As<KvFile>(file);
  return f ? f->GetFrameBitmap(seconds) : nullptr;
}

// ---- filter classes, user-clip classes and filters

static EngineHandle AddFilterClass(KvFilterClass* c) {
  g_filterClasses.push_back(c);
  return c;
}

EngineHandle EngineRegisterVideoEffect(EngineVideoEffectProc proc, EngineUserDataDeleter deleter) {
  // Each of the four effect and transition calls sets its own callback and leaves the other three
  // at the defaults of KvFilterClass.
  auto* c = new KvFilterClass;
  c->videoEffect = proc;
  c->deleter = deleter;
  return AddFilterClass(c);
}

EngineHandle EngineRegisterAudioEffect(EngineAudioEffectProc proc, EngineUserDataDeleter deleter) {
  auto* c = new KvFilterClass;
  c->audioEffect = proc;
  c->deleter = deleter;
  return AddFilterClass(c);
}

EngineHandle EngineRegisterVideoTransition(EngineVideoTransitionProc proc, EngineTransitionExtraProc extra,
                                           EngineUserDataDeleter deleter) {
  auto* c = new KvFilterClass;
  c->videoTransition = proc;
  c->extra = extra;
  c->deleter = deleter;
  return AddFilterClass(c);
}

EngineHandle EngineRegisterAudioTransition(EngineAudioTransitionProc proc, EngineTransitionExtraProc extra,
                                           EngineUserDataDeleter deleter) {
  auto* c = new KvFilterClass;
  c->audioTransition = proc;
  c->extra = extra;
  c->deleter = deleter;
  return AddFilterClass(c);
}

EngineHandle EngineRegisterUserClipClass(UserClipFormatProc format, UserClipBeginProc begin, UserClipFrameProc frame,
                                         UserClipReleaseProc release, UserClipEndProc end) {
  auto* c = new KvUserClipClass;
  c->format = format;
  c->begin = begin;
  c->frame = frame;
  c->release = release;
  c->end = end;
  g_userClipClasses.push_back(c);
  return c;
}

// Ownership of the data depends on how far the call got. With an invalid class no filter is built
// and the data stays with the caller; after that, a refusal deletes the filter, and a class with a
// deleter deletes the data as well, so the caller must not free it again.
EngineHandle EngineCreateFilter(EngineHandle clipHandle, EngineHandle clsHandle, double start, double end, void* data) {
  KvFilterClass* cls = As<KvFilterClass>(clsHandle);
  if (!cls) return nullptr;
  KvClip* clip = As<KvClip>(clipHandle);
  auto* f = new KvFilter(clip, cls, start, end, data);
  if (!clip || !clip->AddFilter(f)) {
    delete f;  // with the user data when the class owns it
    return nullptr;
  }
  return f;
}

int EngineGetFilterCount(EngineHandle clip) {
  KvClip* c = As<KvClip>(clip);
  return c ? c->GetFilterCount() : 0;
}

EngineHandle EngineGetFilter(EngineHandle clip, int index) {
  KvClip* c = As<KvClip>(clip);
  return c ? c->GetFilter(index) : nullptr;
}

EngineHandle EngineGetParent(EngineHandle obj) {
  if (KvClip* c = As<KvClip>(obj)) return c->GetParent();
  if (KvFilter* f = As<KvFilter>(obj)) return f->GetOwner();
  return nullptr;
}

EngineHandle EngineGetFilterClass(EngineHandle filter) {
  KvFilter* f = As<KvFilter>(filter);
  return f ? f->GetClass() : nullptr;
}

void* EngineGetFilterData(EngineHandle filter) {
  KvFilter* f = As<KvFilter>(filter);
  return f ? f->GetData() : nullptr;
}

int EngineMoveFilter(EngineHandle clip, EngineHandle filter, double start, double end, int index) {
  KvClip* c = As<KvClip>(clip);
  KvFilter* f = As<KvFilter>(filter);
  return c && f ? c->MoveFilter(f, start, end, index) : 0;
}

// ---- targets, tracks and clips

EngineHandle EngineCreateTarget(EngineHandle joblist, int kind) {
  KvJoblist* j = ResolveJoblist(joblist);
  // A kind whose maker is not installed yields null, as does a job list handle of the wrong type.
  KvTargetMaker make = GetTargetMaker(kind == 3 ? KvTargetKind::DShowEdit : KvTargetKind::MpegMerge);
  if (!j || !make) return nullptr;
  KvTarget* t = make(j);
  if (!t) return nullptr;
  // The list takes the target over only when AddTarget succeeds; a refused target is still owned
  // here.
  if (!j->AddTarget(t)) {
    delete t;
    return nullptr;
  }
  return t;
}

int EngineCopyTargetSettings(EngineHandle dest, EngineHandle src) {
  KvTarget* d = As<KvTarget>(dest);
  KvTarget* s = As<KvTarget>(src);
  // The source is the receiver and the destination the argument, the reverse of this function's
  // parameter order. The result is 1 even if either handle is not a target and nothing was copied.
  if (d && s) s->CopySettings(d);
  return 1;
}

int EngineOpenTargetOutput(EngineHandle target, const char* path) {
  KvTarget* t = As<KvTarget>(target);
  return t && path ? t->OpenOutput(path) : 0;
}

const char* EngineGetTargetOutputName(EngineHandle target) {
  KvTarget* t = As<KvTarget>(target);
  return KeepText(t ? t->GetOutputName() : std::string());
}

int EngineGetTargetType(EngineHandle target) {
  KvTarget* t = As<KvTarget>(target);
  return t ? t->GetType() : 0;
}

double EngineGetTargetDuration(EngineHandle target) {
  KvTarget* t = As<KvTarget>(target);
  return t ? t->GetDuration() : 0;
}

int EngineSetPreviewSettings(EngineHandle target, int width, int height, double frameRate, int sampleRate) {
  KvTarget* t = As<KvTarget>(target);
  if (t) t->SetPreviewSettings(width, height, frameRate, sampleRate);
  return 1;
}

int EngineConfigureTarget(void* parent, EngineHandle target, const char* caps) {
  KvTarget* t = As<KvTarget>(target);
  return t ? t->SetCapabilities(parent, caps) : 0;
}

int EngineSetTargetProperties(EngineHandle target, const char* props) {
  KvTarget* t = As<KvTarget>(target);
  return t ? t->SetProperties(props ? props : "") : 0;
}

int EngineTargetSucceeded(EngineHandle target) {
  KvTarget* t = As<KvTarget>(target);
  return t ? t->IsDone() : 0;
}

int EngineRenderTargetToGraph(EngineHandle target, IGraphBuilder* graph) {
  KvTarget* t = As<KvTarget>(target);
  return t ? t->RenderToGraph(graph) : 0;
}

EngineHandle EngineAddTrack(EngineHandle target, int video, uintptr_t value) {
  KvTarget* t = As<KvTarget>(target);
  if (!t) return nullptr;
  // Type 0 is video and 1 is audio. The track starts with an empty range and no source file, and
  // the missing source is what IsTrack recognises.
  auto* track = new KvClip(video ? 0 : 1, 0.0, 0.0);
  if (!t->AddClip(track)) {
    delete track;
    return nullptr;
  }
  track->SetTrackValue(value);
  return track;
}

void EngineSetTrackInfo(EngineHandle track, const char* label, int flag, void* data) {
  if (KvClip* c = As<KvClip>(track)) c->SetTrackInfo(label ? label : "", flag, data);
}

// Takes ownership of the clip in every case: a target or track keeps it, or it is deleted here.
// After a null result the caller must not touch the clip again.
static EngineHandle Place(EngineHandle container, KvClip* clip) {
  if (KvTarget* t = As<KvTarget>(container)) {
    if (t->AddClip(clip)) return clip;
  } else if (KvClip* track = As<KvClip>(container); IsTrack(track)) {
    if (track->AddChild(clip, 0)) return clip;
  }
  delete clip;
  return nullptr;
}

EngineHandle EngineAddClip(EngineHandle container, EngineHandle file, double in, double out, double position) {
  KvFile* f = As<KvFile>(file);
  if (!f) return nullptr;
  return Place(container, new KvClip(f, in, out, position));
}

EngineHandle EngineAppendClip(EngineHandle container, EngineHandle file, double in, double out) {
  double position;
  // The new clip starts where the container now ends: on a track that ends at 12.5 seconds, the
  // position is 12.5. A container that is neither target nor track is turned away before a clip is
  // built.
  if (KvTarget* t = As<KvTarget>(container)) position = t->GetEndTime();
  else if (KvClip* track = As<KvClip>(container); IsTrack(track)) position = track->GetEndTime();
  else return nullptr;
  return EngineAddClip(container, file, in, out, position);
}

EngineHandle EngineAddUserClip(EngineHandle container, EngineHandle cls, double start, double end, void* data) {
  KvUserClipClass* c = As<KvUserClipClass>(cls);
  if (!c) return nullptr;
  auto* clip = new KvUserClip(c, start, end, data, g_placeholder);
  // A zero width means the clip has no usable picture format, so it is dropped before any
  // container sees it. Place has not taken it over yet, hence the delete here.
  if (clip->GetFormat().biWidth == 0) {
    delete clip;
    return nullptr;
  }
  return Place(container, clip);
}

int EngineGetClipCount(EngineHandle container) {
  // For a target this counts its direct clips, tracks included; clips inside a track are counted
  // by passing the track itself.
  if (KvTarget* t = As<KvTarget>(container)) return t->GetClipCount();
  if (KvClip* c = As<KvClip>(container)) return c->GetChildCount();
  return 0;
}

EngineHandle EngineGetClip(EngineHandle container, int index) {
  if (KvTarget* t = As<KvTarget>(container)) return t->GetClip(index);
  if (KvClip* c = As<KvClip>(container)) return c->GetChild(index);
  return nullptr;
}

int EngineSetClipRange(EngineHandle track, EngineHandle clip, double in, double out, double position) {
  KvClip* t = As<KvClip>(track);
  KvClip* c = As<KvClip>(clip);
  return t && c ? t->SetRange(c, in, out, position) : 0;
}

// Removal goes through whatever holds the object, so no container keeps a stale pointer. Files,
// job lists and classes are not handled here and give 0.
int EngineDeleteObject(EngineHandle obj) {
  if (KvTarget* t = As<KvTarget>(obj)) {
    KvJoblist* j = t->GetOwner();
    return j ? j->RemoveTarget(t) : 0;
  }
  if (KvClip* c = As<KvClip>(obj)) {
    // The parent is asked first, so a clip inside a track is removed from that track even if it
    // also reports a target. Only clips without a parent are removed from the target directly.
    if (KvClip* parent = c->GetParent()) return parent->RemoveChild(c);
    if (KvTarget* t = c->GetTarget()) return t->RemoveClip(c);
    return 0;
  }
  if (KvFilter* f = As<KvFilter>(obj)) return f->GetOwner() ? f->GetOwner()->RemoveFilter(f) : 0;
  return 0;
}

double EngineGetStart(EngineHandle obj) {
  KvEditObj* e = As<KvEditObj>(obj);
  return e ? e->GetStart() : 0;
}

double EngineGetEnd(EngineHandle obj) {
  if (KvEditObj* e = As<KvEditObj>(obj)) return e->GetEnd();
  // A file counts as running from 0 to its duration, which matches the 0 that EngineGetStart
  // returns for it.
  if (KvFile* f = As<KvFile>(obj)) return f->GetDuration();
  return 0;
}

double EngineGetClipOffset(EngineHandle clip) {
  KvClip* c = As<KvClip>(clip);
  return c ? c->GetInPoint() : 0;
}

EngineHandle EngineGetSourceFile(EngineHandle obj) {
  if (KvEditObj* e = As<KvEditObj>(obj)) return e->GetSource();
  // A file is its own source, so callers can pass either a clip or a file.
  if (KvFile* f = As<KvFile>(obj)) return f;
  return nullptr;
}
