#pragma once
// The program's message boxes: a text from the string table with OK or Yes/No buttons.  Tests
// set a sink that answers in place of the user.
#include <QString>
#include <QStringList>

class QWidget;

enum : int { MB_OK = 0, MB_YESNO = 4 };
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// Shows text modal to parent and answers IDOK, IDYES or IDNO.
int AppMessageBox(QWidget* parent, const QString& text, int buttons = MB_OK);
// The string of id from the program's resources, with %s / %d replaced by the arguments in order.
QString AppString(int id, const QStringList& args = {});
// Where message boxes go instead of the screen (null: the screen).  The sink answers as the user.
void SetAppMessageSink(int (*sink)(const QString& text, int buttons));
