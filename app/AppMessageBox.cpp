/*
 * Turns string table entries into finished texts and shows them as notices or questions, unless a
 * sink is set, which then receives the text and the buttons and whose return value is passed back
 * as the answer.
 */
#include "app/AppMessageBox.h"

#include <QMessageBox>

#include "app/AppResources.h"

namespace {
int (*g_sink)(const QString&, int) = nullptr;
}

void SetAppMessageSink(int (*sink)(const QString&, int)) { g_sink = sink; }

QString AppString(int id, const QStringList& args) {
  QString t = AppResources::Instance().String(id);
  // Replaces the format's %s and %d in order; the texts are inserted as they are.
  QString out;
  int next = 0;
  for (int i = 0; i < t.size(); ++i) {
    // A placeholder with no argument left for it stays in the text as written.
    if (t[i] == '%' && i + 1 < t.size() && (t[i + 1] == 's' || t[i + 1] == 'd') && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

int AppMessageBox(QWidget* parent, const QString& text, int buttons) {
  if (g_sink) return g_sink(text, buttons);
  if (buttons == MB_YESNO)
    return QMessageBox::question(parent, "KV Cutweave", text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
               ? IDYES
               : IDNO;
  QMessageBox::information(parent, "KV Cutweave", text);
  return IDOK;
}
