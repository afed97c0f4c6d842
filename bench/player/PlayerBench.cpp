// How fast the player presents the pictures of a file with the clock off: the file's graph as
// the player builds it, the renderers without a reference clock, every frame handed to the
// player's surface and painted when the window gets to it.
// usage: cw_player_bench FILE   -> prints "frames N seconds S presented P painted Q"
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "app/CPlayerWnd.h"
#include "platform/com/ComInit.h"
#include "platform/dshow/filters/CVideoRenderer.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/qt/QtMediaBackends.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  CoInitializeEx(nullptr, 0);
  InstallQtVideoBackends();
  const GUID filters[] = {CLSID_Mpeg2VideoDecoder, CLSID_Mpeg2PsSplitter, GUID_NULL};
  QWidget host;
  host.resize(720, 576);
  auto* player = new CPlayerWnd(&host);
  player->setGeometry(0, 0, 720, 576);
  host.show();
  long painted = 0;
  CVideoSurfaceWidget::SetPaintObserver([&](CVideoSurfaceWidget*) { ++painted; });
  // The player takes the graph's events itself (its notify window): the run is complete when
  // the player reports the graph stopped by the completion notice.
  struct Seen {
    bool completed = false, failed = false;
  } seen;
  player->SetCallbacks(
      &seen, nullptr,
      [](void* o, int, int now) {
        if (now == 0) static_cast<Seen*>(o)->completed = true;
      },
      [](void* o, int, const char*, const char*, int) { static_cast<Seen*>(o)->failed = true; }, nullptr);
  if (FAILED(player->OpenFile(argv[1], 0, nullptr, nullptr, filters))) return 1;
  IGraphBuilder* graph = player->Graph();
  CVideoRenderer* renderer = nullptr;
  IEnumFilters* e = nullptr;
  graph->EnumFilters(&e);
  for (IBaseFilter* f = nullptr; e->Next(1, &f, nullptr) == S_OK; f->Release())
    if (auto* r = dynamic_cast<CVideoRenderer*>(f)) renderer = r;
  e->Release();
  if (!renderer) return 1;
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  control->Pause();
  // The clock off: every filter renders as soon as it can.
  IMediaFilter* mf = nullptr;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf));
  if (mf) {
    mf->SetSyncSource(nullptr);
    mf->Release();
  }
  renderer->SetSyncSource(nullptr);
  QElapsedTimer t;
  t.start();
  control->Run();
  // A file of a few seconds presents in well under a second; the bound only keeps a lost
  // completion notice from holding the run.
  const qint64 bound = 60000;
  while (!seen.completed && !seen.failed && t.elapsed() <= bound) app.processEvents(QEventLoop::AllEvents, 5);
  if (!seen.completed)
    std::fprintf(stderr, "the player saw no completion within %lld s\n", static_cast<long long>(bound / 1000));
  const double seconds = t.elapsed() / 1000.0;
  const long presented = renderer->PresentedCount();
  control->Stop();
  control->Release();
  std::printf("frames %ld seconds %.3f presented %ld painted %ld dropped %ld\n", presented + renderer->DroppedCount(),
              seconds, presented, painted, static_cast<long>(renderer->DroppedCount()));
  delete player;
  return 0;
}
