// The multiplexer's driver: the presets, the set-up and the run through its phases (the
// input analysis in MpegMultiplexerInput.cpp, the packing in MpegMultiplexerOutput.cpp).
#include "mpeg/mux/MpegMultiplexer.h"

#include <algorithm>
#include <cstring>

#include "mpeg/mux/MuxVideoScanner.h"

namespace {

// Takes one multiplexing job from the caller's paths and type number to a finished output file.
// Both rate variants go through Setup, which stores the paths, type and preset in members, and
// then Run, which reads those members, so Setup has to succeed first. Run checks the inputs, gets
// the video's unit records, then the audio's, and hands both to the packing. The video comes first
// because its earliest presentation time becomes the start time of the audio.
const MuxPreset kPresets[5] = {
    // sector rate comp vbr vbuf abuf vdelay adelay extra zero repeat ts svcd end
    {2048, 0, 2, 1, 46, 4, 180, 180, 0, 0, 1, 0, 0, 1},       // MPEG-1
    {2324, 3528, 0, 1, 46, 4, 344, 344, 400, 1, 0, 0, 0, 1},  // VCD
    {2048, 0, 2, 1, 224, 4, 180, 180, 0, 0, 0, 0, 0, 1},      // MPEG-2
    {2324, 6972, 2, 1, 232, 4, 180, 180, 0, 0, 1, 2, 1, 1},   // SVCD
    {2048, 25200, 2, 1, 232, 4, 180, 180, 0, 0, 1, 2, 0, 1},  // DVD
};

}  // namespace

// Stops at the first entry that is not due yet, so entries must be queued in order of removal
// time. With 40 bytes due at 10 and 30 due at 20, Clean(10) drops the first entry and leaves 30
// bytes used.
void StdBufferQueue::Clean(double scr)
{
    while (!entries_.empty() && entries_.front().removal <= scr) {
        used_ -= entries_.front().bytes;
        entries_.pop_front();
    }
}

// The capacity is not checked here: queueing more than fits makes Space() negative, so the caller
// has to ask for the space first.
void StdBufferQueue::Queue(int64_t bytes, double removal)
{
    entries_.push_back({bytes, removal});
    used_ += bytes;
}

MpegMultiplexer::MpegMultiplexer(MpegJob* job) : job_(job) {}

MpegMultiplexer::~MpegMultiplexer()
{
    for (HANDLE* h : {&out_, &videoEs_, &audioEs_, &videoUnits_, &audioUnits_}) {
        if (*h != INVALID_HANDLE_VALUE)
            CloseHandle(*h);
        *h = INVALID_HANDLE_VALUE;
    }
}

bool MpegMultiplexer::PresetFor(int type, bool vbr, MuxPreset& preset)
{
    // A type outside the table leaves the caller's preset as it was.
    if (type < 0 || type > 4)
        return false;
    preset = kPresets[type];
    // DVD is the one type whose preset depends on vbr: comp goes from 2 (max) to 0 (none).
    if (type == 4 && vbr)
        preset.comp = 0;
    return true;
}

int MpegMultiplexer::Multiplex(const char* videoPath, const char* audioPath,
                               const char* outputPath, int type, int vbr)
{
    return vbr ? MultiplexVbr(videoPath, audioPath, outputPath, type)
               : MultiplexCbr(videoPath, audioPath, outputPath, type);
}

int MpegMultiplexer::MultiplexCbr(const char* videoPath, const char* audioPath,
                                  const char* outputPath, int type)
{
    if (!Setup(type, false, videoPath, audioPath, outputPath))
        return 0;
    return Run(1, audioPath && *audioPath ? 1 : 0);
}

int MpegMultiplexer::MultiplexVbr(const char* videoPath, const char* audioPath,
                                  const char* outputPath, int type)
{
    if (!Setup(type, true, videoPath, audioPath, outputPath))
        return 0;
    return Run(1, audioPath && *audioPath ? 1 : 0);
}

