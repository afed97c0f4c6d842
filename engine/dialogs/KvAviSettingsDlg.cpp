/*
 * Lets the user choose size, frame rate, compressors and audio format for AVI output, or take them
 * from a candidate clip. ApplySelectedClip fills the controls from the clip's AVI file,
 * OpenVideoCompressor and RefreshAudioFormats follow the two compressor lists, and OnOK moves the
 * result into the caller's state. The code calls these two itself after changing a list's
 * selection, because the signals connected to them fire only on user action. The lists must stay
 * in step with the vectors behind them, since entries are looked up by index.
 */
#include "engine/dialogs/KvAviSettingsDlg.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

#include <cstring>

#include "engine/EditRes.h"
#include "engine/KvAviFile.h"
#include "engine/KvClip.h"
#include "engine/dialogs/KvMpegSettingsDlg.h"
#include "platform/vfw/AudioCompression.h"

namespace {
enum : int {
  IDC_SAME_AS_SOURCE = 1003,
  IDC_CLIP_SPIN = 1006,
  IDC_CONFIGURE = 1008,
  IDC_SIZE = 1009,
  IDC_VIDEO_COMPRESSOR = 1010,
  IDC_AUDIO_COMPRESSOR = 1011,
  IDC_CUSTOM_SIZE = 1012,
  IDC_FRAME_RATE = 1067,
  IDC_AUDIO_FORMAT = 1072,
};
const char* const kSizes[] = {"160x120", "320x240", "352x240", "352x288", "480x480",
                              "480x576", "640x480", "720x480", "720x576"};
const char* const kRates[] = {"10", "20", "23", "23.976", "24", "25", "29.97", "30"};

QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

KvAviSettingsDlg::KvAviSettingsDlg(KvAviSettingsState& state, QWidget* parent)
    : KvTemplateDialog(132, parent), s_(state) {
  if (!Built()) return;
  // 1. The no-compression text.
  const std::string text = editres::LoadText(editres::IDS_NO_COMPRESSION);
  noCompression_ = text.empty() ? QString(" - No compression -") : Q(text);
  // 2. Frame rates and sizes, the current ones added when missing.
  QComboBox* rates = Combo(IDC_FRAME_RATE);
  // The fixed entries go in first, so a current value that is missing from them ends up last in
  // the list.
  for (const char* r : kRates) rates->addItem(r);
  SelectOrAdd(IDC_FRAME_RATE, Q(s_.frameRateText));
  QComboBox* sizes = Combo(IDC_SIZE);
  for (const char* sz : kSizes) sizes->addItem(sz);
  SelectOrAdd(IDC_SIZE, Q(AviSizeText(s_.width, s_.height)));
  // 3. The compressors.
  video_ = AviEnumCompressors(0);
  audio_ = AviEnumCompressors(1);
  FillCompressorLists();
  // 4. The first candidate is the selected clip.
  s_.selected = s_.candidates.empty() ? -1 : 0;
  if (QSpinBox* spin = Spin(IDC_CLIP_SPIN)) {
    // The range is set before valueChanged is connected, because that signal also fires on changes
    // made by code. With no candidates the upper bound is 0, not -1.
    spin->setRange(0, std::max(0, static_cast<int>(s_.candidates.size()) - 1));
    spin->setEnabled(s_.candidates.size() > 1);
    connect(spin, &QSpinBox::valueChanged, this, [this](int v) { ChooseClip(v); });
  }
  // setChecked does not emit clicked, so the state is applied by the SameAsSource call further
  // down.
  Check(IDC_SAME_AS_SOURCE)->setChecked(s_.sameAsSource != 0);
  connect(Check(IDC_SAME_AS_SOURCE), &QCheckBox::clicked, this, [this](bool on) { SameAsSource(on); });
  connect(Button(IDC_CUSTOM_SIZE), &QAbstractButton::clicked, this, [this] { CustomSize(); });
  connect(Button(IDC_CONFIGURE), &QAbstractButton::clicked, this, [this] { Configure(); });
  connect(Combo(IDC_VIDEO_COMPRESSOR), &QComboBox::activated, this, [this](int) { OpenVideoCompressor(); });
  connect(Combo(IDC_AUDIO_COMPRESSOR), &QComboBox::activated, this, [this](int) { RefreshAudioFormats(); });
  EnableItem(IDC_CONFIGURE, false);
  // 5. The not-same-as-source state, then the check box only when it can apply.
  NotSameAsSource();
  if (s_.sameAsSource) SameAsSource(true);
  EnableItem(IDC_SAME_AS_SOURCE, !s_.candidates.empty() && Combo(IDC_VIDEO_COMPRESSOR)->currentIndex() >= 0);
}

KvAviSettingsDlg::~KvAviSettingsDlg() {
  // The compressor opened last stays open for the life of the dialog, so it is closed here.
  if (open_) ICClose(open_);
}

// Selects the entry with exactly this text, or appends it and selects the new last entry.
void KvAviSettingsDlg::SelectOrAdd(int comboId, const QString& text) {
  QComboBox* box = Combo(comboId);
  int i = box->findText(text);
  if (i < 0) {
    box->addItem(text);
    i = box->count() - 1;
  }
  box->setCurrentIndex(i);
}

void KvAviSettingsDlg::FillCompressorLists() {
  QComboBox* v = Combo(IDC_VIDEO_COMPRESSOR);
  QComboBox* a = Combo(IDC_AUDIO_COMPRESSOR);
  v->clear();
  a->clear();
  // Entry 0 means no compression, so entry n belongs to element n - 1 of the enumerated names; the
  // other methods rely on this offset.
  v->addItem(noCompression_);
  a->addItem(noCompression_);
  for (const std::string& n : video_.friendlyNames) v->addItem(Q(n));
  for (const std::string& n : audio_.friendlyNames) a->addItem(Q(n));
  // Qt selects the first entry added to an empty box. Resetting to -1 marks the choice as still
  // open, which NotSameAsSource tests after trying the clip.
  v->setCurrentIndex(-1);
  a->setCurrentIndex(-1);
}

KvClip* KvAviSettingsDlg::SelectedClip() const {
  if (s_.selected < 0 || s_.selected >= static_cast<int>(s_.candidates.size())) return nullptr;
  return s_.candidates[static_cast<size_t>(s_.selected)];
}

// Refills the lists, tries the selected clip, then gives each compressor list that still has no
// selection its first entry.
void KvAviSettingsDlg::NotSameAsSource() {
  FillCompressorLists();
  ApplySelectedClip();
  EnableItem(IDC_SIZE, true);
  EnableItem(IDC_FRAME_RATE, true);
  EnableItem(IDC_VIDEO_COMPRESSOR, true);
  EnableItem(IDC_CLIP_SPIN, false);
  if (Combo(IDC_VIDEO_COMPRESSOR)->currentIndex() < 0) {
    Combo(IDC_VIDEO_COMPRESSOR)->setCurrentIndex(0);
    OpenVideoCompressor();
  }
  if (Combo(IDC_AUDIO_COMPRESSOR)->currentIndex() < 0) {
    Combo(IDC_AUDIO_COMPRESSOR)->setCurrentIndex(0);
    RefreshAudioFormats();
    QComboBox* f = Combo(IDC_AUDIO_FORMAT);
    // With no formats in the list this is -1, meaning no selection, and OnOK then refuses.
    f->setCurrentIndex(f->count() - 1);
  }
}

void KvAviSettingsDlg::SameAsSource(bool on) {
  s_.sameAsSource = on ? 1 : 0;
  if (!on) {
    NotSameAsSource();
    return;
  }
  // The clip's values are loaded before the size, rate and video compressor are locked, so the
  // locked controls show what the clip uses. If its compressor is not found, the video list stays
  // unselected and OnOK refuses.
  ApplySelectedClip();
  EnableItem(IDC_SIZE, false);
  EnableItem(IDC_FRAME_RATE, false);
  EnableItem(IDC_VIDEO_COMPRESSOR, false);
  EnableItem(IDC_CLIP_SPIN, s_.candidates.size() > 1);
}

void KvAviSettingsDlg::ApplySelectedClip() {
  KvClip* clip = SelectedClip();
  // A missing clip, or one whose source is not an AVI file, leaves the lists as they are; only the
  // open compressor is brought into line with the current selection.
  auto* avi = clip ? dynamic_cast<KvAviFile*>(clip->GetSource()) : nullptr;
  if (!avi) {
    OpenVideoCompressor();
    return;
  }
  avi->Probe();
  SelectOrAdd(IDC_SIZE, Q(AviSizeText(avi->GetWidth(), avi->GetHeight())));
  SelectOrAdd(IDC_FRAME_RATE, Q(AviFrameRateText(avi->GetFrameRate())));
  QComboBox* v = Combo(IDC_VIDEO_COMPRESSOR);
  v->setCurrentIndex(-1);
  const FOURCC h = avi->VideoStreamInfo().fccHandler;
  std::string handler(4, ' ');
  // A FOURCC holds its first character in the lowest byte: 0x20424944 unpacks to "DIB ".
  for (int i = 0; i < 4; ++i) handler[static_cast<size_t>(i)] = static_cast<char>((h >> (8 * i)) & 0xFF);
  std::string upper = handler;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // DV is matched by the compressor's listed name and other handlers by their code. "DIB " in any
  // letter case means uncompressed frames and selects entry 0.
  if (avi->IsDv()) {
    v->setCurrentIndex(v->findText("DV Video Encoder"));
  } else if (upper != "DIB ") {
    const int i = AviCompressorForHandler(video_.displayNames, handler);
    if (i >= 0) v->setCurrentIndex(i + 1);
  } else {
    v->setCurrentIndex(0);
  }
  OpenVideoCompressor();
  const std::vector<uint8_t>& block = avi->AudioFormatBlock();
  // 16 bytes is a WAVEFORMATEX without its trailing cbSize. The zeroed struct and the bounded copy
  // leave cbSize at 0 for such a block and cut longer blocks to the struct.
  if (block.size() >= 16) {
    WAVEFORMATEX src{};
    std::memcpy(&src, block.data(), std::min(block.size(), sizeof src));
    ACMFORMATTAGDETAILSA d{};
    d.cbStruct = sizeof d;
    d.dwFormatTag = src.wFormatTag;
    std::string name = src.wFormatTag == WAVE_FORMAT_PCM ? std::string() : std::string();
    if (acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG) == MMSYSERR_NOERROR) name = d.szFormatTag;
    QComboBox* a = Combo(IDC_AUDIO_COMPRESSOR);
    const int ai = a->findText(Q(name));
    // PCM without an entry of its own falls back to entry 0, which RefreshAudioFormats treats as
    // PCM. Another unknown format selects nothing.
    a->setCurrentIndex(src.wFormatTag == WAVE_FORMAT_PCM && ai < 0 ? 0 : ai);
    // This must run before the loop below, because it refills formats_ for the compressor just
    // selected.
    RefreshAudioFormats();
    std::vector<WAVEFORMATEX> entries;
    for (const auto& f : formats_) {
      WAVEFORMATEX w{};
      std::memcpy(&w, f.data(), std::min(f.size(), sizeof w));
      entries.push_back(w);
    }
    // The entries were built in the order of formats_, which is also the order of the list, so the
    // index found can be selected directly.
    if (!entries.empty()) Combo(IDC_AUDIO_FORMAT)->setCurrentIndex(AviBestFormat(src, entries));
  }
}

