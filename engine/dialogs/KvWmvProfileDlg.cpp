/*
 * Lets the user pick a Windows Media profile and shows its audio and picture properties.
 * ShowProfile runs once at the start and again on each change of selection; it has WmvProfileShow
 * update the state for the chosen index, then writes the labels from that state.
 */
#include "engine/dialogs/KvWmvProfileDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

namespace {
enum : int {
  IDC_STEREO = 1019,
  IDC_SIZE = 1122,
  IDC_FRAME_RATE = 1123,
  IDC_PROFILES = 1124,
  IDC_SAMPLE_RATE = 1125,
  IDC_AUDIO_BITRATE = 1126,
};

void SetText(QWidget* w, const QString& text) {
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
}
}  // namespace

KvWmvProfileDlg::KvWmvProfileDlg(KvWmvProfileState& state, QWidget* parent) : KvTemplateDialog(549, parent), s_(state) {
  if (!Built()) return;
  QComboBox* list = Combo(IDC_PROFILES);
  if (!list) return;
  // The names come as UTF-8 from the profiles' own wide texts: no locale is involved.
  for (const std::string& name : WmvProfileNames()) list->addItem(QString::fromStdString(name));
  if (list->count() > 0) list->setCurrentIndex(0);
  // Connected after the list is filled, because adding the first item already changes the index;
  // the first display is therefore called explicitly.
  connect(list, &QComboBox::currentIndexChanged, this, [this](int) { ShowProfile(); });
  ShowProfile();
}

void KvWmvProfileDlg::ShowProfile() {
  QComboBox* list = Combo(IDC_PROFILES);
  // Without a list or a selection the index passed on is -1.
  WmvProfileShow(s_, list ? list->currentIndex() : -1);
  SetText(Item(IDC_AUDIO_BITRATE), QString::asprintf("%ubps", static_cast<unsigned>(s_.audioBitrate)));
  SetText(Item(IDC_SAMPLE_RATE), QString::asprintf("%uHz", static_cast<unsigned>(s_.sampleRate)));
  SetText(Item(IDC_SIZE), QString::asprintf("%ld x %ld", static_cast<long>(s_.width), static_cast<long>(s_.height)));
  SetText(Item(IDC_FRAME_RATE), QString::fromStdString(WmvFrameRateText(s_.frameRate)));
  if (QCheckBox* stereo = Check(IDC_STEREO)) stereo->setChecked(s_.stereo != 0);
}

// Nothing is stored here, since ShowProfile has already brought the state up to date; a refusal
// keeps the dialog open.
bool KvWmvProfileDlg::OnOK() { return WmvProfileAcceptable(s_) != 0; }
