#pragma once
// The media file of Windows Media files (.wmv, .asf, .wma) and network stream addresses: the
// header attributes through the Windows Media source filter, the decoded formats learnt by
// running the file's decoding chains into null renderers for a moment.
#include <string>

#include "engine/KvFile.h"

class KvAsfFile : public KvFile {
 public:
  explicit KvAsfFile(KvJoblist* owner);
  static KvFile* Make(KvJoblist* owner) { return new KvAsfFile(owner); }

  int Probe() override;
  int IsNetworkName() const { return networkName_; }

 private:
  int networkName_ = 0;
};

// Installs the Windows Media file as the engine's maker of its kind.
void InstallAsfEngineClasses();
