#pragma once
// Which plug-in class each filter mode offers: read from the registered classes, each of which
// names its mode in the registry (the "FilterMode" value of its class key).  Where several
// classes serve one mode, the first in identifier order is taken, so the choice is the same at
// every start.
#include <map>

#include "platform/win/WinTypes.h"

std::map<int, CLSID> ReadFilterModeTable();
