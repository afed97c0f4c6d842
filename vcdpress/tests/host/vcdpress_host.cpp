// A host program of the conversion library, as a test would be a user: it loads the library by
// name, calls vcdpressconvert and works the dialog from a timer on the GUI thread (it answers
// message boxes, presses Stop when told to, and presses Exit once it is enabled). It prints what
// the dialog shows and the result, then shows it keeps running. A watchdog ends it when the
// dialog never lets it go.
//
// usage: vcdpress_host LIB INPUT OUTPUT [options]
//   --own-app          make the application object before the call (else the library makes one)
//   --stop-at TEXT     press Stop once a log line contains TEXT (and answer Yes)
//   --shot PATH        save a screenshot of the dialog with its preview mid-conversion
//   --again INPUT OUT  a second conversion after the first, in the same process
//   --fsize BYTES      limit the size of files this process writes
//   --no-exit          do not press Exit: print where it is on the screen ("EXIT_AT x y") once it
//                      is enabled, for a real click from outside
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using ConvertFn = int (*)(void*, const char*, const char*);

struct Options {
    std::string stopAt, shot;
    bool ownApp = false, noExit = false;
} g_opt;
bool g_exitShown = false;

int g_lines = 0;
bool g_stopped = false, g_shotTaken = false;
bool g_begun = false;  // the run has shown something: a log line or a message box
QElapsedTimer g_sinceStop, g_sinceShotCue;
QTimer* g_timer = nullptr;

void Poll()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible())
            continue;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            std::printf("BOX: %s\n", box->text().toUtf8().constData());
            g_begun = true;
            std::fflush(stdout);
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            if (yes)
                yes->click();
            else if (ok)
                ok->click();
            else if (!box->buttons().isEmpty())
                box->buttons().first()->click();
            return;
        }
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() != "CConvertDialog" || !w->isVisible())
            continue;
        auto* log = w->findChild<QListWidget*>("log");
        if (log && !g_opt.stopAt.empty() && !log->property("watched").toBool()) {
            // Stop is pressed the moment the line shows, while its sender still waits for it,
            // so that even a short phase is caught.
            log->setProperty("watched", true);
            QObject::connect(log->model(), &QAbstractItemModel::rowsInserted, log, [log, w](const QModelIndex&, int first, int) {
                auto* stop = w->findChild<QPushButton*>("Stop");
                if (g_stopped || !stop || !log->item(first) ||
                    !log->item(first)->text().contains(QString::fromStdString(g_opt.stopAt)))
                    return;
                std::printf("STOP enabled=%d\n", stop->isEnabled() ? 1 : 0);
                g_stopped = true;
                g_sinceStop.start();
                stop->click();  // the question's box is answered by the polls
            });
        }
        for (; log && g_lines < log->count(); ++g_lines) {
            QString line = log->item(g_lines)->text();
            g_begun = true;
            std::printf("LOG: %s\n", line.toUtf8().constData());
            if (!g_opt.shot.empty() && line.contains("Launching video encoding thread"))
                g_sinceShotCue.start();
        }
        std::fflush(stdout);
        auto* exitButton = w->findChild<QPushButton*>("Exit");
        if (!g_shotTaken && g_sinceShotCue.isValid() && g_sinceShotCue.elapsed() > 1500) {
            g_shotTaken = true;
            QScreen* screen = QGuiApplication::primaryScreen();
            QPixmap shot = screen && QGuiApplication::platformName() == "xcb"
                               ? screen->grabWindow(0, w->x(), w->y(), w->frameGeometry().width(),
                                                    w->frameGeometry().height())
                               : w->grab();
            std::printf("SHOT: %d\n", shot.save(QString::fromStdString(g_opt.shot)) ? 1 : 0);
        }
        if (g_begun && exitButton && exitButton->isEnabled()) {
            if (g_stopped)
                std::printf("STOPPED_MS: %lld\n", static_cast<long long>(g_sinceStop.elapsed()));
            std::fflush(stdout);
            if (!g_opt.noExit) {
                exitButton->click();
            } else if (!g_exitShown) {
                g_exitShown = true;
                QPoint c = exitButton->mapToGlobal(exitButton->rect().center());
                std::printf("EXIT_AT %d %d\n", c.x(), c.y());
                std::fflush(stdout);
            }
        }
    }
}

void StartTimer()
{
    g_timer = new QTimer(qApp);
    QObject::connect(g_timer, &QTimer::timeout, Poll);
    g_timer->start(50);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: vcdpress_host LIB INPUT OUTPUT [options]\n");
        return 2;
    }
    std::string again, againOut;
    for (int k = 4; k < argc; ++k) {
        std::string a = argv[k];
        if (a == "--own-app")
            g_opt.ownApp = true;
        else if (a == "--no-exit")
            g_opt.noExit = true;
        else if (a == "--stop-at" && k + 1 < argc)
            g_opt.stopAt = argv[++k];
        else if (a == "--shot" && k + 1 < argc)
            g_opt.shot = argv[++k];
        else if (a == "--again" && k + 2 < argc) {
            again = argv[++k];
            againOut = argv[++k];
        } else if (a == "--fsize" && k + 1 < argc) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit r{};
            r.rlim_cur = r.rlim_max = std::strtoull(argv[++k], nullptr, 10);
            setrlimit(RLIMIT_FSIZE, &r);
        }
    }
    // The watchdog: a dialog that never lets go ends the host with its own code.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(240));
        std::printf("WATCHDOG\n");
        std::fflush(stdout);
        _exit(3);
    }).detach();

    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto convert = reinterpret_cast<ConvertFn>(dlsym(lib, "_Z15vcdpressconvertPvPKcS1_"));
    if (!convert) {
        std::fprintf(stderr, "no vcdpressconvert\n");
        return 2;
    }
    std::unique_ptr<QApplication> app;
    if (g_opt.ownApp) {
        app = std::make_unique<QApplication>(argc, argv);
        StartTimer();
    } else {
        // The library makes the application object; the timer starts with it.
        qAddPreRoutine([] { QTimer::singleShot(0, [] { StartTimer(); }); });
    }
    int r = convert(nullptr, argv[2], argv[3]);
    std::printf("RESULT: %d\n", r);
    std::fflush(stdout);
    if (!again.empty()) {
        g_lines = 0;
        g_stopped = false;
        g_begun = false;
        if (!g_opt.ownApp)
            qAddPreRoutine([] { QTimer::singleShot(0, [] { StartTimer(); }); });
        r = convert(nullptr, again.c_str(), againOut.c_str());
        std::printf("RESULT: %d\n", r);
    }
    std::printf("HOST ALIVE\n");
    std::fflush(stdout);
    return 0;
}
