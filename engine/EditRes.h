#pragma once
// The engine resource library `editres`: its string identifiers, the arguments each string is
// formatted with, and the process-wide handle shared by the facade and the job lists.
#include <cstdint>
#include <string>

namespace res {
struct DialogTemplate;
}

namespace editres {

enum StringId : uint32_t {
  IDS_MERGE_START = 1021,      // no arguments
  IDS_CLIP = 1022,             // clip number, source file name, first frame, last frame
  IDS_JOIN_START = 1026,       // no arguments
  IDS_MUX_VIDEO_SCAN = 1030,   // no arguments
  IDS_MUX_AUDIO_SCAN = 1031,   // no arguments
  IDS_MUX_PACKING = 1032,      // no arguments
  IDS_LAYER_RESERVED = 1052,   // audio layer code 0
  IDS_LAYER_1 = 1053,          // audio layer code 3
  IDS_LAYER_2 = 1054,          // audio layer code 2
  IDS_LAYER_3 = 1055,          // audio layer code 1
  IDS_MODE_STEREO = 1056,
  IDS_MODE_JOINT = 1057,
  IDS_MODE_DUAL = 1058,
  IDS_MODE_SINGLE = 1059,
  IDS_COPY_SEGMENT = 1101,     // segment number, first source frame, last source frame
  IDS_ENCODE_SEGMENT = 1103,   // step number, start frame, end frame
  IDS_SOUND_PASS = 1104,       // step number, range start frame, range end frame
  IDS_SMART_START = 1108,      // no arguments
  IDS_ENCODE_START = 1109,     // no arguments
  IDS_NO_COMPRESSION = 1110,   // no arguments
};

// The conversions (as res::FormatMatches spells them) that the engine passes with a string:
// "dsdd" for IDS_CLIP, "ddd" for the segment lines, "" for every other string.
const char* ExpectedArgs(uint32_t id);

// Loads the library by name ("editres.dll") unless it is loaded; false when it is absent.
bool Load(const char* name = "editres.dll");
// Frees the library when it is loaded.
void Free();
bool IsLoaded();
// The string of that id, cut to 254 bytes (a buffer of 255 characters) on a character boundary;
// empty when the library is not loaded or lacks the id.
std::string LoadText(uint32_t id);
// The dialog template of that id from the library's resource scripts; false when the library is
// not loaded or holds no such template.
bool LoadDialogTemplate(int id, res::DialogTemplate* out);

}  // namespace editres