void KvAviSettingsDlg::OpenVideoCompressor() {
  // At most one compressor is open at a time, and the configure button is enabled only while one
  // is.
  if (open_) {
    ICClose(open_);
    open_ = nullptr;
  }
  EnableItem(IDC_CONFIGURE, false);
  // Both no selection (-1) and no compression (0) give a negative index here and leave nothing
  // open.
  const int i = Combo(IDC_VIDEO_COMPRESSOR)->currentIndex() - 1;
  if (i < 0 || i >= static_cast<int>(video_.displayNames.size())) return;
  const std::string code = AviHandlerOf(video_.displayNames[static_cast<size_t>(i)]);
  // MAKEFOURCC below reads exactly four characters.
  if (code.size() != 4) return;
  open_ = ICOpen(ICTYPE_VIDEO, MAKEFOURCC(code[0], code[1], code[2], code[3]), ICMODE_COMPRESS);
  if (open_) EnableItem(IDC_CONFIGURE, true);
}

void KvAviSettingsDlg::Configure() {
  // The settings made here belong to the open compressor, from which OnOK reads them back.
  if (open_) ICConfigure(open_, this);
}

void KvAviSettingsDlg::RefreshAudioFormats() {
  audioTag_ = 0;
  formats_.clear();
  QComboBox* list = Combo(IDC_AUDIO_FORMAT);
  list->clear();
  const int i = Combo(IDC_AUDIO_COMPRESSOR)->currentIndex();
  if (i < 0) return;
  // The no-compression entry stands for PCM.
  const std::string name = i == 0 ? std::string("PCM") : audio_.friendlyNames[static_cast<size_t>(i - 1)];
  int tag = 0;
  // The tag comes from the entry whose friendly name matches; if several match, the last one
  // counts. Without a match the tag stays 0 and the format list stays empty.
  for (size_t k = 0; k < audio_.friendlyNames.size(); ++k)
    if (audio_.friendlyNames[k] == name) tag = AviTagOf(audio_.displayNames[k], name);
  audioTag_ = tag;
  if (tag <= 0) return;
  for (KvAudioFormatItem& f : AviAudioFormats(tag)) {
    // Text and format block are added in pairs, so a row in the list is also the index into
    // formats_ that OnOK uses.
    list->addItem(Q(f.text));
    formats_.push_back(std::move(f.format));
  }
}

