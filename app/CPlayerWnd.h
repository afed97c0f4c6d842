#pragma once
// The preview player: a child window of the main dialog that owns one filter graph at a time
// (rendered from a file, or filled by a builder), keeps the video renderer's picture inside its
// client area with the aspect kept, and tells its owner of open, state, error and position
// changes through four plain callbacks.
#include <QWidget>

#include "platform/dshow/GraphInterfaces.h"

class CPlayerWnd : public QWidget {
 public:
  using OpenStateProc = void (*)(void* owner, int state);
  using StateChangeProc = void (*)(void* owner, int oldState, int newState);
  using ErrorProc = void (*)(void* owner, int, const char*, const char*, int);
  using PositionProc = void (*)(void* owner, double oldPos, double newPos);
  using GraphBuilderProc = void (*)(void* data, IGraphBuilder* graph);

  static constexpr int kGraphNotify = 0x400 + 78;  // WM_USER + 78

  explicit CPlayerWnd(QWidget* parent = nullptr);
  ~CPlayerWnd() override;

  void SetCallbacks(void* owner, OpenStateProc open, StateChangeProc state, ErrorProc error, PositionProc position);
  HRESULT Open(const char* path, GraphBuilderProc builder, void* builderData, const GUID* filters);
  HRESULT OpenFile(const char* path, int play, GraphBuilderProc builder, void* builderData, const GUID* filters);
  HRESULT OpenGraph(GraphBuilderProc builder, void* builderData);
  void Close();
  void Play();
  void Pause();
  void Stop();
  int GetState();
  double GetPosition();
  void SetPosition(double position);
  double GetDuration();
  // Frames (non-zero) or seconds; the unit follows what the graph accepted.
  void SetTimeFormat(int frames);

  int openingFlag = 0;  // the owner's, never read here
  int GraphFromBuilder() const { return graphFromBuilder_; }
  int MediaTime() const { return mediaTime_; }
  int AudioOnly() const { return audioOnly_; }
  int OpenState() const { return openState_; }
  int FilterState() const { return filterState_; }
  QSize VideoSize() const { return QSize(videoWidth_, videoHeight_); }
  const QString& Path() const { return path_; }
  IGraphBuilder* Graph() const { return graph_; }

  // Places the picture (w x h) in a client area of cw x ch: never enlarged, aspect kept,
  // centred.  Public for its table of cases.
  static QRect FitRect(int cw, int ch, int w, int h);


 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void RefreshState();
  void CheckAudioOnly();
  void FitVideo();
  void UpdateVideoSize();
  void OnGraphNotify();
  void SetOpenState(int state);
  void ReportError();
  HRESULT CreateGraph();
  // The interfaces of a graph just opened, the video window in this window, the notices.
  void AttachGraph();
  void AddListedFilters(const GUID* filters);

  int graphFromBuilder_ = 0;
  int mediaTime_ = 1;
  int videoWidth_ = 0, videoHeight_ = 0;
  int audioOnly_ = 0;
  int filterState_ = 0;
  int openState_ = 0;
  QString path_;
  void* owner_ = nullptr;
  OpenStateProc openProc_ = nullptr;
  StateChangeProc stateProc_ = nullptr;
  ErrorProc errorProc_ = nullptr;
  PositionProc positionProc_ = nullptr;
  IGraphBuilder* graph_ = nullptr;
  IMediaControl* control_ = nullptr;
  IMediaEventEx* events_ = nullptr;
  IVideoWindow* videoWindow_ = nullptr;
  IBasicAudio* basicAudio_ = nullptr;
  IBasicVideo* basicVideo_ = nullptr;
  IMediaSeeking* seeking_ = nullptr;
};

// Ends the application's wait cursor.
void AppEndWaitCursor();
