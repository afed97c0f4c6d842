/*
 * Implements the engine's option dialog interface by running the matching Qt dialog modally
 * through one shared template function. Each dialog works directly on the caller's state, and the
 * result only tells whether it was confirmed. InstallEngineDialogs registers this implementation
 * and the compressor configuration box.
 */
#include "engine/dialogs/KvQtEditDialogs.h"

#include <QApplication>

#include "engine/dialogs/KvAviSettingsDlg.h"
#include "engine/dialogs/KvDvSettingsDlg.h"
#include "engine/dialogs/KvMpegSettingsDlg.h"
#include "engine/dialogs/KvOutputKindDlg.h"
#include "engine/dialogs/KvWmvProfileDlg.h"

namespace {

// Shows a dialog modally: 1 when it was confirmed, 0 when cancelled or when it cannot be made.
template <typename Dialog, typename State>
int Run(void* parent, State& s) {
  // Widgets need a QApplication; the cast also fails for a plain QCoreApplication, and the call
  // then counts as cancelled.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return 0;
  Dialog dlg(s, KvTemplateDialog::ParentOf(parent));
  if (!dlg.Built()) {
    qWarning("The engine's dialog templates are missing (editres).");
    return 0;
  }
  return dlg.exec() == QDialog::Accepted ? 1 : 0;
}

}  // namespace

int KvQtEditDialogs::OutputKind(void* parent, KvOutputKindState& s) { return Run<KvOutputKindDlg>(parent, s); }
int KvQtEditDialogs::MpegSettings(void* parent, KvMpegSettingsState& s) { return Run<KvMpegSettingsDlg>(parent, s); }
int KvQtEditDialogs::DvSettings(void* parent, KvDvSettingsState& s) { return Run<KvDvSettingsDlg>(parent, s); }
int KvQtEditDialogs::AviSettings(void* parent, KvAviSettingsState& s) { return Run<KvAviSettingsDlg>(parent, s); }
int KvQtEditDialogs::WmvProfile(void* parent, KvWmvProfileState& s) { return Run<KvWmvProfileDlg>(parent, s); }

void InstallEngineDialogs() {
  // Its address is handed to the engine, so the object must outlive this function.
  static KvQtEditDialogs dialogs;
  SetEditDialogs(&dialogs);
  vfw::SetConfigureBox(&KvCompressorConfigureBox);
}
