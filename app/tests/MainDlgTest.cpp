// The main window's start-up and shutdown on the offscreen platform: the shipped skin binds,
// the start-up pause does not block, broken skins and a missing media runtime end the program
// with a message and through the engine's shutdown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>

#include "app/AppResources.h"
#include "app/CMainApp.h"
#include "app/CMainDlg.h"
#include "app/skin/CSkinWindow.h"
#include "app/skin/CStripButton.h"
#include "app/skin/ZipArchive.h"
#include "app/skin/tools/ZipWriter.h"
#include "tests/harness/TestEnv.h"

namespace {
// Runs the main window through start-up, maximising, closing and failed starts, with fatal
// messages collected in this list instead of shown. The fixture empties the list, installs the
// sink and loads the resources before each test, and undoes the last two afterwards. For the
// failure cases the shipped skin archive is unpacked, damaged in one way, packed again and given
// to a new window. The skin objects are counted for the whole process, so a start that leaves some
// behind shows up in those counts.
QStringList g_messages;
void Record(const QString& m) { g_messages << m; }

struct Entries {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> list;
};

// Keeps the archive's order, because the tests below take the first entry to be the description
// text. Each entry is read into a 1 MiB buffer and cut to the bytes read; a failed read leaves it
// empty. An archive that can't be opened gives an empty list, which the caller checks for.
Entries Shipped() {
  std::ifstream in(std::string(CW_BINARY_DIR) + "/app/skinblue.zip", std::ios::binary);
  std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CZipArchive z;
  Entries e;
  if (!z.Open(zip.data(), zip.size())) return e;
  for (int i = 0; i < z.GetCount(); ++i) {
    std::vector<uint8_t> d(1 << 20);
    z.OpenFile(i);
    long n = z.ReadFile(d.data(), d.size());
    z.CloseFile();
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    e.list.push_back({z.GetName(i), d});
  }
  return e;
}

std::vector<uint8_t> Pack(const Entries& e) {
  ZipWriter w;
  for (auto& [n, d] : e.list) w.Add(n, d, true);
  return w.Finish();
}

class MainDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_messages.clear();
    CMainDlg::SetFatalSink(&Record);
    ASSERT_TRUE(AppResources::Instance().Load()) << "bundle cutweave.rcc not found";
  }
  void TearDown() override {
    CMainDlg::SetFatalSink(nullptr);
    AppResources::Instance().Unload();
  }
};
}  // namespace