void KvAviSettingsDlg::ChooseClip(int index) {
  if (index < 0 || index >= static_cast<int>(s_.candidates.size())) return;
  s_.selected = index;
  ApplySelectedClip();
}

void KvAviSettingsDlg::CustomSize() {
  int w = s_.width, h = s_.height;
  // The size shown in the list is the starting point for the dialog. The accepted size is rounded
  // and selected as text; the state changes only when OnOK parses that text.
  AviParseSize(Combo(IDC_SIZE)->currentText().toStdString(), &w, &h);
  KvFrameSizeDlg dlg(w, h, this);
  if (dlg.exec() != QDialog::Accepted) return;
  w = dlg.width;
  h = dlg.height;
  AviRoundCustomSize(&w, &h);
  SelectOrAdd(IDC_SIZE, Q(AviSizeText(w, h)));
}

bool KvAviSettingsDlg::OnOK() {
  s_.videoCompressor.clear();
  s_.audioCompressor.clear();
  const int format = Combo(IDC_AUDIO_FORMAT)->currentIndex();
  int w = 0, h = 0;
  // Size, frame rate and audio format reach the state only after the checks here and the
  // compressor check below. The range test also protects the later lookup in formats_.
  if (format < 0 || format >= static_cast<int>(formats_.size()) || Combo(IDC_SIZE)->currentIndex() < 0 ||
      !AviParseSize(Combo(IDC_SIZE)->currentText().toStdString(), &w, &h))
    return false;
  audioFormatText_ = Combo(IDC_AUDIO_FORMAT)->currentText().toStdString();
  const int v = Combo(IDC_VIDEO_COMPRESSOR)->currentIndex();
  if (v < 0) return false;
  s_.width = w;
  s_.height = h;
  s_.frameRateText = Combo(IDC_FRAME_RATE)->currentText().toStdString();
  if (v > 0) s_.videoCompressor = video_.displayNames[static_cast<size_t>(v - 1)];
  s_.compressorState.clear();
  if (open_) {
    // The buffer is sized from the compressor's own answer before the state is fetched; with no
    // open compressor or no state it stays empty.
    const LRESULT size = ICGetStateSize(open_);
    if (size > 0) {
      s_.compressorState.resize(static_cast<size_t>(size));
      ICGetState(open_, s_.compressorState.data(), static_cast<DWORD>(size));
    }
  }
  const int a = Combo(IDC_AUDIO_COMPRESSOR)->currentIndex();
  if (a > 0) s_.audioCompressor = audio_.displayNames[static_cast<size_t>(a - 1)];
  // The chosen format, copied once into the state (no copy is left behind on a refused OK).
  s_.audioFormat = formats_[static_cast<size_t>(format)];
  s_.sameAsSource = Check(IDC_SAME_AS_SOURCE)->isChecked() ? 1 : 0;
  return true;
}

// Asks for quality and key frame spacing in a small modal box and writes them back only when it is
// accepted; on cancel the state is untouched.
bool KvCompressorConfigureBox(HWND parent, const char* compressorName, vfw::VideoCompressorState* state) {
  QDialog box(static_cast<QWidget*>(parent));
  box.setWindowTitle(QString::fromUtf8(compressorName));
  auto* form = new QFormLayout(&box);
  auto* quality = new QSpinBox(&box);
  // Each range is set before its value, because a spin box clamps to its current range and the
  // default one ends at 99.
  quality->setRange(0, 100);
  // The state counts quality in hundredths of the displayed unit: 7550 is shown as 75 and an
  // accepted box stores 7500.
  quality->setValue(state->quality / 100);
  auto* keys = new QSpinBox(&box);
  keys->setRange(0, 1000);
  keys->setValue(state->keyFrameRate);
  form->addRow("Quality (0 to 100):", quality);
  form->addRow("Key frame every (frames, 0: only the first):", keys);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &box);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  form->addRow(buttons);
  if (box.exec() != QDialog::Accepted) return false;
  state->quality = quality->value() * 100;
  state->keyFrameRate = keys->value();
  return true;
}
