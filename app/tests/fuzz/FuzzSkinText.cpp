// Skin description texts of any shape: both loader passes and the value parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/skin/SkinSpec.h"
#include "app/skin/SkinTextReader.h"

namespace {
class ParseAll : public skintext::Sink {
 public:
  void CreateSection(const std::string& s, const std::string& w) override { n_ += s.size() + w.size(); }
  bool EnterSection(const std::string& s) override { return !s.empty(); }
  void SetProperty(const std::string& key, const std::string& value) override {
    int f = 0, x = 0, y = 0, size = 0;
    bool pct = false;
    skinspec::ImageSpec is;
    skinspec::ColorSpec cs;
    skinspec::ParseBaseStyle(value, f);
    skinspec::ParseSize(value, size, pct);
    skinspec::ParseImageSpec(value, is);
    skinspec::ParseColorSpec(value, cs);
    skinspec::ParseHexColor(value);
    skinspec::RopByName(value);
    skinspec::PictureType(value);
    if (key.size() > 5) {
      skinspec::ParseChildPos(key.substr(5), x, y);
      n_ += skinspec::ParseChildName(key.substr(5)).size();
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
