#pragma once
// The system's message text for a Win32 error value, as the system words it.
#include <string>

#include "platform/win/WinTypes.h"

std::string SystemErrorText(DWORD error);
