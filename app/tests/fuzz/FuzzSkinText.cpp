// Skin description texts of any shape: both loader passes and the value parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/skin/SkinValues.h"
#include "app/skin/SkinTextReader.h"

namespace {
// Feeds the fuzzer's bytes through both skin text passes: RunPasses reads the SkinFile and calls
// this sink, whose SetProperty gives the value to all the value parsers whatever the key says, so
// a parser also meets text meant for another.
class ParseAll : public skintext::Sink {
 public:
  void CreateSection(const std::string& s, const std::string& w) override { n_ += s.size() + w.size(); }
  bool EnterSection(const std::string& s) override { return !s.empty(); }
  void SetProperty(const std::string& key, const std::string& value) override {
    int f = 0, x = 0, y = 0, size = 0;
    bool pct = false;
    skinvalues::ImageSpec is;
    skinvalues::ColorSpec cs;
    skinvalues::ParseBaseStyle(value, f);
    skinvalues::ParseSize(value, size, pct);
    skinvalues::ParseImageSpec(value, is);
    skinvalues::ParseColorSpec(value, cs);
    skinvalues::ParseHexColor(value);
    skinvalues::RopByName(value);
    skinvalues::PictureType(value);
    // Guards substr(5), which throws on keys shorter than five; a six-character key gives both
    // child parsers its last character.
    if (key.size() > 5) {
      skinvalues::ParseChildPos(key.substr(5), x, y);
      n_ += skinvalues::ParseChildName(key.substr(5)).size();
    }
  }
  size_t n_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SkinFile f;
  f.data.assign(data, data + size);
  ParseAll sink;
  skintext::RunPasses(f, sink);
  return 0;
}
