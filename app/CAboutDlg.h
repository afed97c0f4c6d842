#pragma once
// The About dialog: the product title and the maker's homepage button.
#include <QString>

#include "app/CTemplateDialog.h"

class CAboutDlg : public CTemplateDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr) : CTemplateDialog(100, parent) {}
  QString title = QStringLiteral("KV Cutweave");
  // Opens the maker's web page (the address is string 61710; nothing without one).
  static bool OpenHomepage();
  static bool HaveHomepage();

 protected:
  bool OnInitDialog() override;
};
