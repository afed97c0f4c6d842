// The five plug-ins of cwfx: a colour effect (brightness, inversion, mix), a title (a line of
// text over the picture), a volume effect, a dissolve or wipe between two pictures and a
// crossfade between two sounds.  Each processes what the render hands it in place and keeps
// its settings in its property table.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "plugins/cwfx/CwfxGuids.h"
#include "plugins/cwfx/CwfxPlugins.h"

namespace cwfx {
namespace {

// Bytes per row of a 24-bit frame as the render lays it out: the padded DIB stride when the
// image size says so, else the rows follow each other without padding.
size_t StrideOf(const BITMAPINFOHEADER* f) {
  // With a width of 5 a row holds 15 bytes and pads to 16. The answer is 16 when biSizeImage
  // covers 16 bytes for each row and 15 when it does not. A width of 4 gives 12 either way.
  const size_t w = static_cast<size_t>(std::max<LONG>(f->biWidth, 0)), h = static_cast<size_t>(std::abs(f->biHeight));
  const size_t padded = (w * 3 + 3) & ~size_t{3};
  return h && f->biSizeImage >= padded * h && padded != w * 3 ? padded : w * 3;
}
bool Usable(const BITMAPINFOHEADER* f) { return f && f->biBitCount == 24 && f->biWidth > 0 && f->biHeight != 0; }

// How far a block lies into a filter of that length, 0 at its start and 1 at its end.
double Progress(double position, double blockEnd, double length) {
  // The negated test also catches a NaN length, so a filter without a usable length counts as
  // finished and nothing is divided by zero.
  if (!(length > 0)) return 1;
  // The middle of the block stands for the whole block: position 1, blockEnd 2 and length 3 give
  // 0.5.
  return std::clamp((position + blockEnd) / 2 / length, 0.0, 1.0);
}

// Rounding comes before the clamp, and the clamp before the narrowing cast, so 255.4 gives 255 and
// -3 gives 0 instead of wrapping round.
uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
int16_t Clamp16(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

// ---- colour effect ----
const PropDesc kColourProps[] = {
    {u"Brightness", PropKind::Int, -255, 255, 80, nullptr, "Brightness"},
    {u"Invert", PropKind::Bool, 0, 1, 0, nullptr, "Invert"},
    {u"Mix", PropKind::Real, 0, 1, 1, nullptr, "Mix"},
};
// The last number is the count of rows in the property table and has to change with it. Process
// reads the settings by position, so the order of the rows matters as well.
const ClassDesc kColourDesc{&CLSID_CwfxColourEffect, &CLSID_CwfxColourEffectPage, "Colour", kModeEffect, kColourProps, 3};

// Works through a table of 256 results built once per frame. Blue, green and red go through the
// same table, so neither the byte order in a pixel nor the order of the rows matters.
class ColourEffect final : public CwfxPlugin<IVideoEffectPlugin, &IID_IVideoEffectPlugin> {
 public:
  ColourEffect() : CwfxPlugin(kColourDesc) {}
  HRESULT Process(BITMAPINFOHEADER* f, void* bits, double, double, double) override {
    if (!Usable(f) || !bits) return E_INVALIDARG;
    // One snapshot serves the whole frame, so a setting changed meanwhile takes effect with the
    // next frame and not in the middle of this one.
    const std::vector<PropValue> v = Snapshot();
    const int brightness = static_cast<int>(v[0].number);
    const bool invert = v[1].number != 0;
    const double mix = v[2].number;
    uint8_t table[256];
    for (int x = 0; x < 256; ++x) {
      int y = std::clamp(x + brightness, 0, 255);
      if (invert) y = 255 - y;
      // Mix blends the changed value with the original. For x = 100 with brightness 80, inversion
      // on and mix 0.5, y becomes 180, then 75, and the entry is 87.5, rounded to 88.
      table[x] = Clamp8(x * (1 - mix) + y * mix);
    }
    const size_t stride = StrideOf(f), row = static_cast<size_t>(f->biWidth) * 3;
    for (LONG y = 0; y < std::abs(f->biHeight); ++y) {
      uint8_t* p = static_cast<uint8_t*>(bits) + stride * static_cast<size_t>(y);
      // The loop stops at the pixel bytes of the row, which leaves the padding as it was.
      for (size_t i = 0; i < row; ++i) p[i] = table[p[i]];
    }
    return S_OK;
  }

};

// ---- title ----
const PropDesc kTitleProps[] = {
    {u"Text", PropKind::Text, 0, 0, 0, u"Cutweave", "Text"},
    {u"Size", PropKind::Int, 6, 200, 28, nullptr, "Size"},
    {u"Colour", PropKind::Int, 0, 0xFFFFFF, 0xFFFF00, nullptr, "Colour (RGB)"},
    {u"Shadow", PropKind::Bool, 0, 1, 1, nullptr, "Shadow"},
};
const ClassDesc kTitleDesc{&CLSID_CwfxTitle, &CLSID_CwfxTitlePage, "Title", kModeTitle, kTitleProps, 4};

// Keeps the drawn title as a transparent picture and blends it into each frame. Drawing text is
// the slow part, so it is repeated just when the frame size or a setting changes.
class TitleEffect final : public CwfxPlugin<IVideoEffectPlugin, &IID_IVideoEffectPlugin> {
 public:
  TitleEffect() : CwfxPlugin(kTitleDesc) {}
  HRESULT Process(BITMAPINFOHEADER* f, void* bits, double, double, double) override {
    if (!Usable(f) || !bits) return E_INVALIDARG;
    const int w = f->biWidth, h = std::abs(f->biHeight);
    // Held until the blend is done, because another Process call could otherwise replace the
    // cached picture while its rows are being read.
    std::lock_guard<std::mutex> g(cacheMu_);
    const std::vector<PropValue> v = Snapshot();
    // The key starts empty, so the first frame draws. The sizes are compared before std::equal,
    // which takes no end for the second range and would read past a shorter key.
    if (cache_.width() != w || cache_.height() != h || cacheKey_.size() != v.size() ||
        !std::equal(v.begin(), v.end(), cacheKey_.begin(),
                    [](const PropValue& a, const PropValue& b) { return a.number == b.number && a.text == b.text; })) {
      cache_ = Draw(w, h, v);
      cacheKey_ = v;
    }
    const size_t stride = StrideOf(f);
    const bool bottomUp = f->biHeight > 0;
    for (int y = 0; y < h; ++y) {
      const QRgb* src = reinterpret_cast<const QRgb*>(cache_.constScanLine(y));
      // A positive biHeight means that the bottom row is stored first. Row 0 of the title then
      // goes to row h - 1 of the frame, or the text would stand on its head.
      uint8_t* dst = static_cast<uint8_t*>(bits) + stride * static_cast<size_t>(bottomUp ? h - 1 - y : y);
      for (int x = 0; x < w; ++x) {
        const int a = qAlpha(src[x]);
        if (!a) continue;
        uint8_t* p = dst + x * 3;
        // The picture's colours are not premultiplied, so alpha is applied here, and 127 rounds
        // the division. Colour 255 at alpha 200 over 100 gives (51000 + 5500 + 127) / 255 = 222.
        // The frame stores blue first.
        p[0] = static_cast<uint8_t>((qBlue(src[x]) * a + p[0] * (255 - a) + 127) / 255);
        p[1] = static_cast<uint8_t>((qGreen(src[x]) * a + p[1] * (255 - a) + 127) / 255);
        p[2] = static_cast<uint8_t>((qRed(src[x]) * a + p[2] * (255 - a) + 127) / 255);
      }
    }
    return S_OK;
  }

 private:
  static QImage Draw(int w, int h, const std::vector<PropValue>& v) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    QFont font;
    font.setPixelSize(static_cast<int>(v[1].number));
    font.setBold(true);
    p.setFont(font);
    const QString text = QString::fromStdU16String(v[0].text);
    // The text is centred in the lowest third of the picture: for a height of 480 the box starts
    // at 320 and is 160 high.
    const QRect box(0, h * 2 / 3, w, h / 3);
    if (v[3].number != 0) {
      p.setPen(QColor(0, 0, 0, 200));
      // The shadow goes in first, two pixels right and down, so that the text drawn afterwards
      // covers it.
      p.drawText(box.translated(2, 2), Qt::AlignHCenter | Qt::AlignVCenter, text);
    }
    const int rgb = static_cast<int>(v[2].number);
    p.setPen(QColor((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255));
    p.drawText(box, Qt::AlignHCenter | Qt::AlignVCenter, text);
    return img;
  }
  std::mutex cacheMu_;
  QImage cache_;
  std::vector<PropValue> cacheKey_;
};

// ---- volume ----
const PropDesc kVolumeProps[] = {
    {u"Gain", PropKind::Real, 0, 4, 0.25, nullptr, "Gain"},
    {u"Mute", PropKind::Bool, 0, 1, 0, nullptr, "Mute"},
    {u"Channels", PropKind::Int, 0, 2, 0, nullptr, "Channels (0 both, 1 left, 2 right)"},
};
const ClassDesc kVolumeDesc{&CLSID_CwfxVolume, &CLSID_CwfxVolumePage, "Volume", kModeAudio, kVolumeProps, 3};

// Scales interleaved 16-bit samples in place. Mute overrides the gain, and a channel that is not
// chosen keeps its samples.
class VolumeEffect final : public CwfxPlugin<IAudioEffectPlugin, &IID_IAudioEffectPlugin> {
 public:
  VolumeEffect() : CwfxPlugin(kVolumeDesc) {}
  HRESULT Process(WAVEFORMATEX* f, void* samples, int bytes, double, double, double) override {
    // Zero channels must be refused here because the loop takes the sample index modulo the
    // channel count.
    if (!f || !samples || bytes < 0 || f->wBitsPerSample != 16 || f->nChannels == 0) return E_INVALIDARG;
    const std::vector<PropValue> v = Snapshot();
    const double gain = v[1].number != 0 ? 0 : v[0].number;
    const int which = static_cast<int>(v[2].number), channels = f->nChannels;
    auto* s = static_cast<int16_t*>(samples);
    for (int i = 0; i < bytes / 2; ++i) {
      const int c = i % channels;
      // The block is taken to start with channel 0. In mono c stays 0, so choice 2 changes
      // nothing. A sample of 20000 at gain 4 would be 80000 and is held at 32767.
      if (which == 0 || (which == 1 && c == 0) || (which == 2 && c == 1)) s[i] = Clamp16(s[i] * gain);
    }
    return S_OK;
  }

};

// ---- dissolve / wipe ----
const PropDesc kDissolveProps[] = {
    {u"Style", PropKind::Int, 0, 1, 0, nullptr, "Style (0 dissolve, 1 wipe)"},
    {u"Reverse", PropKind::Bool, 0, 1, 0, nullptr, "Reverse"},
};
const ClassDesc kDissolveDesc{&CLSID_CwfxDissolve, &CLSID_CwfxDissolvePage, "Dissolve", kModeVideoTransition,
                              kDissolveProps, 2};

// Mixes or splices two frames of the same format into a third. All three are addressed with one
// stride, so they must share the row layout.
class DissolveTransition final : public CwfxPlugin<IVideoTransitionPlugin, &IID_IVideoTransitionPlugin> {
 public:
  DissolveTransition() : CwfxPlugin(kDissolveDesc) {}
  HRESULT Process(BITMAPINFOHEADER* f, const void* first, const void* second, void* out, double position,
                  double blockEnd, double length) override {
    if (!Usable(f) || !first || !second || !out) return E_INVALIDARG;
    const std::vector<PropValue> v = Snapshot();
    double p = Progress(position, blockEnd, length);
    // Reversal turns the progress round, not the inputs: the output then starts as the second
    // picture and ends as the first.
    if (v[1].number != 0) p = 1 - p;
    const int w = f->biWidth, h = std::abs(f->biHeight);
    const size_t stride = StrideOf(f), row = static_cast<size_t>(w) * 3;
    const auto* a = static_cast<const uint8_t*>(first);
    const auto* b = static_cast<const uint8_t*>(second);
    auto* o = static_cast<uint8_t*>(out);
    if (v[0].number == 0) {
      for (int y = 0; y < h; ++y) {
        const size_t off = stride * static_cast<size_t>(y);
        // The bytes are promoted to int before the subtraction, so the difference may be negative:
        // a = 200, b = 100 and p = 0.25 give 175.
        for (size_t i = 0; i < row; ++i) o[off + i] = Clamp8(a[off + i] + (b[off + i] - a[off + i]) * p);
      }
    } else {
      // The second picture comes in from the left edge.
      const size_t edge = static_cast<size_t>(std::lround(p * w)) * 3;
      // The edge is counted in whole pixels, so no pixel is split: p = 0.5 at width 5 rounds 2.5
      // up to 3 pixels, 9 bytes. As p lies within 0 and 1, row - edge cannot wrap below zero.
      for (int y = 0; y < h; ++y) {
        const size_t off = stride * static_cast<size_t>(y);
        std::memcpy(o + off, b + off, edge);
        std::memcpy(o + off + edge, a + off + edge, row - edge);
      }
    }
    return S_OK;
  }

};

// ---- audio crossfade ----
const PropDesc kCrossfadeProps[] = {
    {u"Curve", PropKind::Int, 0, 1, 0, nullptr, "Curve (0 linear, 1 equal power)"},
};
const ClassDesc kCrossfadeDesc{&CLSID_CwfxCrossfade, &CLSID_CwfxCrossfadePage, "Crossfade", kModeAudioTransition,
                               kCrossfadeProps, 1};

// Uses one pair of gains for the whole block, so the fade moves in steps of a block. Both channels
// of a stereo pair get the same gains, which is why the channel count is not needed.
class CrossfadeTransition final : public CwfxPlugin<IAudioTransitionPlugin, &IID_IAudioTransitionPlugin> {
 public:
  CrossfadeTransition() : CwfxPlugin(kCrossfadeDesc) {}
  HRESULT Process(WAVEFORMATEX* f, int bytes, const void* first, const void* second, void* out, double position,
                  double blockEnd, double length) override {
    if (!f || !first || !second || !out || bytes < 0 || f->wBitsPerSample != 16) return E_INVALIDARG;
    const std::vector<PropValue> v = Snapshot();
    const double p = Progress(position, blockEnd, length);
    double ga = 1 - p, gb = p;
    if (v[0].number == 1) {
      // The squares of these gains add up to 1, which keeps the power of unrelated sounds level.
      // Halfway both are about 0.707, where the linear curve has 0.5. Two loud samples can then
      // exceed the range, which Clamp16 catches.
      ga = std::cos(p * M_PI / 2);
      gb = std::sin(p * M_PI / 2);
    }
    const auto* a = static_cast<const int16_t*>(first);
    const auto* b = static_cast<const int16_t*>(second);
    auto* o = static_cast<int16_t*>(out);
    for (int i = 0; i < bytes / 2; ++i) o[i] = Clamp16(a[i] * ga + b[i] * gb);
    return S_OK;
  }

};

// Gives each class a plain function of one signature that the table below can hold. The caller
// owns the new object and releases it.
template <typename T>
CwfxObject* Make() {
  return new T;
}

}  // namespace

// The server finds, creates and registers classes through this table alone. The description in a
// row must be the one its class passes to its base, since the server takes the ids, name and mode
// from here.
const PluginClass kPluginClasses[] = {
    {&kColourDesc, &Make<ColourEffect>},
    {&kTitleDesc, &Make<TitleEffect>},
    {&kVolumeDesc, &Make<VolumeEffect>},
    {&kDissolveDesc, &Make<DissolveTransition>},
    {&kCrossfadeDesc, &Make<CrossfadeTransition>},
};
const int kPluginClassCount = static_cast<int>(sizeof kPluginClasses / sizeof kPluginClasses[0]);

}  // namespace cwfx
