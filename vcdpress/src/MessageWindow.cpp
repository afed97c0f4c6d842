/*
 * Passes numbered messages between threads. Post and Send append an item to a window's queue under
 * one shared lock; the owner thread takes items out through Dispatch or WaitAndDispatch and runs
 * the handler with the lock released. A sender waits on the shared signal until its item is marked
 * done, serving sends to its own window meanwhile. WorkerThread binds a window to a new thread and
 * loops on WaitAndDispatch until Destroy is called.
 */
#include "vcdpress/src/MessageWindow.h"

namespace vcdp {
namespace {

// One lock and one signal serve every window: messages are few and waits are short.
std::mutex g_lock;
// Wakeups use notify_all because threads waiting for different windows share this signal;
// notify_one could wake a thread that has nothing to do.
std::condition_variable g_signal;
thread_local MessageWindow* t_current = nullptr;

}  // namespace

// Held through shared_ptr by the queue, the sender and the serving thread, so a sender whose time
// ran out can return while the handler still runs.
struct MessageWindow::Item {
    unsigned message = 0;
    intptr_t lParam = 0;
    bool sent = false;
    bool taken = false;
    bool done = false;
    bool dropped = false;
    intptr_t result = 0;
};

MessageWindow::MessageWindow(Handler handler, std::function<void()> wake)
    : handler_(std::move(handler)), wake_(std::move(wake))
{
}

MessageWindow::~MessageWindow()
{
    Destroy();
    if (t_current == this)
        t_current = nullptr;
}

void MessageWindow::BindToCurrentThread()
{
    std::lock_guard<std::mutex> hold(g_lock);
    owner_ = std::this_thread::get_id();
    t_current = this;
}

MessageWindow* MessageWindow::Current() { return t_current; }

bool MessageWindow::Post(unsigned message, intptr_t lParam)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Checked under the lock that Destroy also takes, so nothing enters the queue after it was
        // cleared.
        if (destroyed_.load())
            return false;
        auto item = std::make_shared<Item>();
        item->message = message;
        item->lParam = lParam;
        queue_.push_back(std::move(item));
    }
    g_signal.notify_all();
    if (wake_)
        wake_();
    return true;
}

bool MessageWindow::Send(unsigned message, intptr_t lParam, intptr_t* result, std::chrono::milliseconds timeout)
{
    if (destroyed_.load())
        return false;
    MessageWindow* self = t_current;
    // The owner would wait for itself if its own message were queued, so the handler runs right
    // here, ahead of anything queued and without regard to the timeout.
    if (self == this) {
        intptr_t r = handler_(message, lParam);
        if (result)
            *result = r;
        return true;
    }
    auto item = std::make_shared<Item>();
    item->message = message;
    item->lParam = lParam;
    item->sent = true;
    std::unique_lock<std::mutex> lock(g_lock);
    if (destroyed_.load())
        return false;
    queue_.push_back(item);
    lock.unlock();
    g_signal.notify_all();
    if (wake_)
        wake_();
    lock.lock();
    const bool forever = timeout.count() < 0;
    // The deadline is fixed once, so wakeups meant for others do not extend it: with 200 ms, a
    // wakeup after 150 ms leaves 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    while (!item->done) {
        // Destroy has removed an untaken item from the queue, so no answer can come; a taken one
        // is in its handler and still gets its answer.
        if (!item->taken && destroyed_.load())
            break;
        // While waiting, the sends addressed to this thread's own window are served.
        if (self && self->Serve(lock, true))
            continue;
        if (forever) {
            g_signal.wait(lock);
        } else if (g_signal.wait_until(lock, deadline) == std::cv_status::timeout && !item->done) {
            break;
        }
    }
    if (!item->done) {
        // Not answered: a message still queued is dropped, one being handled answers no one.
        item->dropped = true;
        return false;
    }
    if (result)
        *result = item->result;
    return true;
}

// Takes one message (only sent ones with `sentOnly`) and handles it without the lock. True when
// one was handled.
bool MessageWindow::Serve(std::unique_lock<std::mutex>& lock, bool sentOnly)
{
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        std::shared_ptr<Item> item = *it;
        if (item->dropped) {
            queue_.erase(it);
            return true;
        }
        if (sentOnly && !item->sent)
            continue;
        queue_.erase(it);
        item->taken = true;
        // The handler may post, send or destroy, which all need the lock. The queue can change
        // meanwhile, so the method returns after one message instead of using the iterator again.
        lock.unlock();
        intptr_t r = handler_(item->message, item->lParam);
        lock.lock();
        item->result = r;
        item->done = true;
        g_signal.notify_all();
        return true;
    }
    return false;
}

bool MessageWindow::Dispatch()
{
    std::unique_lock<std::mutex> lock(g_lock);
    while (!destroyed_.load() && Serve(lock, false)) {
    }
    return !destroyed_.load();
}

bool MessageWindow::WaitAndDispatch(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> lock(g_lock);
        g_signal.wait_for(lock, timeout, [&] { return destroyed_.load() || !queue_.empty(); });
    }
    return Dispatch();
}

void MessageWindow::Destroy()
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        destroyed_.store(true);
        for (auto& item : queue_)
            item->dropped = true;
        queue_.clear();
    }
    g_signal.notify_all();
}

// Shared with the thread rather than owned by the WorkerThread alone, so a detached thread can
// still set its flag after that object is gone.
struct WorkerThread::State {
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
};

WorkerThread::WorkerThread(MessageWindow::Handler handler)
    : state_(std::make_shared<State>()), window_(std::make_unique<MessageWindow>(std::move(handler)))
{
    std::mutex started;
    std::condition_variable bound;
    bool ready = false;
    MessageWindow* w = window_.get();
    std::shared_ptr<State> s = state_;
    thread_ = std::thread([w, s, &started, &bound, &ready] {
        w->BindToCurrentThread();
        {
            // Signalled under the lock: the constructor's locals go once it has seen `ready`.
            std::lock_guard<std::mutex> hold(started);
            ready = true;
            bound.notify_all();
        }
        while (w->WaitAndDispatch(std::chrono::milliseconds(200))) {
        }
        std::lock_guard<std::mutex> hold(s->lock);
        s->finished = true;
        s->ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(started);
    bound.wait(lock, [&] { return ready; });
}

WorkerThread::~WorkerThread()
{
    Close(std::chrono::seconds(10));
    if (thread_.joinable()) {
        if (Finished())
            thread_.join();
        else
            thread_.detach();  // a stuck worker is left behind rather than hanging its owner
    }
    if (!Finished())
        (void)window_.release();  // the stuck thread still uses it
}

// Destroying the window ends the loop once the running handler returns. Called from the worker's
// own handler, this waits the whole timeout and returns false, since the flag is set after the
// loop.
bool WorkerThread::Close(std::chrono::milliseconds timeout)
{
    window_->Destroy();
    std::unique_lock<std::mutex> lock(state_->lock);
    bool ok = state_->ended.wait_for(lock, timeout, [&] { return state_->finished; });
    lock.unlock();
    if (ok && thread_.joinable())
        thread_.join();
    return ok;
}

bool WorkerThread::Finished() const
{
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->finished;
}

}  // namespace vcdp
