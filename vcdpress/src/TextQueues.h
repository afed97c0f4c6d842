#pragma once
// Texts from any thread to the conversion dialog: three queues of texts under one lock, and the
// messages that make the dialog's window show them. The producer sends the message, so each text
// has been shown before the producer goes on. Also the flags the threads of a conversion share.
#include <atomic>
#include <cstdint>
#include <string>

namespace vcdp {

class MessageWindow;

// Private messages of the dialog's and the workers' windows.
enum : unsigned {
    kWmUser = 0x400,
    WM_WORKER_CLOSE = kWmUser + 0,
    WM_SHOW_ERRORS = kWmUser + 1,
    WM_SHOW_STATUS = kWmUser + 3,
    WM_WORKER_PREPARE = kWmUser + 4,
    WM_WORKER_RUN = kWmUser + 5,
    WM_SHOW_PROGRESS = kWmUser + 6,
    WM_ENCODING_DONE = kWmUser + 7,
    WM_MULTIPLEX_DONE = kWmUser + 9,
    WM_WORKER_RELEASE = kWmUser + 10,
};

enum class TextQueue { Error, Status, Progress };

// One queued text: at most 255 characters.
std::string QueuedText(const std::string& text);

// The dialog's window that the queue messages go to (none: texts are only queued).
void SetDialogWindow(MessageWindow* window);
MessageWindow* DialogWindow();

// Queue a text and send the queue's message to the dialog.
void PostErrorMessage(const std::string& text);
void PostStatusMessage(const std::string& text);
void PostProgress(int percent);
// Takes the head of a queue (the dialog's side); false when it is empty.
bool TakeQueued(TextQueue queue, std::string& text);
void ClearQueues();

// Set when a run is refused, fails in the split or is aborted; read by every phase.
extern std::atomic<int> g_abortFlag;

}  // namespace vcdp
