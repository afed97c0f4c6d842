// Fuzz target of the ASF header reader.
#include <cstdint>

#include "platform/wmf/AsfHeaderReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wmf::AsfHeaderReader r;
  if (FAILED(r.Parse(data, size))) return 0;
  for (const char16_t* name : {u"Seekable", u"Is_Protected", u"Duration"}) {
    // The len passed in is the room in value, so it is set afresh for each name: the call may
    // overwrite it with the attribute's length.
    WORD stream = 0, len = 8;
    WMT_ATTR_DATATYPE type;
    uint8_t value[8];
    r.GetAttributeByName(&stream, name, &type, value, &len);
  }
  size_t bytes = 0;
  for (const wmf::AsfStream& s : r.Streams()) bytes += s.format.size();
  return bytes > size ? 1 : 0;
}
