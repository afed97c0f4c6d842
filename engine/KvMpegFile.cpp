/*
 * Turns the header fields found by a scan of an MPEG file into a stream description, video and
 * audio formats, a duration and a property string. Probe is the centre: it runs the scanner,
 * translates header codes through the tables below, takes the quantiser matrices from a decoder,
 * and then lets the base class finish or counts pictures itself. The format queries and the
 * compatibility test call Probe first and read the info_ it filled. The free functions convert
 * codes both ways and serve callers that have no file object.
 */
#include "engine/KvMpegFile.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/KvInfoWindows.h"
#include "engine/KvFileFactory.h"
#include "engine/KvTargetFactory.h"
#include "engine/PropertyText.h"
#include "mpeg/MpegScanner.h"

KvTarget* MakeMpegMergeTarget(KvJoblist* owner);

namespace {

// Indexed by the frame rate code of the sequence header; entry 0 stands for no rate, so the valid
// codes are 1 to 8.
const double kFrameRates[9] = {0, 23.976, 24, 25, 29.97, 30, 50, 59.94, 60};
const int kSampleRates[3] = {44100, 48000, 32000};
// Bit rates in kbit/s by header index. Entry 0 of the three layer tables is 0, while the AC-3
// table starts with a real rate.
const int kLayer1[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
const int kLayer2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
const int kLayer3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kAc3[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
const uint8_t kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

const int* LayerTable(int layer, int* count)
{
    *count = 15;
    switch (layer) {
    case 1: return kLayer3;
    case 2: return kLayer2;
    case 3: return kLayer1;
    case 4: *count = 19; return kAc3;
    default: return nullptr;
    }
}

}  // namespace

double MpegFrameRateFromCode(int code) { return code >= 0 && code <= 8 ? kFrameRates[code] : 0; }

// The match is exact, so the rate must be one of the table's own values: 29.97 gives 4, but
// 30000.0 / 1001 gives 0.
int MpegFrameRateCode(double fps)
{
    for (int c = 1; c <= 8; ++c)
      if (kFrameRates[c] == fps) return c;
    return 0;
}

int MpegSampleRateFromIndex(int index) { return index >= 0 && index <= 2 ? kSampleRates[index] : 0; }

// An unlisted rate gives 0, which is also the index of 44100.
int MpegSampleRateIndex(int rate)
{
    for (int i = 0; i < 3; ++i)
      if (kSampleRates[i] == rate) return i;
    return 0;
}

// Mode 3 is single channel and the other modes carry two. The way back is coarser: joint stereo,
// mode 1, gives 2 channels, which map to mode 0.
int MpegChannelsFromMode(int mode) { return mode == 3 ? 1 : 2; }
int MpegModeFromChannels(int channels) { return channels == 2 ? 0 : 3; }

// For example, layer 2 with index 11 gives 224 and layer 4 with index 0 gives 32. An unknown layer
// or an index past its table gives 0.
int MpegAudioBitrate(int layer, int index)
{
    int n = 0;
    const int* t = LayerTable(layer, &n);
    if (!t || index < 0 || index >= n) return 0;
    return t[index];
}

// A result of 0 also means not found; for layer 4 it is the index of 32 kbit/s as well.
int MpegAudioBitrateIndex(int layer, int kbps)
{
    int n = 0;
    const int* t = LayerTable(layer, &n);
    if (!t) return 0;
    for (int i = 0; i < n; ++i)
      if (t[i] == kbps) return i;
    return 0;
}

void SetDefaultQuantMatrices(MpegStreamInfo* info)
{
    std::memcpy(info->intraMatrix, kDefaultIntra, 64);
    std::memset(info->nonIntraMatrix, 16, 64);
}

int IsDefaultIntraMatrix(const uint8_t* m) { return std::memcmp(m, kDefaultIntra, 64) == 0; }

int IsFlatNonIntraMatrix(const uint8_t* m)
{
    for (int i = 0; i < 64; ++i)
      if (m[i] != 16) return 0;
    return 1;
}

// Builds "key=value;" pairs. A kind 1 stream with height 240 starts
// "type=mpeg;subtype=vcd;ntsc=true;". The ntsc key is left out for kinds 0 and 2, for heights that
// match neither standard, and when format is null.
std::string FormatMpegPropertyString(const MpegStreamInfo* info, const BITMAPINFOHEADER* format)
{
    static const char* const kSub[5] = {"mpeg1;", "vcd;", "mpeg2;", "svcd;", "dvd;"};
    std::string s = "type=mpeg;subtype=";
    if (info->kind >= 0 && info->kind <= 4) s += kSub[info->kind];
    if (format) {
      int h = format->biHeight;
      if (info->kind == 1) {
        if (h == 240) s += "ntsc=true;";
        else if (h == 288) s += "ntsc=false;";
      } else if (info->kind == 3 || info->kind == 4) {
        if (h == 480) s += "ntsc=true;";
        else if (h == 576) s += "ntsc=false;";
      }
    }
    // These keys come from the sequence headers, so a stream without video has none of them. Here
    // vbr is written as 1 or 0, unlike ntsc with its true or false.
    if (info->hasVideo) {
      s += "aspectratio=" + std::to_string(info->aspectCode) + ";";
      s += "profile=" + std::to_string(info->profile) + ";";
      s += "level=" + std::to_string(info->level) + ";";
      s += std::string("vbr=") + (info->vbr ? "1" : "0") + ";";
    }
    if (info->hasAudio)
      s += "audiobitrate=" + std::to_string(MpegAudioBitrate(info->audioLayer, info->audioBitRateIndex)) + ";";
    return s;
}

void InstallMpegEngineClasses()
{
    SetFileMaker(KvFileKind::Mpeg, KvMpegFile::Make);
    SetTargetMaker(KvTargetKind::MpegMerge, MakeMpegMergeTarget);
}

// ---- Mpeg2FrameReader ----

int Mpeg2FrameReader::Open(const std::string& path)
{
    // Releases the handle of an earlier Open, so one reader can be opened again without leaking
    // it.
    Close();
    handle = openMpeg2(path.c_str(), &width, &height, &cell);
    if (!handle) return 0;
    // A null matrix means there is none to copy; the have flag tells LoadQuantMatrices whether it
    // may use the copy or must take the default.
    if (const uint8_t* m = getIntraQuantas(handle)) {
      std::memcpy(intra, m, 64);
      haveIntra = 1;
    }
    if (const uint8_t* m = getInterQuantas(handle)) {
      std::memcpy(inter, m, 64);
      haveInter = 1;
    }
    header = BITMAPINFOHEADER{};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = 0;
    // The decoder states how many bytes a picture needs, so the buffer follows its layout rather
    // than a size computed from width and height.
    int n = getImageSpaceB2(handle);
    frame.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    return 1;
}

int Mpeg2FrameReader::ReadFirstFrame(EngineFrameProc proc, void* user, int* cancel)
{
    // Answers 1 only when a picture was decoded and the callback, if given, accepted it. The
    // buffer handed over belongs to the reader and is overwritten by the next read.
    if (!handle) return 0;
    auto* buf = reinterpret_cast<uint8_t*>(frame.data());
    // With a cancel flag the call that takes the flag is used; both calls report failure as a
    // negative number.
    if (cancel) {
      if (getFirstRGBAsync(handle, 0, buf, cancel) < 0) return 0;
    } else if (getFirstRGB2(handle, 0, buf) < 0) {
      return 0;  // a picture that cannot be decoded is no frame
    }
    if (proc && !proc(user, 0, &header, buf)) return 0;
    return 1;
}

void Mpeg2FrameReader::Close()
{
    if (handle) closeMpeg2(handle);
    // Clearing the handle makes a second Close harmless and makes ReadFirstFrame answer 0.
    handle = 0;
}

// ---- KvMpegFile ----

KvMpegFile::KvMpegFile(KvJoblist* owner) : KvFile(owner) { std::memset(&info_, 0, sizeof info_); }

int KvMpegFile::Probe()
{
    if (probed_) return 1;
    MpegScanner scanner;
    int hasVideo = 0, hasAudio = 0;
    scanner.Scan(fileName_, &hasVideo, &hasAudio);
    hasVideo_ = hasVideo;
    hasAudio_ = hasAudio;
    if (!hasVideo_) return 0;
    // A code outside 1 to 8 has no frame rate, and frameRate_ is a divisor further down, so such a
    // file counts as having no video.
    if (scanner.frameRateCode < 1 || scanner.frameRateCode > 8) {
      hasVideo_ = 0;
      return 0;
    }
    video_ = BITMAPINFOHEADER{};
    video_.biSize = 40;
    video_.biWidth = scanner.horizontalSize;
    video_.biHeight = scanner.verticalSize;
    video_.biPlanes = 1;
    video_.biBitCount = 24;
    bitrate_ = scanner.bitRate;
    frameRate_ = MpegFrameRateFromCode(scanner.frameRateCode);
    // Only indices 0 to 2 name a sample rate; a program stream with another index is treated as
    // having no audio.
    if (scanner.programStream && scanner.audioFrequencyIndex > 2) hasAudio_ = 0;
    info_.programStream = scanner.programStream;
    info_.kind = scanner.kind;
    info_.hasVideo = hasVideo_;
    info_.hasAudio = hasAudio_;
    info_.frameRateCode = scanner.frameRateCode;
    info_.vbr = scanner.vbr;
    info_.profile = scanner.profile;
    info_.level = scanner.level;
    info_.aspectCode = scanner.aspectCode;
    // The matrices come from the decoder. If it cannot open the file, the null reader selects the
    // defaults, so info_ holds usable matrices either way.
    if (!matricesLoaded_) {
      Mpeg2FrameReader reader;
      LoadQuantMatrices(reader.Open(fileName_) ? &reader : nullptr);
    }
    if (hasAudio_) {
      info_.audioLayer = scanner.audioLayer;
      info_.audioMode = scanner.audioMode;
      info_.audioBitRateIndex = scanner.audioBitRateIndex;
      info_.audioFrequencyIndex = scanner.audioFrequencyIndex;
      audio_ = WAVEFORMATEX{};
      // Describes the sound after decoding, 16-bit PCM, not the compressed stream: stereo at 48000
      // Hz gives a block of 4 bytes and 192000 bytes per second.
      audio_.wFormatTag = 1;
      audio_.nChannels = static_cast<WORD>(MpegChannelsFromMode(scanner.audioMode));
      audio_.nSamplesPerSec = static_cast<DWORD>(MpegSampleRateFromIndex(scanner.audioFrequencyIndex));
      audio_.wBitsPerSample = 16;
      audio_.nBlockAlign = static_cast<WORD>(2 * audio_.nChannels);
      audio_.nAvgBytesPerSec = audio_.nBlockAlign * audio_.nSamplesPerSec;
      audio_.cbSize = 0;
    }
    // Kind 4, written as "dvd", is kept only with 48000 Hz sound, index 1; other rates turn it
    // into kind 2, "mpeg2". A file without audio keeps its kind.
    if (hasVideo_ && hasAudio_ && info_.kind == 4 && info_.audioFrequencyIndex != 1) info_.kind = 2;
    if (info_.programStream) return KvFile::Probe();
    // A bare video stream carries no time stamps: its length is its pictures, counted.
    int ok = KvFile::Probe();
    int64_t pictures = CountPictures(fileName_);
    // With no pictures counted the base class's answer stands. Otherwise the count replaces its
    // duration, even if it failed: 1500 pictures at 25 per second make 60 seconds.
    if (pictures <= 0) return ok;
    duration_ = static_cast<double>(pictures) / frameRate_;
    probed_ = 1;
    return 1;
}

// Counts picture start codes, the bytes 00 00 01 00. Answers -1 when the file cannot be opened and
// 0 when it holds none.
int64_t KvMpegFile::CountPictures(const std::string& path)
{
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  // The last 3 bytes of each block are read again in front of the next, so that a start code
  // across two blocks is seen once.
  std::vector<uint8_t> block(3 + (1 << 16), 0xFF);
  int64_t pictures = 0;
  size_t n;
  // New bytes land behind the 3 carried ones. Before the first read those are 0xFF, which cannot
  // be part of the code sought.
  while ((n = std::fread(block.data() + 3, 1, block.size() - 3, f)) > 0) {
    const size_t len = n + 3;
    const uint8_t* d = block.data();
    // Here i is the place of the 01 byte, which needs two bytes before it and one after. A code
    // that ends a block is counted there; its carried tail 00 01 00 has the 01 at place 1, before
    // the search starts, so it is not counted twice.
    for (size_t i = 2; i + 1 < len;) {
      const void* q = std::memchr(d + i, 1, len - 1 - i);
      if (!q) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(q) - d);
      if (d[i - 2] == 0 && d[i - 1] == 0 && d[i + 1] == 0) ++pictures;
      ++i;
    }
    // At least one byte was read, so len is 4 or more and 3 bytes can always be carried; memmove
    // allows for the overlap after a short read.
    std::memmove(block.data(), block.data() + len - 3, 3);
  }
  std::fclose(f);
  return pictures;
}

void KvMpegFile::LoadQuantMatrices(Mpeg2FrameReader* reader)
{
    // The first call settles the matrices, whether it comes from Probe or ExtractFrame. Each
    // matrix falls back to its default separately, as a stream may supply just one.
    if (matricesLoaded_) return;
    MpegStreamInfo defaults{};
    SetDefaultQuantMatrices(&defaults);
    std::memcpy(info_.intraMatrix, reader && reader->haveIntra ? reader->intra : defaults.intraMatrix, 64);
    std::memcpy(info_.nonIntraMatrix, reader && reader->haveInter ? reader->inter : defaults.nonIntraMatrix, 64);
    matricesLoaded_ = 1;
}

int KvMpegFile::ExtractFrame(double seconds, EngineFrameProc proc, void* user, intptr_t a, intptr_t b)
{
    // Only the first picture is decoded directly; later positions go to the base class. For the
    // direct path b carries the address of the cancel flag, or 0 for none.
    if (seconds > 0) return KvFile::ExtractFrame(seconds, proc, user, a, b);
    Mpeg2FrameReader reader;
    if (!reader.Open(fileName_)) return 0;
    LoadQuantMatrices(&reader);
    return reader.ReadFirstFrame(proc, user, reinterpret_cast<int*>(b));
}

MpegStreamInfo* KvMpegFile::GetStreamInfo()
{
    // The result is not checked: after a failed probe the pointer is still valid, but fields may
    // be unset, so callers should look at hasVideo. The file keeps ownership.
    Probe();
    return &info_;
}

// Code 4 is 29.97 only; 23.976 and 59.94 answer 0.
int KvMpegFile::IsNtscFrameRate() { return Probe() && info_.frameRateCode == 4; }
int KvMpegFile::IsVcd() { return Probe() && info_.kind == 1; }
int KvMpegFile::IsSvcd() { return Probe() && info_.kind == 3; }
int KvMpegFile::IsDvd() { return Probe() && info_.kind == 4; }

int KvMpegFile::IsCompatible(KvFile* otherFile, int compareVideo, int compareAudio)
{
    // A null file or one of another class fails the cast and is incompatible.
    auto* other = dynamic_cast<KvMpegFile*>(otherFile);
    if (!other || !Probe() || !other->Probe()) return 0;
    const MpegStreamInfo& a = info_;
    const MpegStreamInfo& b = other->info_;
    if (!a.programStream || !b.programStream) return 0;
    if (compareVideo) {
      if (a.kind != b.kind || !a.hasVideo || !b.hasVideo) return 0;
      if (other->video_.biWidth != video_.biWidth || other->video_.biHeight != video_.biHeight) return 0;
      // Exact comparison works because both rates come from the same table.
      if (other->frameRate_ != frameRate_) return 0;
      // Bit rates are compared in steps of 10000: 1150000 and 1159999 both give 115 and match,
      // while 1160000 gives 116 and does not.
      if (other->bitrate_ / 10000 != bitrate_ / 10000) return 0;
      if (a.vbr != b.vbr || a.profile != b.profile || a.level != b.level || a.aspectCode != b.aspectCode) return 0;
      if (std::memcmp(a.intraMatrix, b.intraMatrix, 64) || std::memcmp(a.nonIntraMatrix, b.nonIntraMatrix, 64))
        return 0;
    }
    if (compareAudio) {
      if (!a.hasAudio || !b.hasAudio) return 0;
      if (a.audioLayer != b.audioLayer || a.audioMode != b.audioMode || a.audioBitRateIndex != b.audioBitRateIndex)
        return 0;
      if (other->audio_.nSamplesPerSec != audio_.nSamplesPerSec) return 0;
    }
    return 1;
}

std::string KvMpegFile::BuildProperties()
{
    std::string s = KvFile::BuildProperties();
    // The MPEG pairs follow the base class's own, and video_ supplies the height that decides the
    // ntsc key.
    return s + FormatMpegPropertyString(&info_, &video_);
}

std::string KvMpegFile::GetProperty(const char* key)
{
    // The cache holds the MPEG keys from its first build on, whichever request makes it.
    return KvFile::GetProperty(key);
}

void* KvMpegFile::ShowInfo(void* parent, void* window) { return kvinfo::Show(this, kvinfo::kMpegInfo, parent, window); }
