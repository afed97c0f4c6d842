#pragma once
// Message windows without a window system: each has an owner thread and a queue of messages.
// Posting queues a message and returns; sending waits for the receiver's answer, and a thread
// waiting in a send still serves the sends addressed to its own window, so two windows that send
// to each other never deadlock. Free of Qt.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vcdp {

class MessageWindow {
public:
    using Handler = std::function<intptr_t(unsigned message, intptr_t lParam)>;
    static constexpr std::chrono::milliseconds kForever{-1};

    // `wake` is called (on any thread) whenever a message arrives, for owners whose thread waits
    // in an event loop of its own; a worker's loop (WorkerThread) needs none.
    explicit MessageWindow(Handler handler, std::function<void()> wake = {});
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // The calling thread owns the window from now on: sends from it are direct calls, and its
    // sends to others serve this window while they wait.
    void BindToCurrentThread();
    // Queues a message; false once the window is destroyed.
    bool Post(unsigned message, intptr_t lParam);
    // Sends a message and waits at most `timeout` (kForever: no limit) for the answer, serving
    // the sends addressed to the calling thread's window meanwhile. False when the window is
    // destroyed or the time ran out (the message is then dropped if not yet taken).
    bool Send(unsigned message, intptr_t lParam, intptr_t* result = nullptr,
              std::chrono::milliseconds timeout = kForever);
    // Serves every queued message on the owner's thread. Returns false once destroyed.
    bool Dispatch();
    // Waits (on the owner's thread) until a message arrives or `timeout` passes, then serves
    // what has arrived. False once the window is destroyed.
    bool WaitAndDispatch(std::chrono::milliseconds timeout);
    // No more messages are taken; waiting senders get false.
    void Destroy();
    bool Destroyed() const { return destroyed_.load(); }
    // The window the calling thread owns, or none.
    static MessageWindow* Current();

private:
    struct Item;
    bool Serve(std::unique_lock<std::mutex>& lock, bool sentOnly);

    Handler handler_;
    std::function<void()> wake_;
    std::deque<std::shared_ptr<Item>> queue_;
    std::atomic<bool> destroyed_{false};
    std::thread::id owner_;
};

// A worker thread whose only window is a message window: it runs the window's messages until
// the window is destroyed, then sets its finished flag.
class WorkerThread {
public:
    explicit WorkerThread(MessageWindow::Handler handler);
    ~WorkerThread();
    MessageWindow& Window() { return *window_; }
    // Ends the thread: destroys the window, then waits at most `timeout` for the thread to end.
    // False when it did not end in time (it is then left to end by itself).
    bool Close(std::chrono::milliseconds timeout);
    bool Finished() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<MessageWindow> window_;
    std::thread thread_;
};

}  // namespace vcdp