TEST_F(MainDlgTest, StartsWithTheShippedSkinWithoutBlocking) {
  CMainDlg dlg;
  bool ticked = false;
  // Queued before start-up, so it can fire only once events are processed; it must have run by the
  // check after the window is shown.
  QTimer::singleShot(0, [&] { ticked = true; });
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(dlg.OnInitDialog()) << dlg.LastFatalMessage().toStdString();
  EXPECT_LT(t.elapsed(), 900);  // the one-second pause is a timer, not a sleep
  EXPECT_TRUE(g_messages.isEmpty());
  ASSERT_NE(dlg.SkinRoot(), nullptr);
  EXPECT_EQ(dlg.SkinNumber(), 1);
  EXPECT_EQ(dlg.size(), QSize(800, 600));
  EXPECT_FALSE(dlg.windowIcon().isNull());  // icon 128
  dlg.show();
  QApplication::processEvents();
  EXPECT_TRUE(ticked);
  // Every control of the template is registered by its id; the skin placed the bound ones.
  for (int id : {1001, 1003, 1004, 1005, 1089, 1006, 1033, 1000, 1055, 1021, 1077, 1010, 1124})
    EXPECT_NE(dlg.GetDlgItem(id), nullptr) << id;
  EXPECT_EQ(dlg.GetDlgItem(1089)->geometry(), QRect(760, 10, 26, 22));
  EXPECT_EQ(dlg.GetDlgItem(1006)->geometry(), QRect(10, 84, 206, 325));
  EXPECT_EQ(CSkinObj::FindByWindow(dlg.GetDlgItem(1001)), CSkinObj::FindByName("Play"));
  EXPECT_FALSE(dlg.GetDlgItem(1003)->isVisible());  // Pause starts hidden
  EXPECT_EQ(dlg.GetDlgItem(1004)->toolTip(), "Previous");
  EXPECT_TRUE(static_cast<CStripButton*>(dlg.GetDlgItem(1004))->autoRepeat);
  // The mask spans the whole window but leaves out the corner pixel, while the points 8 pixels
  // along either edge are inside: the corner is cut off.
  EXPECT_EQ(dlg.mask().boundingRect(), QRect(0, 0, 800, 600));
  EXPECT_FALSE(dlg.mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(dlg.mask().contains(QPoint(8, 0)));
  EXPECT_TRUE(dlg.mask().contains(QPoint(0, 8)));
  // Closing is refused until the file lists are restored (500 ms after start).
  dlg.OnCloseButton();
  EXPECT_TRUE(dlg.isVisible());
  // 100 ms more than the 500 ms timer, after which the same close call is accepted.
  QTest::qWait(600);
  EXPECT_FALSE(dlg.ListsNotRestored());
  // Enter and Escape do nothing.
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_TRUE(dlg.isVisible());
  dlg.OnCloseButton();
  EXPECT_FALSE(dlg.isVisible());
  // Loading again leaves one set of objects and one window entry per bound control.
  size_t objects = CSkinObj::ObjectCount(), windows = CSkinObj::WindowCount();
  dlg.SetSkinNumber(0);
  ASSERT_TRUE(dlg.LoadSkin());
  EXPECT_EQ(CSkinObj::ObjectCount(), objects);
  EXPECT_EQ(CSkinObj::WindowCount(), windows);
}

TEST_F(MainDlgTest, MaximiseFillsTheWorkAreaAndRestoreComesBack) {
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  QRect work = dlg.screen()->availableGeometry();
  dlg.setGeometry(work.x() + 10, work.y() + 10, work.width() - 100, work.height() - 80);
  QApplication::processEvents();
  // Read back after the events are handled, so the restore is compared with the geometry the
  // window really got.
  QRect normal = dlg.geometry();
  dlg.OnMaximizeRestore();
  QApplication::processEvents();
  EXPECT_TRUE(dlg.Maximised());
  EXPECT_EQ(dlg.geometry().size(), work.size());
  // An empty mask means no shaping: the maximised window is a full rectangle without cut corners.
  EXPECT_TRUE(dlg.mask().isEmpty());
  // Used again after the restore, so switching back must resize this same root object and not
  // replace it. Maximised, it is inset by 5 pixels on each side, hence 10 less in width and
  // height.
  CSkinObj* root = dlg.SkinRoot();
  EXPECT_EQ(QRect(root->rect.left, root->rect.top, root->RectWidth(), root->RectHeight()),
            QRect(5, 5, work.width() - 10, work.height() - 10));
  EXPECT_TRUE(dlg.GetDlgItem(1094)->isVisible());   // Restore shown
  EXPECT_FALSE(dlg.GetDlgItem(1091)->isVisible());  // Maximize hidden
  dlg.OnMaximizeRestore();
  QApplication::processEvents();
  EXPECT_FALSE(dlg.Maximised());
  EXPECT_EQ(dlg.geometry(), normal);
  EXPECT_FALSE(dlg.mask().contains(QPoint(0, 0)));
  EXPECT_EQ(root->rect.left, 0);
  EXPECT_EQ(root->RectWidth(), normal.width());
}

TEST_F(MainDlgTest, BrokenSkinsEndWithTheMessage) {
  Entries good = Shipped();
  ASSERT_FALSE(good.list.empty());
  struct Case {
    const char* name;
    std::vector<uint8_t> zip;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> z = Pack(good);
    // Bad CRC: flip a byte of the first entry's packed data (the description text).
    z[30 + std::string("skinblue.txt").size() + 5] ^= 0x01;
    cases.push_back({"bad CRC or data", z});
  }
  {
    std::vector<uint8_t> z = Pack(good);
    // The end record lies at the back of a zip, so half the file has lost it.
    z.resize(z.size() / 2);
    cases.push_back({"truncated", z});
  }
  {
    Entries e = good;
    e.list.erase(e.list.begin());  // no description text
    cases.push_back({"missing description", Pack(e)});
  }
  {
    Entries e = good;
    // Names in the archive use backslashes. If no entry matched, the archive would stay good and
    // the case would fail. The loop ends after the erase because the iterator is no longer valid.
    for (auto it = e.list.begin(); it != e.list.end(); ++it)
      if (it->first == "button\\close.bmp") {
        e.list.erase(it);
        break;
      }
    cases.push_back({"missing picture", Pack(e)});
  }
  {
    std::vector<uint8_t> z = Pack(good);
    // The end record is 22 bytes when the archive has no comment. Its bytes 16 to 19 hold the
    // central directory's offset, lowest byte first, and the unpacked size is at byte 24 of a
    // directory entry.
    size_t eocd = z.size() - 22;
    uint32_t cd = z[eocd + 16] | (z[eocd + 17] << 8) | (z[eocd + 18] << 16) | (static_cast<uint32_t>(z[eocd + 19]) << 24);
    for (int i = 0; i < 4; ++i) z[cd + 24 + i] = 0xFF;  // the text claims 4 GB
    cases.push_back({"absurd size", z});
  }
  {
    Entries e = good;
    auto& text = e.list.front().second;
    std::vector<uint8_t> lf;
    for (uint8_t b : text)
      if (b != '\r') lf.push_back(b);
    // Without the carriage returns no section is recognised, so the text unpacks correctly but the
    // start must still fail.
    text = lf;
    cases.push_back({"LF line ends: an empty skin", Pack(e)});
  }
  {
    Entries e = good;
    std::string text(e.list.front().second.begin(), e.list.front().second.end());
    size_t at = text.find("[Close]");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "[Gone]");
    // The new name is one character shorter, so the whole text is written back and not patched in
    // place.
    e.list.front().second.assign(text.begin(), text.end());
    cases.push_back({"a section to bind is missing", Pack(e)});
  }
  // Longer than an end record, so it is the missing signature that is tested and not the length.
  cases.push_back({"not an archive", std::vector<uint8_t>(300, 'Z')});
  for (const Case& c : cases) {
    g_messages.clear();
    CMainDlg dlg;
    // Must come before OnInitDialog, which loads the skin.
    dlg.SetSkinArchiveForTest(c.zip);
    EXPECT_FALSE(dlg.OnInitDialog()) << c.name;
    ASSERT_EQ(g_messages.size(), 1) << c.name;
    EXPECT_TRUE(g_messages[0].startsWith("The skin archive could not be read")) << c.name << ": " << g_messages[0].toStdString();
    EXPECT_EQ(dlg.SkinRoot(), nullptr) << c.name;
    // Objects made before the failure must be freed too, or they would be counted in the next
    // case.
    EXPECT_EQ(CSkinObj::ObjectCount(), 0u) << c.name;
  }
}

TEST_F(MainDlgTest, EarlyEndsGoThroughTheEngineShutdown) {
  std::string dir = cwtest::MakeTempDir("trace");
  std::string trace = dir + "/trace.txt";
  // Both variables must be set before InitInstance, and are cleared before the first assertion
  // that can leave the test, so later tests in this process don't inherit them.
  setenv("CUTWEAVE_TRACE", trace.c_str(), 1);
  setenv("CUTWEAVE_MEDIA_ABSENT", "mp2", 1);
  CMainApp app;
  EXPECT_FALSE(app.InitInstance());
  unsetenv("CUTWEAVE_MEDIA_ABSENT");
  unsetenv("CUTWEAVE_TRACE");
  ASSERT_EQ(g_messages.size(), 1);
  EXPECT_TRUE(g_messages[0].contains("mp2"));
  std::ifstream in(trace);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The exact text shows that the failed start ran the engine's start and shutdown once each, in
  // that order.
  EXPECT_EQ(all, "EngineInit\nEngineExit\n");
}
