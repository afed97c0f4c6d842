/*
 * Keeps three queues of texts for the dialog. Posting stores the text and then sends the dialog
 * window a message that carries no text itself; TakeQueued hands the texts out, oldest first. With
 * no window set, they stay queued.
 */
#include "vcdpress/src/TextQueues.h"

#include <deque>
#include <mutex>

#include "vcdpress/src/MessageWindow.h"

namespace vcdp {

std::atomic<int> g_abortFlag{0};

namespace {

std::mutex g_queueLock;
std::deque<std::string> g_queues[3];
std::atomic<MessageWindow*> g_dialog{nullptr};

// The text is queued before the send, so it is there when the message arrives. The send has no
// time limit: the posting thread waits until the dialog has answered or its window is destroyed.
void Queue(TextQueue q, const std::string& text, unsigned message)
{
    {
        std::lock_guard<std::mutex> hold(g_queueLock);
        g_queues[static_cast<int>(q)].push_back(QueuedText(text));
    }
    // The lock is never held while the text is shown.
    if (MessageWindow* w = g_dialog.load())
        w->Send(message, 0);
}

}  // namespace

std::string QueuedText(const std::string& text) { return text.substr(0, 255); }

// Not owned: the window must outlive posts that may still be using it.
void SetDialogWindow(MessageWindow* window) { g_dialog.store(window); }
MessageWindow* DialogWindow() { return g_dialog.load(); }

void PostErrorMessage(const std::string& text) { Queue(TextQueue::Error, text, WM_SHOW_ERRORS); }
void PostStatusMessage(const std::string& text) { Queue(TextQueue::Status, text, WM_SHOW_STATUS); }
void PostProgress(int percent) { Queue(TextQueue::Progress, std::to_string(percent), WM_SHOW_PROGRESS); }

bool TakeQueued(TextQueue queue, std::string& text)
{
    std::lock_guard<std::mutex> hold(g_queueLock);
    auto& q = g_queues[static_cast<int>(queue)];
    if (q.empty())
        return false;
    text = std::move(q.front());
    q.pop_front();
    return true;
}

void ClearQueues()
{
    std::lock_guard<std::mutex> hold(g_queueLock);
    for (auto& q : g_queues)
        q.clear();
}

}  // namespace vcdp
