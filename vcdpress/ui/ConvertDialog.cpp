/*
 * The conversion runs as a chain of steps driven from the GUI thread: a timer starts
 * RunConversion, which checks the files, splits the source here, opens the decoder and hands the
 * encoding to one worker thread. That worker's done message leads to OnVideoEncodingDone, which
 * starts the multiplexer on a second worker, and OnMultiplexDone finishes. The steps share Pump(),
 * Mux() and g_abortFlag, and workers send texts through queues that the dialog empties when
 * messaged. busy_ stays true from the first check to the last clean-up and keeps the dialog from
 * closing, while a run that fails or is aborted ends in EndRun.
 */
#include "vcdpress/ui/ConvertDialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <map>

#include "libs/mvdec/mvdec.h"
#include "mpeg/MpegJob.h"
#include "platform/res/ResBundle.h"
#include "platform/res/ResScript.h"
#include "vcdforge/src/WorkFolder.h"
#include "vcdpress/src/FramePump.h"
#include "vcdpress/src/MpegProbe.h"
#include "vcdpress/src/Multiplex.h"
#include "vcdpress/src/Strings.h"
#include "vcdpress/src/TextQueues.h"
#include "vcdpress/ui/SeparatorLine.h"

using namespace vcdp;

namespace {

constexpr int kPrepareTimeoutMs = 30000;
// Also bounds the wait for a worker to release its buffers, not just to close. CloseWorkers may
// use it twice for each worker, so closing both can take up to 20 seconds.
constexpr int kCloseTimeoutMs = 5000;

QString Text(int id) { return QString::fromStdString(LoadText(id)); }

// A resource that does not open gives an empty string, the same as an empty one, so the callers
// get no error to handle.
std::string ReadResource(const char* path)
{
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

// The string table of the user's language (Japanese or English) and the dialog template.
struct LibraryResources {
    std::map<uint32_t, std::string> strings;
    res::ScriptResources scripts;
    LibraryResources()
    {
        std::string english = ReadResource(":/vcdpress/vcdpress.rc");
        // The dialog template is read from this file alone, so captions and button texts come from
        // here whatever the language. The Japanese file adds to the string table only.
        res::ParseScriptResources(english, scripts, nullptr);
        res::ParseStringTable(english, strings, nullptr);
        if (QLocale().language() == QLocale::Japanese)
            res::ParseStringTable(ReadResource(":/vcdpress/vcdpress_ja.rc"), strings, nullptr);
    }
};

const LibraryResources& Resources()
{
    // Parsed at the first call and kept until the process ends. C++ initialises a local static
    // once even when several threads arrive together.
    static LibraryResources r;
    return r;
}

}  // namespace

// The black preview area: the picture the encoder thread handed over, painted here.
class CPreviewArea : public QWidget {
public:
    explicit CPreviewArea(QWidget* parent) : QWidget(parent) {}
    void SetImage(const QImage& image)
    {
        image_ = image;
        update();
    }
    // A null image makes paintEvent stop after the black fill.
    void Clear()
    {
        image_ = QImage();
        update();
    }
    const QImage& Image() const { return image_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        if (image_.isNull())
            return;
        // The box is the area less 10 pixels; a larger picture shrinks with its shape kept.
        QRect box = rect().adjusted(5, 5, -5, -5);
        QSize size = image_.size();
        // Only a picture too large for the box is scaled; a smaller one keeps its size. In an area
        // of 190 by 150 the box is 180 by 140, so a 352 by 240 picture is limited by its width and
        // is drawn at 180 by 122.
        if (size.width() > box.width() || size.height() > box.height())
            size.scale(box.size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), size);
        target.moveCenter(rect().center());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image_);
    }

private:
    QImage image_;
};

