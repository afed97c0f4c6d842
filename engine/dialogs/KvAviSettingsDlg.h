#pragma once
// The AVI output settings (template 132): picture size, frame rate, a video compressor of the
// video compressor category (with its own configuration box), an audio compressor and one of its
// formats, or the choice to copy an AVI source clip's format (the smart AVI way).
#include <string>
#include <vector>

#include "engine/KvAviSettingsLogic.h"
#include "engine/KvEditDialogs.h"
#include "engine/dialogs/KvTemplateDialog.h"
#include "platform/vfw/VideoCompressor.h"

class KvAviSettingsDlg : public KvTemplateDialog {
  Q_OBJECT
 public:
  KvAviSettingsDlg(KvAviSettingsState& state, QWidget* parent);
  ~KvAviSettingsDlg() override;

  // The handlers, as the controls reach them (public for the tests).
  void SameAsSource(bool on);
  void NotSameAsSource();
  void ApplySelectedClip();
  void OpenVideoCompressor();
  void RefreshAudioFormats();
  void ChooseClip(int index);
  void CustomSize();
  void Configure();
  bool IsCompressorOpen() const { return open_ != nullptr; }

 protected:
  bool OnOK() override;

 private:
  void FillCompressorLists();
  void SelectOrAdd(int comboId, const QString& text);
  KvClip* SelectedClip() const;

  KvAviSettingsState& s_;
  QString noCompression_;
  KvCompressorList video_, audio_;
  std::vector<std::vector<uint8_t>> formats_;  // parallel to the audio format list
  HIC open_ = nullptr;
  int audioTag_ = 0;
  std::string audioFormatText_;
};

// The box that ICConfigure shows for our compressors: quality and key-frame rate.
bool KvCompressorConfigureBox(HWND parent, const char* compressorName, vfw::VideoCompressorState* state);
