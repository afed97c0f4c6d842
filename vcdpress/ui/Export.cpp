/*
 * Claims a process-wide flag, finds or makes a widgets application on the calling thread, then
 * runs the modal dialog and reduces its outcome to 1 or 0. Refusals and exceptions also give 0.
 */
#include <QApplication>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <memory>

#include "vcdpress/vcdpress.h"
#include "vcdpress/ui/ConvertDialog.h"

namespace {
std::atomic<bool> g_running{false};
}  // namespace

VCDPRESS_EXPORT int vcdpressconvert(void* parent, const char* input, const char* output)
{
    if (!input || !output)
        return 0;
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true))
        return 0;  // one conversion at a time per process
    // Constructed only once the flag is won, so a refused call cannot clear the flag of the one
    // still running.
    struct Running {
        ~Running() { g_running.store(false); }
    } running;
    try {
        // A host without an application object gets one for the call.
        std::unique_ptr<QApplication> own;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            // Static because QApplication keeps references to argc and argv.
            static int argc = 1;
            static char name[] = "vcdpress";
            static char* argv[] = {name, nullptr};
            own = std::make_unique<QApplication>(argc, argv);
            app = own.get();
        }
        // A plain QCoreApplication fails the cast: it cannot support widgets.
        if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread()) {
            std::fprintf(stderr, "vcdpress: the dialog needs the host's GUI thread\n");
            return 0;
        }
        int result = 0;
        {
            // The inner scope destroys the dialog before own, since widgets must not outlive their
            // QApplication.
            CConvertDialog dialog(static_cast<QWidget*>(parent), input, output);
            result = dialog.exec() == QDialog::Accepted && dialog.Finished() ? 1 : 0;
        }
        return result;
    } catch (...) {
        return 0;
    }
}
