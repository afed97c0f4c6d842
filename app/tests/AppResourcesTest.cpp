// The program's resources with and without a locale bundle, and dialogs built from templates.
#include <gtest/gtest.h>

#include <QWidget>

#include "app/AppResources.h"
#include "platform/res/widgets/DialogBuilder.h"

TEST(AppResources, LocaleBundleReplacesEntries) {
  AppResources& r = AppResources::Instance();
  ASSERT_TRUE(r.Load());
  EXPECT_FALSE(r.HasLocale());
  EXPECT_EQ(r.String(1115), "Exit program");
  EXPECT_EQ(r.String(101), "KV Cutweave Information(&A)...");
  ASSERT_NE(r.Dialog(102), nullptr);
  EXPECT_EQ(r.Dialog(102)->cx, 481);
  bool fromLocale = true;
  ASSERT_TRUE(r.FindAppResource("IMG", 284, &fromLocale));
  EXPECT_FALSE(fromLocale);

  ASSERT_TRUE(r.LoadLocaleFile(std::string(CW_BINARY_DIR) + "/bin/cwtest_localepack.rcc"));
  EXPECT_EQ(r.String(1115), "Programm beenden");
  EXPECT_EQ(r.String(1113), "Minimize");  // not in the locale bundle: the program's own
  EXPECT_EQ(r.Dialog(102)->caption, "KV Cutweave (de)");
  // The locale bundle has no skin archive: the program's own is found.
  auto zip = r.FindAppResource("IMG", 284, &fromLocale);
  ASSERT_TRUE(zip);
  EXPECT_FALSE(fromLocale);
  EXPECT_GT(zip->size(), 1000u);

  // The locale template builds with its controls registered by id.
  QWidget dlg;
  BuiltDialog built = BuildDialog(&dlg, *r.Dialog(102), nullptr);
  ASSERT_NE(built.Item(1086), nullptr);
  EXPECT_EQ(built.Item(1086)->geometry(), DialogUnitsToPixels(30, 1, 20, 10));
  EXPECT_EQ(dlg.size(), QSize(150, 81));
  EXPECT_EQ(dlg.windowTitle(), "KV Cutweave (de)");
  r.Unload();
}