CConvertDialog::CConvertDialog(QWidget* parent, const std::string& input, const std::string& output)
    : QDialog(parent), input_(input), output_(output)
{
    setObjectName("CConvertDialog");
    // The function captures nothing of the dialog, so it stays valid after the dialog is gone. An
    // id that is not in the table gives an empty string.
    SetStringSource([](int id) {
        const auto& s = Resources().strings;
        auto it = s.find(static_cast<uint32_t>(id));
        return it != s.end() ? it->second : std::string();
    });
    BuildFromTemplate();
    // The dialog's message window lives on this thread; messages from the workers are served
    // from the event loop (and while this thread itself waits in a send).
    window_ = std::make_unique<MessageWindow>(
        [this](unsigned m, intptr_t l) { return OnMessage(m, l); },
        [this] { QMetaObject::invokeMethod(this, [this] { if (window_) window_->Dispatch(); }, Qt::QueuedConnection); });
    window_->BindToCurrentThread();
    // The window must be known before the workers start, because their handlers look it up through
    // DialogWindow() to report results.
    SetDialogWindow(window_.get());
    // The queues outlive a dialog, so texts left from an earlier conversion in the same process
    // are dropped here.
    ClearQueues();
    StartWorkers();
    logLines_ = 0;
    // The conversion starts from the event loop 100 ms later and not from the constructor, which
    // gives the caller time to show the dialog first. Being single-shot, the timer starts one run.
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, [this] { OnTimer(); });
    timer_->start();
}

CConvertDialog::~CConvertDialog()
{
    // The workers go first, since the encoder's handler calls members of this object and both
    // handlers report to its window. The decoder is closed after them, and the window is
    // unregistered before it is destroyed so that DialogWindow() does not return a dead pointer.
    CloseWorkers();
    if (decoderOpen_)
        closeMpeg();
    SetDialogWindow(nullptr);
    window_.reset();
    RemoveTemporaryFiles();
}

