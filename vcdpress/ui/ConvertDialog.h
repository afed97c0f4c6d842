#pragma once
// The conversion dialog: log, progress bar and preview, the conversion's first steps on its own
// thread, and the encoder and multiplexer workers it drives through message windows.
#include <QDialog>
#include <QImage>
#include <QMutex>
#include <memory>
#include <string>
#include <vector>

#include "vcdpress/src/Demultiplexer.h"
#include "vcdpress/src/MessageWindow.h"

class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;
class CSeparatorLine;
namespace vcdf {
class WorkFolder;
}

class CPreviewArea;

class CConvertDialog : public QDialog {
public:
    CConvertDialog(QWidget* parent, const std::string& input, const std::string& output);
    ~CConvertDialog() override;

    bool Finished() const { return finished_; }
    bool Busy() const { return busy_; }

    void AppendLogLine(const std::string& text);
    void AppendLogLineId(int id);
    void EnableExit();
    void DisableExit();

protected:
    void reject() override;  // Exit, Escape: OnCancel
    void done(int result) override;

private:
    void BuildFromTemplate();
    void StartWorkers();
    void CloseWorkers();
    void OnTimer();
    void RunConversion();
    void AskAbort();
    void SetVcdDefaults();
    intptr_t OnMessage(unsigned message, intptr_t lParam);
    void OnErrorMessage();
    void OnStatusMessage();
    void OnProgressMessage();
    void OnVideoEncodingDone(intptr_t result);
    void OnMultiplexDone(intptr_t result);
    // Ends a run that did not finish: the error (if any) shown and logged, what was made removed,
    // Exit enabled, the bar and the preview reset.
    void EndRun(const char* error, bool aborted);
    void RemoveTemporaryFiles();
    void FreeFrameBuffers();
    void SetProgress(int percent);
    void ShowPreview(const QImage& image);

    std::string input_, output_;
    bool finished_ = false;
    bool busy_ = false;
    bool decoderOpen_ = false;
    double playTime_ = 0;
    vcdp::Demultiplexer demux_;
    std::unique_ptr<vcdf::WorkFolder> folder_;
    std::string sourceVideo_, encoderOutput_, audio_;
    int logLines_ = 0;
    std::unique_ptr<vcdp::MessageWindow> window_;
    std::unique_ptr<vcdp::WorkerThread> encoder_, multiplexer_;
    std::vector<uint8_t> rgb_;

    QListWidget* log_ = nullptr;
    QProgressBar* progress_ = nullptr;
    CPreviewArea* preview_ = nullptr;
    QPushButton* exit_ = nullptr;
    QPushButton* stop_ = nullptr;
    CSeparatorLine* lines_[3] = {nullptr, nullptr, nullptr};
    QTimer* timer_ = nullptr;
};
