#pragma once
// The program's manual: HTML pages shipped with the program (help/index.html in its data
// folder), opened in the desktop's browser.
#include <QString>

// The manual's first page, or an empty string when it is not installed.
QString HelpManualPath();
// Opens the manual through the desktop; false when it is missing or the desktop refused.
bool OpenHelpManual();
