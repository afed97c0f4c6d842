#pragma once
// Shared objects are built with hidden visibility: only what a loader or a linking program
// looks up is exported, and it carries CW_EXPORT (C entry points: CW_EXPORT_C).
#define CW_EXPORT __attribute__((visibility("default")))
#define CW_EXPORT_C extern "C" CW_EXPORT