int MpegMultiplexer::Setup(int type, bool vbr, const char* videoPath, const char* audioPath,
                           const char* outputPath)
{
    videoPath_ = videoPath ? videoPath : "";
    audioPath_ = audioPath ? audioPath : "";
    outputPath_ = outputPath ? outputPath : "";
    static const char* const kTypeLines[5] = {"  type = MPEG1 ", "  type = VCD ", "  type = MPEG2 ",
                                              "  type = SVCD ", "  type = DVD "};
    job_->Message(" multiplex info ===> ");
    // Comes before type_ is set and kTypeLines is indexed, as both need a type from 0 to 4.
    if (!PresetFor(type, vbr, preset_)) {
        job_->Message(" type = ??? error ");
        job_->Error(MpegFormat("Unknown MPEG multiplex type %d.", type));
        return 0;
    }
    type_ = type;
    vbr_ = vbr;
    job_->Message(kTypeLines[type]);
    job_->Message(MpegFormat(vbr ? "  mux vbr  : vbr_multiplex = %d, user_mux_rate = %d, "
                                   "comp{none,avg,max}=%d "
                                 : "  mux cbr : vbr_multiplex = %d, user_mux_rate = %d, "
                                   "comp{none,avg,max}=%d ",
                             preset_.vbrMultiplex, preset_.userMuxRate, preset_.comp));
    return 1;
}

int MpegMultiplexer::Run(int videoFlag, int audioFlag)
{
    bool audio = audioFlag && !audioPath_.empty();
    if (!videoFlag)
        return 0;
    double vlen = 0, alen = 0;
    // Besides the two lengths, this leaves the start of the sound in audioByteStart_, where
    // ScanAudio begins.
    if (!CheckInputs(audio, vlen, alen))
        return 0;
    MuxVideoInfo vi;
    std::memset(&vi, 0, sizeof vi);
    MuxAudioInfo ai;
    std::memset(&ai, 0, sizeof ai);
    // An earlier scan is used only if it was made for this type and its length equals the one just
    // measured; otherwise its records could describe other bytes.
    const bool scanned = videoScan_ && videoScan_->Usable() && videoScan_->Type() == type_ &&
                         static_cast<double>(videoScan_->Length()) == vlen;
    // With an earlier scan the name stays empty, which tells cleanup that there is nothing to
    // delete.
    std::string vunits = scanned ? std::string() : job_->MakeTempFile("tmp_vi");
    std::string aunits = audio ? job_->MakeTempFile("tmp_ai") : std::string();
    auto cleanup = [&] {
        if (!vunits.empty())
            job_->DeleteTempFile(vunits);
        if (!aunits.empty())
            job_->DeleteTempFile(aunits);
    };
    if ((!scanned && vunits.empty()) || (audio && aunits.empty())) {
        cleanup();
        job_->Error("Cannot make the multiplexer's temporary files.");
        return 0;
    }
    // Starts high so that std::min can lower it to the video's earliest presentation time.
    double earliest = 8589934591.0;
    uint32_t vrec = 0, arec = 0;
    job_->SetProgressSubStep(0);
    if (scanned) {
        // The scan made with the video: only the sequence header is read here.
        vi = videoScan_->Info();
        if (!ReadSequenceHeader(videoPath_, vi)) {
            cleanup();
            job_->Error("The video stream cannot be multiplexed: it is not a complete MPEG video "
                        "stream.");
            return 0;
        }
        job_->LogString(1030);
        earliest = std::min(earliest, videoScan_->EarliestPts());
        vrec = videoScan_->Records();
    } else if (!ScanVideo(videoPath_, vunits, vi, earliest, vrec, vlen)) {
        cleanup();
        job_->Error("The video stream cannot be multiplexed: it is not a complete MPEG video "
                    "stream.");
        return 0;
    }
    job_->SetProgressSubStep(1);
    if (audio && !ScanAudio(audioPath_, aunits, ai, earliest, arec, alen)) {
        cleanup();
        job_->Error("The audio stream cannot be multiplexed: it is not MPEG-1 audio.");
        return 0;
    }
    // ScanAudio returns true even when the job was stopped halfway, so without this test a partial
    // list of frames would be packed.
    if (!job_->ShouldContinue()) {
        cleanup();
        return 0;
    }
    job_->SetProgressSubStep(2);
    // An audio scan can succeed with no records; the output then holds video only.
    bool ok = WriteOutput(vi, scanned ? videoScan_->UnitsPath() : vunits, ai, aunits, vrec, arec,
                          audio && arec > 0);
    // Deletes only the files made in this run: the units file of an earlier scan is left alone.
    cleanup();
    return ok ? 1 : 0;
}