// Creates the widgets from template 175. A control is chosen by its id first and by its class only
// after that, and what matches nothing becomes a label. Without the template, t keeps its default
// values and the caption falls back to the text below.
void CConvertDialog::BuildFromTemplate()
{
    const auto& dialogs = Resources().scripts.dialogs;
    auto it = dialogs.find(175);
    res::DialogTemplate t;
    if (it != dialogs.end())
        t = it->second;
    setWindowTitle(QString::fromStdString(t.caption.empty() ? "mpeg -> VCD convert..." : t.caption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Dialog units: a quarter of the font's average character width, an eighth of its height.
    QFontMetrics fm(font());
    const double ux = fm.averageCharWidth() / 4.0, uy = fm.height() / 8.0;
    // Adding 0.5 before the cut rounds to the nearest pixel. With an average width of 7 and a
    // height of 16 the factors are 1.75 and 2, so the point (10, 10) lands at (18, 20).
    auto px = [&](int x, int y, int cx, int cy) {
        return QRect(int(x * ux + 0.5), int(y * uy + 0.5), int(cx * ux + 0.5), int(cy * uy + 0.5));
    };
    setFixedSize(int(t.cx * ux + 0.5), int(t.cy * uy + 0.5));
    for (const res::DialogControl& c : t.controls) {
        QRect r = px(c.x, c.y, c.cx, c.cy);
        QWidget* w = nullptr;
        if (c.id == 1052) {
            progress_ = new QProgressBar(this);
            progress_->setRange(0, 100);
            progress_->setValue(0);
            progress_->setTextVisible(false);
            w = progress_;
        } else if (c.id == 1067) {
            log_ = new QListWidget(this);
            QPalette pal = log_->palette();
            pal.setColor(QPalette::Base, QColor(143, 188, 143));
            pal.setColor(QPalette::Text, Qt::black);
            log_->setPalette(pal);
            log_->setSelectionMode(QAbstractItemView::SingleSelection);
            w = log_;
        } else if (c.id == 1066) {
            preview_ = new CPreviewArea(this);
            w = preview_;
        } else if (c.id >= 1068 && c.id <= 1070) {
            // Ids 1068 to 1070 map to lines_[0] to lines_[2].
            lines_[c.id - 1068] = new CSeparatorLine(this);
            w = lines_[c.id - 1068];
        } else if (c.cls == "Button") {
            auto* b = new QPushButton(QString::fromStdString(c.text), this);
            // Otherwise Enter in the dialog could press whichever button Qt takes as the default.
            b->setAutoDefault(false);
            if (c.id == 2) {
                exit_ = b;
                exit_->setObjectName("Exit");
                connect(b, &QPushButton::clicked, this, [this] { reject(); });
            } else if (c.id == 1071) {
                stop_ = b;
                stop_->setObjectName("Stop");
                stop_->setEnabled(false);
                connect(b, &QPushButton::clicked, this, [this] { AskAbort(); });
            }
            w = b;
        } else {
            w = new QLabel(QString::fromStdString(c.text), this);
        }
        // Exit and Stop keep the names set above, and the others are named by their id. The test
        // host finds the buttons and the log by object name, so renaming them breaks it.
        w->setObjectName(w->objectName().isEmpty() ? QString::number(c.id) : w->objectName());
        w->setGeometry(r);
    }
    if (log_)
        log_->setObjectName("log");
}

// Texts and percentages do not travel in lParam: the first three messages only say that a queue
// has something to take. The two done messages carry the worker's result, where 0 means failure.
intptr_t CConvertDialog::OnMessage(unsigned message, intptr_t lParam)
{
    switch (message) {
    case WM_SHOW_ERRORS:
        OnErrorMessage();
        return 0;
    case WM_SHOW_STATUS:
        OnStatusMessage();
        return 0;
    case WM_SHOW_PROGRESS:
        OnProgressMessage();
        return 0;
    case WM_ENCODING_DONE:
        OnVideoEncodingDone(lParam);
        return 0;
    case WM_MULTIPLEX_DONE:
        OnMultiplexDone(lParam);
        return 0;
    default:
        return 0;
    }
}

void CConvertDialog::StartWorkers()
{
    encoder_ = std::make_unique<WorkerThread>([this](unsigned m, intptr_t) -> intptr_t {
        switch (m) {
        case WM_WORKER_PREPARE:
            return PrepareVideoEncoding();
        case WM_WORKER_RUN: {
            int r = RunVideoEncoding();
            // The window is looked up when the result is ready, not when the worker starts. If it
            // has been unregistered by then, the result is dropped.
            if (MessageWindow* d = DialogWindow())
                d->Send(WM_ENCODING_DONE, r);
            return 0;
        }
        case WM_WORKER_RELEASE:
            FreeVideoEncoding();
            return 0;
        case WM_WORKER_CLOSE:
            if (MessageWindow* w = MessageWindow::Current())
                w->Destroy();
            return 0;
        default:
            return 0;
        }
    });
    multiplexer_ = std::make_unique<WorkerThread>([](unsigned m, intptr_t) -> intptr_t {
        switch (m) {
        case WM_WORKER_PREPARE:
            return PrepareMultiplex();
        case WM_WORKER_RUN: {
            // This handler captures nothing: paths and flags come from Mux(), which the dialog
            // fills before it posts the run.
            MuxInput& in = Mux();
            int r = RunMultiplex(in.videoPresent, in.audioPresent);
            if (MessageWindow* d = DialogWindow())
                d->Send(WM_MULTIPLEX_DONE, r);
            return 0;
        }
        case WM_WORKER_CLOSE:
            if (MessageWindow* w = MessageWindow::Current())
                w->Destroy();
            return 0;
        default:
            return 0;
        }
    });
}

void CConvertDialog::CloseWorkers()
{
    // The multiplexer first, then the encoder; a worker that does not end in time is left behind
    // rather than holding up the host.
    for (auto* w : {&multiplexer_, &encoder_}) {
        // done() closes the workers and the destructor calls this again; the second time both
        // pointers are null and are skipped.
        if (!*w)
            continue;
        (*w)->Window().Send(WM_WORKER_CLOSE, 0, nullptr, std::chrono::milliseconds(kCloseTimeoutMs));
        if (!(*w)->Close(std::chrono::milliseconds(kCloseTimeoutMs)))
            std::fprintf(stderr, "vcdpress: a worker thread did not end\n");
        w->reset();
    }
}

void CConvertDialog::AppendLogLine(const std::string& text)
{
    std::string line;
    for (char c : text)
        if (c != '\r' && c != '\n')
            line += c;
    if (!log_)
        return;
    // Line breaks were removed above because one call makes one row. The repaint is immediate
    // since the split runs on this thread, and a queued paint would wait for its next pump.
    log_->insertItem(logLines_++, QString::fromStdString(line));
    log_->scrollToBottom();
    log_->repaint();
}

void CConvertDialog::AppendLogLineId(int id) { AppendLogLine(LoadText(id)); }

void CConvertDialog::EnableExit()
{
    if (exit_)
        exit_->setEnabled(true);
    if (stop_)
        stop_->setEnabled(false);
}

void CConvertDialog::DisableExit()
{
    if (exit_)
        exit_->setEnabled(false);
    if (stop_)
        stop_->setEnabled(true);
}

void CConvertDialog::SetProgress(int percent)
{
    // Values outside the range are cut to it, so 137 shows as 100.
    if (progress_)
        progress_->setValue(std::clamp(percent, 0, 100));
}

void CConvertDialog::reject()
{
    // Exit and Escape: nothing while a conversion runs (Stop asks to abort it).
    if (busy_)
        return;
    // finished_ is set only by OnMultiplexDone after a full conversion, so leaving after a
    // failure, an abort or a refused source gives Rejected.
    done(finished_ ? QDialog::Accepted : QDialog::Rejected);
}

void CConvertDialog::done(int result)
{
    if (busy_)
        return;
    CloseWorkers();
    QDialog::done(result);
}

void CConvertDialog::OnTimer()
{
    RunConversion();
}

void CConvertDialog::AskAbort()
{
    if (!busy_)
        return;
    // Yes only raises the flag. The running step has to notice it, and the clean-up follows where
    // that step ends, in RunConversion or in a done handler. busy_ is therefore left alone here.
    if (QMessageBox::question(this, windowTitle(), Text(105), QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::Yes)
        g_abortFlag.store(1);
}

void CConvertDialog::SetVcdDefaults()
{
    PumpInput& p = Pump();
    p.frameRateCode = 4;
    p.chromaFormat = 1;
    p.matrixCoefficients = 5;
    p.bitRate = 1150000.0;
}

void CConvertDialog::RunConversion()
{
    if (busy_) {
        AskAbort();
        return;
    }
    // Set before any message box, because a box runs its own event loop in which Exit and Escape
    // could otherwise close the dialog. Each early return below must clear it again.
    busy_ = true;
    // The source must open for reading.
    if (FILE* f = std::fopen(input_.c_str(), "rb")) {
        std::fclose(f);
    } else {
        QMessageBox::warning(this, windowTitle(), Text(102));
        busy_ = false;
        return;
    }
    // The output must be writable, or creatable (the trial file goes again).
    std::error_code ec;
    if (std::filesystem::exists(output_, ec)) {
        // Opening with r+b tests for write access without emptying the file, so an existing output
        // keeps its content if the run stops before multiplexing.
        FILE* f = std::fopen(output_.c_str(), "r+b");
        if (!f) {
            QMessageBox::information(this, windowTitle(), Text(103));
            busy_ = false;
            return;
        }
        std::fclose(f);
    } else {
        FILE* f = std::fopen(output_.c_str(), "wb");
        if (!f) {
            QMessageBox::warning(this, windowTitle(), Text(102));
            busy_ = false;
            return;
        }
        std::fclose(f);
        std::remove(output_.c_str());
    }
    MpegProbe probe;
    probe.Probe(input_);
    // A source that already has this size, frame rate code and bit rate is not converted.
    // finished_ stays false, so the dialog's result is Rejected.
    if (probe.frameRateCode == 4 && probe.height == 240 && probe.width == 352 && probe.bitRate == 1150000) {
        QMessageBox::warning(this, windowTitle(), Text(104));
        g_abortFlag.store(1);
        EnableExit();
        SetProgress(0);
        preview_->Clear();
        busy_ = false;
        return;
    }
    // The flag is left at 1 by EndRun and by the refusal above, so it must be cleared before the
    // split starts.
    g_abortFlag.store(0);
    DisableExit();

    folder_ = std::make_unique<vcdf::WorkFolder>();
    if (!folder_->Ok()) {
        EndRun("Unable to make a folder for temporary files.", false);
        return;
    }
    sourceVideo_ = folder_->File("tmp_mpeg_video");
    encoderOutput_ = folder_->File("tmp_v");
    audio_ = folder_->File("tmp_a");
    AppendLogLine(" ");
    AppendLogLineId(108);

    QElapsedTimer sincePump;
    sincePump.start();
    demux_.pump = [&sincePump] {
        // The dialog stays painted and its Stop button reachable while the split runs here.
        if (sincePump.elapsed() >= 20) {
            // Events get about 5 ms after each 20 ms of splitting. A click on Stop is handled
            // inside this call, so the split stands still while the question is open.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            sincePump.restart();
        }
    };
    demux_.progress = [this](int p) { SetProgress(p); };
    playTime_ = demux_.Demultiplex(input_, sourceVideo_, audio_);
    // The function refers to the local sincePump, so it must not stay behind after this method
    // returns.
    demux_.pump = nullptr;
    // A play time of 0 means that the split was aborted or failed, and the flag tells which.
    // Returning here also keeps the division below from dividing by 0.
    if (playTime_ == 0) {
        if (g_abortFlag.load()) {
            EndRun(nullptr, true);
            return;
        }
        AppendLogLine(" ");
        if (int id = DemuxStatusText(demux_.Status()))
            AppendLogLineId(id);
        g_abortFlag.store(1);
        EndRun(nullptr, false);
        return;
    }
    const uint32_t pictures = demux_.Pictures();
    // The measured rate, not the one the stream declares: 1500 pictures in 60 seconds give 25.
    const float rate = static_cast<float>(pictures / playTime_);
    AppendLogLine(" ");
    AppendLogLine(MpegFormat(LoadText(121).c_str(), static_cast<int>(pictures)));
    AppendLogLine(MpegFormat(LoadText(122).c_str(), static_cast<int>(playTime_)));
    AppendLogLine(MpegFormat(LoadText(123).c_str(), static_cast<double>(rate)));

    MuxInput& mux = Mux();
    mux.video = encoderOutput_;
    mux.audio = audio_;
    mux.output = output_;
    mux.reencodedAudio = folder_->File("tmp_a2");
    mux.audioLead = demux_.AudioLead();
    // Both stay false until OnVideoEncodingDone has a complete encoded video to multiplex.
    mux.videoPresent = mux.audioPresent = false;

    AppendLogLine(" ");
    AppendLogLineId(109);
    SetVcdDefaults();

    int width = 0, height = 0, unused = 0;
    if (!openMpeg(sourceVideo_.c_str(), &width, &height, &unused)) {
        EndRun("The video of the source cannot be decoded.", false);
        return;
    }
    // Set right after the open, so that each EndRun from here on closes the decoder.
    decoderOpen_ = true;
    try {
        rgb_.assign(static_cast<size_t>(getImageSpace()), 0);
    } catch (...) {
        EndRun("malloc failed ---> g_pRGBdata", false);
        return;
    }
    // Decoding the first picture here ends a run with undecodable video before a worker has been
    // prepared.
    if (!getFirstRGB(0, rgb_.data())) {
        EndRun("The video of the source cannot be decoded.", false);
        return;
    }
    PumpInput& pump = Pump();
    pump.width = width;
    pump.height = height;
    pump.pictures = pictures;
    pump.measuredRate = rate;
    pump.output = encoderOutput_;
    // The pump holds a pointer to this member and not a copy, so FreeFrameBuffers clears the
    // pointer when the run ends.
    pump.rgb = &rgb_;
    pump.resize = !(width == 352 && height == 240);
    mux.seconds = OutputFrameCount(pictures, rate, 4) / FrameRateOfCode(4);
    // Pictures for the preview are handed over to this thread; only this thread paints.
    pump.preview = [this](const BITMAPINFOHEADER& h, const uint8_t* bits) {
        QImage image(h.biWidth, h.biHeight, QImage::Format_RGB888);
        // Rows are padded to a multiple of 4 bytes: a width of 350 takes 1050 bytes and a stride
        // of 1052.
        const size_t stride = (static_cast<size_t>(h.biWidth) * 3 + 3) & ~size_t(3);
        for (int y = 0; y < h.biHeight; ++y) {
            // The rows are stored bottom up, so with a height of 240 row 0 of the image reads
            // stored row 239. The inner loop swaps the first and third byte of each pixel, turning
            // blue-green-red into red-green-blue.
            const uint8_t* src = bits + stride * static_cast<size_t>(h.biHeight - 1 - y);
            uint8_t* dst = image.scanLine(y);
            for (int x = 0; x < h.biWidth; ++x) {
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
        }
        // The lambda carries its own image, so the encoder can reuse its bits at once, and the
        // queued call does not make it wait for the painting.
        QMetaObject::invokeMethod(this, [this, image] { ShowPreview(image); }, Qt::QueuedConnection);
    };

    intptr_t prepared = 0;
    // No answer within 30 seconds and an answer of 0 both count as failure.
    if (!encoder_->Window().Send(WM_WORKER_PREPARE, 0, &prepared, std::chrono::milliseconds(kPrepareTimeoutMs)) ||
        !prepared) {
        EndRun("An error occurred while preparing for video encoding process. Exit the application and restart it.",
               false);
        return;
    }
    // Cleared so that the encoder's answer cannot pass for the multiplexer's.
    prepared = 0;
    if (!multiplexer_->Window().Send(WM_WORKER_PREPARE, 0, &prepared,
                                     std::chrono::milliseconds(kPrepareTimeoutMs)) ||
        !prepared) {
        EndRun("An error occurred while preparing for multiplexing process. Exit the application and restart it.",
               false);
        return;
    }
    AppendLogLineId(107);
    // Posted, not sent: this method returns to the event loop with busy_ still true, and the run
    // goes on in OnVideoEncodingDone.
    encoder_->Window().Post(WM_WORKER_RUN, 0);
}

void CConvertDialog::ShowPreview(const QImage& image)
{
    // A queued picture can arrive after the run has ended; without the busy_ test it would cover
    // the cleared preview.
    if (preview_ && busy_)
        preview_->SetImage(image);
}

void CConvertDialog::OnErrorMessage()
{
    std::string text;
    // One message may stand for several queued texts, so the queue is taken until it is empty.
    // Each text waits for its box to be closed.
    while (TakeQueued(TextQueue::Error, text)) {
        AppendLogLine(text);
        QMessageBox::critical(this, windowTitle(), QString::fromStdString(text));
    }
}

void CConvertDialog::OnStatusMessage()
{
    std::string text;
    while (TakeQueued(TextQueue::Status, text))
        AppendLogLine(text);
}

void CConvertDialog::OnProgressMessage()
{
    std::string text;
    // Text that does not start with a number counts as 0.
    while (TakeQueued(TextQueue::Progress, text))
        SetProgress(std::atoi(text.c_str()));
}

void CConvertDialog::FreeFrameBuffers()
{
    rgb_ = {};
    Pump().rgb = nullptr;
    Pump().preview = nullptr;
}

void CConvertDialog::OnVideoEncodingDone(intptr_t result)
{
    FreeFrameBuffers();
    encoder_->Window().Send(WM_WORKER_RELEASE, 0, nullptr, std::chrono::milliseconds(kCloseTimeoutMs));
    if (decoderOpen_)
        closeMpeg();
    // Cleared so that EndRun or the destructor does not close the decoder a second time.
    decoderOpen_ = false;
    // Failure is tested before the abort flag, so a run that reports 0 shows the error even if
    // Stop was pressed.
    if (result == 0) {
        EndRun("Video encoding process failed. Exit the application and restart it.", false);
        return;
    }
    if (g_abortFlag.load()) {
        EndRun(nullptr, true);
        return;
    }
    AppendLogLineId(111);
    Mux().videoPresent = Mux().audioPresent = true;
    multiplexer_->Window().Post(WM_WORKER_RUN, 0);
}

void CConvertDialog::OnMultiplexDone(intptr_t result)
{
    multiplexer_->Window().Send(WM_WORKER_RELEASE, 0, nullptr, std::chrono::milliseconds(kCloseTimeoutMs));
    RemoveTemporaryFiles();
    if (result == 0) {
        EndRun("Multiplexing process failed. Exit the application and restart it.", false);
        return;
    }
    if (g_abortFlag.load()) {
        // An aborted multiplex may have written part of the output, which is not left for the
        // user.
        std::remove(output_.c_str());
        EndRun(nullptr, true);
        return;
    }
    AppendLogLine(" ");
    AppendLogLineId(112);
    EnableExit();
    SetProgress(0);
    preview_->Clear();
    // A complete run ends here without EndRun. finished_ makes Exit return Accepted.
    finished_ = true;
    busy_ = false;
}

void CConvertDialog::RemoveTemporaryFiles()
{
    folder_.reset();  // the folder goes with everything in it
}

// Ends a run that did not complete, from whatever step it reached, so each part must cope with
// things not yet made. With an error it shows a box, and with an error or an abort it logs text
// 110. With neither, as after a failed split, the caller has already logged the reason.
void CConvertDialog::EndRun(const char* error, bool aborted)
{
    if (error) {
        AppendLogLine(error);
        // busy_ is still true while this box is open, so the dialog cannot close before the
        // clean-up below.
        QMessageBox::critical(this, windowTitle(), QString::fromLatin1(error));
    }
    FreeFrameBuffers();
    if (encoder_)
        encoder_->Window().Send(WM_WORKER_RELEASE, 0, nullptr, std::chrono::milliseconds(kCloseTimeoutMs));
    if (decoderOpen_)
        closeMpeg();
    decoderOpen_ = false;
    // Raised on failure too, so that a step still running on a worker sees that the run is over.
    g_abortFlag.store(1);
    RemoveTemporaryFiles();
    EnableExit();
    SetProgress(0);
    if (preview_)
        preview_->Clear();
    if (aborted || error) {
        AppendLogLine(" ");
        AppendLogLineId(110);
    }
    // Last, because from here on Exit and Escape close the dialog.
    busy_ = false;
}
