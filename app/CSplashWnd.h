#pragma once
// The start-up splash facility: the program shows no splash window, so it only keeps the
// command line's setting.
class CSplashWnd {
 public:
  static void EnableSplash(bool enable) { enabled_ = enable; }
  static bool SplashEnabled() { return enabled_; }
  static void HideSplash() {}
  static bool PreTranslateAppMessage() { return false; }

 private:
  static inline bool enabled_ = true;
};
