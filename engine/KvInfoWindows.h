#pragma once
// The file information windows: what each of the three windows shows of a file (templates 553
// for plain and Windows Media files, 174 for MPEG files, 550 for AVI files of `editres`), and the
// user interface's side that shows them, installed by the program.  Without it no window opens.
#include <map>
#include <string>

class KvFile;

namespace kvinfo {

enum Template : int { kFileInfo = 553, kMpegInfo = 174, kAviInfo = 550 };

// The control texts of the window for the file (empty fields for streams the file lacks);
// false when the file's probe fails.
bool FileFields(KvFile* file, std::map<int, std::string>* fields);
bool MpegFields(KvFile* file, std::map<int, std::string>* fields);
bool AviFields(KvFile* file, std::map<int, std::string>* fields);

// The size and duration rules of the windows.
std::string SizeText(long long bytes);
std::string DurationText(double seconds);

// Shows the fields in the window of that template (one per template; `window` is a window the
// caller had from an earlier call, closed when it is not this template's).  Answers the window
// or NULL.  `fields` NULL: the probe failed, the window of that template goes.
using ShowProc = void* (*)(int templateId, const std::map<int, std::string>* fields, void* parent, void* window);
void SetShowProc(ShowProc proc);
// What KvFile::ShowInfo and its overrides call.
void* Show(KvFile* file, int templateId, void* parent, void* window);

}  // namespace kvinfo
