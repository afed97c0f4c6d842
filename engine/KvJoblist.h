#pragma once
// A job list: owns media files and an ordered list of output targets, runs the targets on the
// caller's thread or on a worker thread of its own, and is the one channel through which the
// running code reports back (messages, log lines, errors, progress, graph values, questions
// before temporary files are deleted).
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineCallbacks.h"
#include "engine/KvObject.h"

class KvFile;
class KvTarget;
class KvProcessor;
class KvProviderStream;
class IGraphBuilder;
class IBaseFilter;

class KvJoblist : public KvObject {
 public:
  // Notification codes.
  enum : int {
    kMessage = 1,
    kLog = 2,
    kError = 3,
    kRunningOffset = 10,
    kProgress = 20,
    kGraphValue = 30,
    kTempFileQuestion = 40,
  };

  KvJoblist(const std::string& name, EngineNotifyProc notify, void* notifyUser, const std::string& tempFolder);
  // Stops and joins a started run first, then deletes the targets, the files and every
  // remembered temporary file.
  ~KvJoblist() override;

  const std::string& GetName() const { return name_; }

  virtual int AddFile(KvFile* file);
  virtual int RemoveFile(KvFile* file);
  virtual KvFile* FindFile(const std::string& name);
  virtual int AddTarget(KvTarget* target);
  virtual int RemoveTarget(KvTarget* target);
  virtual int Run(EngineContinueProc proc, void* user, KvTarget* target);
  // Answers 1 when the worker thread started, 0 when it could not be started (reported as an
  // error) or when the job list is already running.
  virtual int Start(EngineCancelFlag* cancel, KvTarget* target);
  virtual int IsRunning() const { return running_.load(); }
  virtual int ShouldContinue();
  virtual void DeleteAllTempFiles();
  virtual int RunAll();

  // Reporting.
  void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The format comes from the engine resource library; it is used only when its conversions
  // are those that the string's callers pass (editres::ExpectedArgs), else its text is sent as
  // it stands.  Nothing is sent while the library is not loaded.
  void LogResource(uint32_t id, ...);
  void ErrorResource(uint32_t id, ...);
  // The system's text for the calling thread's last error.
  void SystemError();
  // Sends a number (pointer-sized) under the caller's code.
  void NotifyValue(int code, intptr_t value);
  void ReportProgress(double percent);
  static std::string LoadText(uint32_t id);

  // Progress.
  void SetProgressWeights(const std::vector<unsigned>& weights);
  void SetProgressSteps(int count);
  void SetProgressStep(int index, int subSteps);
  void SetProgressSubStep(int index);
  int MapProgress(int percent);

  // Temporary files.  MakeTempFile creates the file it names (exclusively), so two job lists
  // sharing a folder never hand out the same name.
  std::string MakeTempFile(const std::string& base);
  int DeleteTempFile(const std::string& path);
  int CheckOutputFile(const std::string& path);
  const std::vector<std::string>& GetTempFiles() const { return tempFiles_; }
  const std::string& GetTempFolder() const { return tempFolder_; }

  // Properties: keys case-insensitive, values as given.
  void SetProperty(const std::string& key, const std::string& value);
  int GetProperty(const std::string& key, std::string& value) const;
  // The property as an integer (C locale), or `absent` when the key is missing.
  int GetIntProperty(const std::string& key, int absent) const;

  int GetTargetCount() const { return static_cast<int>(targets_.size()); }
  KvTarget* GetTarget(int index) const;
  int GetFileCount() const { return static_cast<int>(files_.size()); }
  KvFile* GetFile(int index) const;
  int GetProcessorCount() const { return static_cast<int>(processors_.size()); }
  KvProcessor* GetProcessor(int index) const;
  // The processors that "kvee://" names reach, in order (not owned); the network target sets
  // them for its run and clears them afterwards.
  void SetProcessors(const std::vector<KvProcessor*>& processors) { processors_ = processors; }
  static std::string GetHostName() { return {}; }

  // Virtual file names: "kvee://" processor names and "/kvee_tmp/" temporary names.
  int ResolvePath(const std::string& name, KvProviderStream** stream, std::string* path);
  // Adds the file's source filter to the graph: the graph's own for a local path, an
  // asynchronous reader over a processor's stream; type and subtype are the file's "TYPE" and
  // "SUBTYPE" values.  VFW_E_NOT_FOUND for a name that does not resolve.
  HRESULT AddSourceFilter(IGraphBuilder* graph, const std::string& path, const std::string& type,
                          const std::string& subtype, const std::string& filterName, IBaseFilter** filter);

 protected:
  // Starts the worker thread; false when it cannot be created.
  virtual bool LaunchWorker();
  std::vector<KvProcessor*> processors_;

 private:
  void Notify(int code, const std::string& text, int* answer = nullptr);
  void NotifyRunning(int base, const std::string& text);
  void NotifyResource(int base, uint32_t id, va_list args);
  void WorkerMain();
  void ResetProgress();
  // The temporary folder with its trailing "/".
  std::string TempFolderPath() const;

  std::string name_;
  EngineNotifyProc notify_;
  void* notifyUser_;
  EngineContinueProc continue_ = nullptr;
  void* continueUser_ = nullptr;
  EngineCancelFlag* cancel_ = nullptr;
  KvTarget* single_ = nullptr;
  std::string tempFolder_;
  std::vector<KvTarget*> targets_;
  std::vector<KvFile*> files_;
  std::vector<std::string> tempFiles_;
  std::map<std::string, std::string> props_;

  std::vector<unsigned> weights_;
  double stepStart_ = 0, stepEnd_ = 0, subStart_ = 0, subEnd_ = 0;
  int subSteps_ = 1;
  int lastPercent_ = -1;

  std::atomic<int> running_{0};
  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
};
