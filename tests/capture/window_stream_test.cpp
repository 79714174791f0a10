// Single windows on a private headless Xorg: the list that the menu offers, finding a window
// again, and the stream of one window's own content. Without a window manager, the test lists
// its windows in _NET_CLIENT_LIST itself, as one would (every case exact, the vanished window
// among them); under openbox, windows are framed, covered, resized, minimised and closed as on a
// desktop.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_stream.h"
#include "platform/display/window_stream.h"
#include "platform/x11/window_text.h"
#include "platform/x11/x11_backend.h"
#include "private_x_server.h"
#include "test_image.h"
#include "x_client.h"

namespace {

using lv::platform::DisplayImageFormat;
using lv::platform::DisplayStreamFrame;
using lv::platform::makeRect;
using lv::platform::Rect;
using lv::platform::ShareableWindow;
using Status = lv::platform::DisplayStreamFrameStatus;
using namespace std::chrono_literals;

// xcb allocates replies with malloc and leaves them to the caller, so a unique_ptr around one
// needs std::free; the default deleter would use delete. A null reply needs no check here, as
// unique_ptr calls no deleter for null.
struct Free {
  void operator()(void* p) const { std::free(p); }
};

// What the test sets on its windows, beside XClient's drawing.
class Properties {
 public:
  // Borrows the connection and does not close it, so the client it came from must outlive this
  // object.
  explicit Properties(xcb_connection_t* c) : mConnection(c) {}
  // One round trip to the server for each call. The 0 means "not only if it exists": the server
  // makes an atom for a name it has not met, so names that only a desktop would have interned work
  // on a bare server too. A failed request gives XCB_ATOM_NONE.
  xcb_atom_t atom(const std::string& name) {
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(xcb_intern_atom_reply(
        mConnection, xcb_intern_atom(mConnection, 0, uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  }
  // `count` is in units of `format` bits, not in bytes: characters for 8, atoms, windows or
  // cardinals for 32. The two values of a WM_STATE are therefore passed as format 32 and count 2,
  // though they take 8 bytes. An earlier value is replaced whole.
  void set(xcb_window_t window, const std::string& property, xcb_atom_t type, uint8_t format,
           const void* data, size_t count) {
    xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, atom(property), type, format,
                        uint32_t(count), data);
    // The source under test is connected to the server apart from this client. Without waiting
    // here, it could read the property before the server had handled this request.
    sync();
  }
  // The bytes go out as they are, with their length: neither a NUL inside nor invalid UTF-8 is
  // changed, which the tests of titles and classes rely on. STRING is one of X's predefined atoms,
  // so it needs no round trip.
  void setText(xcb_window_t window, const std::string& property, const std::string& type,
               const std::string& bytes) {
    set(window, property, type == "STRING" ? xcb_atom_t(XCB_ATOM_STRING) : atom(type), 8,
        bytes.data(), bytes.size());
  }
  void setTitle(xcb_window_t window, const std::string& title) {
    setText(window, "_NET_WM_NAME", "UTF8_STRING", title);
  }
  // WM_CLASS holds two strings, each ended by its own NUL: "Editor" as class gives
  // "Editor-instance", NUL, "Editor", NUL, 23 bytes in all. The std::string carries the NULs
  // along, since setText() goes by size().
  void setClass(xcb_window_t window, const std::string& instance, const std::string& className) {
    setText(window, "WM_CLASS", "STRING", instance + '\0' + className + '\0');
  }
  void setType(xcb_window_t window, const std::string& type) {
    // The type's own atom is the property's value: "DOCK" stores the atom of
    // _NET_WM_WINDOW_TYPE_DOCK. Being a single atom, it leaves no other type to fall back on.
    const xcb_atom_t value = atom("_NET_WM_WINDOW_TYPE_" + type);
    set(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &value, 1);
  }
  void setWindows(xcb_window_t root, const std::string& property,
                  const std::vector<xcb_window_t>& windows) {
    set(root, property, XCB_ATOM_WINDOW, 32, windows.data(), windows.size());
  }
  // A round trip whose answer is thrown away. The server handles one connection's requests in
  // order, so once this reply is here, what was sent before it on this connection has been carried
  // out. It says nothing about whether another client, such as a window manager, has reacted yet.
  void sync() {
    std::unique_ptr<xcb_get_input_focus_reply_t, Free> reply(
        xcb_get_input_focus_reply(mConnection, xcb_get_input_focus(mConnection), nullptr));
  }

 private:
  xcb_connection_t* mConnection;
};

// A copy of one call's frame.
struct Pulled {
  // The pixels are held in a vector of its own, so a copied Pulled keeps its picture while the
  // stream goes on; the test of the minimised window collects ten of them and checks them
  // afterwards.
  Status status = Status::frameIdle;
  std::vector<Rect> dirty;
  DisplayImageFormat format = DisplayImageFormat::bgrx;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  std::ptrdiff_t bytesPerRow = 0;

  // 0xRRGGBB; none (all bits set) outside the image or without one.
  uint32_t at(int x, int y) const {
    // The answer for "no pixel" has its top byte set, which no 0xRRGGBB value has. A comparison
    // with an expected colour therefore fails outside the image, instead of reading past the
    // bytes.
    if (x < 0 || y < 0 || x >= width || y >= height || bytes.empty()) return ~0u;
    const uint8_t* p = bytes.data() + y * bytesPerRow + x * 4;
    // In memory a pixel is blue, green, red, then the fourth byte: CC 66 33 gives 0x3366CC. The
    // fourth byte is left out, as it carries alpha only in the bgra format.
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
  uint32_t argbAt(int x, int y) const {
    // at() does the bounds check for both, so the fourth byte is read only where a pixel exists.
    // The bytes 10 20 40 80 (hexadecimal) give 0x80402010.
    if (at(x, y) == ~0u) return ~0u;
    const uint8_t* p = bytes.data() + y * bytesPerRow + x * 4;
    return uint32_t(p[3]) << 24 | at(x, y);
  }
  // The first pixel of the area whose colour is not `rgb`, as "x, y: colour"; empty for none.
  std::string wrongIn(int x0, int y0, int w, int h, uint32_t rgb) const {
    // Goes row by row from the top, so the pixel reported is the topmost wrong one, and the
    // leftmost in its row.
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        if (at(x, y) != rgb) {
          char text[80];
          // %06X sets only a minimum width: a pixel outside the image prints as FFFFFFFF, which
          // tells an image that is too small from one in the wrong colour.
          std::snprintf(text, sizeof text, "%d, %d: %06X, not %06X", x, y, at(x, y), rgb);
          return text;
        }
      }
    }
    return {};
  }
  // How many pixels of the area are not `rgb`.
  int countNot(int x0, int y0, int w, int h, uint32_t rgb) const {
    // Pixels outside the image count as different too, so a result of 0 also shows that the whole
    // area lies within the image.
    int count = 0;
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) count += at(x, y) != rgb;
    }
    return count;
  }
  // Used behind << in the expectations. GoogleTest evaluates what follows << only when the
  // expectation fails, so a passing test writes no picture.
  std::string save(const std::string& name) const {
    return lv::testing::saveTestImage(name, bytes.data(), width, height, bytesPerRow);
  }
};

// Pulls a window stream as the render tick does and keeps a copy of each call's frame.
class PulledWindow {
 public:
  // Takes over the stream, which may be null when the source refuses the window. isThere() must be
  // checked first, as pull() and stream() use the pointer unchecked.
  explicit PulledWindow(std::unique_ptr<lv::platform::DisplayStream> stream)
      : mStream(std::move(stream)) {}
  bool isThere() const { return mStream != nullptr; }
  lv::platform::DisplayStream& stream() { return *mStream; }

  // One call, one step of the stream: what it reports as changed is held only until the next pull.
  // The reference returned, like that of last(), is to mLast, so after another pull() it shows the
  // newer frame and not the one it was taken for.
  const Pulled& pull() {
    mStream->copyNewestFrame(mFrame);
    Pulled pulled;
    pulled.status = mFrame.status;
    pulled.dirty = mFrame.dirtyRects;
    pulled.format = mFrame.image.format;
    pulled.width = mFrame.image.width;
    pulled.height = mFrame.image.height;
    pulled.bytesPerRow = mFrame.image.bytesPerRow;
    // Without pixels, `bytes` stays empty and at() answers "none". The height is checked as well,
    // because the size below counts height - 1 full rows. With 300x240 pixels in rows of 1320
    // bytes, 1320 * 239 + 1200 = 316680 bytes are copied.
    if (mFrame.image.pixels && mFrame.image.height > 0) {
      // The last row only as wide as the image: the image may be a part of a larger one.
      pulled.bytes.assign(mFrame.image.pixels,
                          mFrame.image.pixels +
                              mFrame.image.bytesPerRow * (mFrame.image.height - 1) +
                              std::ptrdiff_t(mFrame.image.width) * 4);
    }
    // A fresh Pulled replaces the last one whole, so no field of an earlier frame is left behind.
    mLast = std::move(pulled);
    return mLast;
  }
  // Pulls at least once and stops at the first frame that matches, which is then last(). Frames
  // that do not match are used up on the way, and their changed rectangles with them. After a
  // timeout, last() is the last frame that failed to match.
  bool waitFor(const std::function<bool(const Pulled&)>& matches,
               std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (matches(pull())) return true;
      // The pause leaves the server and the window manager time to work between two pulls; the
      // steady clock keeps the limit independent of changes to the system time.
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  const Pulled& last() const { return mLast; }

 private:
  std::unique_ptr<lv::platform::DisplayStream> mStream;
  // The same frame object is handed to the stream at each pull, as a caller that keeps its frame
  // between ticks would do.
  DisplayStreamFrame mFrame;
  Pulled mLast;
};

// Says only that the frame brings new content, not which. Where an earlier change might still be
// on its way, the tests wait for idle first or ask for a colour or size as well.
bool isComplete(const Pulled& p) { return p.status == Status::frameComplete; }

// Keeps the order of the list, so comparing the ids also checks the stacking order.
std::vector<xcb_window_t> idsOf(const std::vector<ShareableWindow>& windows) {
  std::vector<xcb_window_t> ids;
  for (const ShareableWindow& w : windows) ids.push_back(w.window);
  return ids;
}

// The pointer points into the caller's vector: that must be a named one that outlives the use, not
// the temporary that shareableWindows() returns. Null when the window is not listed, hence the
// ASSERT_TRUE before each use.
const ShareableWindow* find(const std::vector<ShareableWindow>& windows, xcb_window_t id) {
  for (const ShareableWindow& w : windows) {
    if (w.window == id) return &w;
  }
  return nullptr;
}

// Moves on by one character after each hit, so overlapping hits count: "aa" is found twice in
// "aaa". Counting "\n" gives the number of log lines. An empty part would match at each position,
// 4 times in "abc".
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Each test gets a fixture, and so an X server, of its own; windows and properties do not leak
// from one test to the next. Derived fixtures pass server arguments to switch extensions off. The
// members are public because expectOwnPixelsThenChanges() uses them from outside the class.
class WindowsOnXServer : public ::testing::Test {
 public:
  explicit WindowsOnXServer(std::vector<std::string> serverArguments = {})
      : server(std::move(serverArguments)) {}

  // The order matters: the client needs a running server, and the properties need the client's
  // connection. An ASSERT that fails leaves only this function, so a derived SetUp() that calls it
  // must look for the failure itself.
  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    client = std::make_unique<lv::testing::XClient>(server.display());
    ASSERT_TRUE(client->isConnected());
    properties = std::make_unique<Properties>(client->connection());
    source = lv::platform::x11::connectWindowStreamSource(server.display());
    ASSERT_TRUE(source);
  }

  // An application window as the test's own window manager would list it: WM_CLASS, title.
  xcb_window_t appWindow(int x, int y, int w, int h, uint32_t rgb, const std::string& className,
                         const std::string& title) {
    // The window exists from here on but is not offered yet: without a window manager, it enters
    // the client list only through list().
    const xcb_window_t window = client->createWindow(x, y, w, h, rgb, {}, className);
    properties->setClass(window, className + "-instance", className);
    properties->setTitle(window, title);
    return window;
  }
  // Lists the windows as a window manager does, `stacking` bottom to top.
  void list(const std::vector<xcb_window_t>& clients, const std::vector<xcb_window_t>& stacking) {
    // Both properties are written because they mean different things: the first is the set of
    // managed windows, the second their order on the screen. Tests can give the two in different
    // orders to show which one decides.
    properties->setWindows(client->root(), "_NET_CLIENT_LIST", clients);
    properties->setWindows(client->root(), "_NET_CLIENT_LIST_STACKING", stacking);
  }

  // Members are destroyed in reverse order, so the source, the properties and the client go before
  // the server they talk to. Keep the server first and the client ahead of the properties.
  lv::testing::PrivateXServer server;
  std::unique_ptr<lv::testing::XClient> client;
  std::unique_ptr<Properties> properties;
  std::shared_ptr<lv::platform::WindowStreamSource> source;
};

// Nearly every window here stands for one rule of the list: a kind of title, a type, a state or an
// owner. They are all named in the client list, so whatever is missing from the result was left
// out by the source and not by the list.
TEST_F(WindowsOnXServer, ListsTheNormalApplicationWindowsFrontToBack) {
  const xcb_window_t editor = appWindow(10, 10, 200, 100, 0x3366CC, "Editor", "notes.txt");
  const xcb_window_t terminal = appWindow(30, 30, 200, 100, 0x336633, "Term", "");
  // Not valid UTF-8: a Latin-1 byte and a stray continuation byte.
  properties->setTitle(terminal, std::string("caf\xE9 \x80!"));
  // 10002 bytes, with a two-byte character at the very end: reading only a first part of the
  // property, or cutting the title to a length, would lose or split it.
  const xcb_window_t longTitle =
      appWindow(50, 50, 200, 100, 0x663333, "Viewer", std::string(10000, 'x') + "\xC3\xA9");
  // No _NET_WM_NAME: WM_NAME, in Latin-1 as ICCCM's STRING is.
  const xcb_window_t legacy = client->createWindow(70, 70, 200, 100, 0x666633, {}, "Legacy");
  // The literal is in two parts because a hex escape takes in every hex digit that follows:
  // "\xDFe" would be read as one escape with the value DFE.
  properties->setText(legacy, "WM_NAME", "STRING",
                      "Gr\xFC\xDF"
                      "e");
  const xcb_window_t dock = appWindow(0, 1000, 1920, 80, 0x222222, "Panel", "panel");
  properties->setType(dock, "DOCK");
  const xcb_window_t dialog = appWindow(90, 90, 100, 50, 0x444444, "Editor", "Save as");
  properties->setType(dialog, "DIALOG");
  // A vendor's type before NORMAL counts as normal.
  const xcb_window_t vendor = appWindow(110, 110, 100, 50, 0x555555, "Vendor", "vendor");
  {
    // The property lists types in order of preference. The first one here is not a standard type,
    // so the reader has to pass over it and go on to the second.
    const xcb_atom_t types[] = {properties->atom("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"),
                                properties->atom("_NET_WM_WINDOW_TYPE_NORMAL")};
    properties->set(vendor, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, types, 2);
  }
  const xcb_window_t own = appWindow(130, 130, 100, 50, 0x777777, "Lumivane", "own");
  // The source runs in this same process, so a window that carries this process id is one of the
  // application's own, which the list leaves out.
  const uint32_t pid = uint32_t(getpid());
  properties->set(own, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1);
  // Withdrawn (unmapped, not iconic): not shown.
  const xcb_window_t withdrawn =
      client->createWindow(150, 150, 100, 50, 0x888888, {}, "Hidden", false, false);
  // Unmapped and iconic: minimised, offered.
  const xcb_window_t minimised =
      client->createWindow(170, 170, 100, 50, 0x999999, {}, "Small", false, false);
  // WM_STATE holds the state and an icon window: 3 is ICCCM's IconicState, 0 stands for no icon
  // window. It is this property that sets the window apart from the withdrawn one above, which is
  // unmapped in the same way.
  const uint32_t iconic[] = {3, 0};
  properties->set(minimised, "WM_STATE", properties->atom("WM_STATE"), 32, iconic, 2);
  // Gone before it is read: left out without a word.
  const xcb_window_t gone = appWindow(190, 190, 100, 50, 0xAAAAAA, "Gone", "gone");
  // Its id stays in both lists below, as happens when a window closes between the reading of the
  // list and the reading of its properties.
  client->destroyWindow(gone);

  // Bottom to top: the terminal above the editor, the legacy window on top.
  list(
      {editor, terminal, longTitle, legacy, dock, dialog, vendor, own, withdrawn, minimised, gone},
      {minimised, editor, gone, vendor, terminal, longTitle, dock, dialog, own, withdrawn, legacy});

  // The X errors that the destroyed window causes are expected here, so they must not reach the
  // log.
  testing::internal::CaptureStderr();
  const std::vector<ShareableWindow> windows = source->shareableWindows();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  // The stacking order reversed, without gone, dock, dialog, own and withdrawn. The minimised
  // window comes last because it is at the bottom of the stacking list, not because it is
  // minimised.
  EXPECT_EQ(idsOf(windows),
            (std::vector<xcb_window_t>{legacy, longTitle, terminal, vendor, editor, minimised}));
  EXPECT_EQ(source->unavailableReason(), "");

  const ShareableWindow* e = find(windows, editor);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "notes.txt");
  EXPECT_EQ(e->application, "Editor");
  // The identity holds the instance, the class and the title, but not the window's id, which would
  // not survive a restart of the program.
  EXPECT_EQ(lv::platform::x11::decodeWindowIdentity(e->identity),
            (lv::platform::x11::WindowIdentityParts{"Editor-instance", "Editor", "notes.txt"}));
  const ShareableWindow* t = find(windows, terminal);
  ASSERT_TRUE(t);
  // Each bad byte becomes one U+FFFD (EF BF BD). E9 announces a longer sequence, but a space
  // follows: only E9 is replaced and the space stays.
  EXPECT_EQ(t->title, "caf\xEF\xBF\xBD \xEF\xBF\xBD!");
  const ShareableWindow* l = find(windows, longTitle);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->title, std::string(10000, 'x') + "\xC3\xA9");
  const ShareableWindow* g = find(windows, legacy);
  ASSERT_TRUE(g);
  // Latin-1 turned into UTF-8: FC becomes C3 BC and DF becomes C3 9F.
  EXPECT_EQ(g->title,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(g->application, "Legacy");
}

TEST_F(WindowsOnXServer, FindsAWindowAgainByItsClassAndTitle) {
  const xcb_window_t slides = appWindow(10, 10, 200, 100, 0x3366CC, "Slides", "talk.odp");
  const xcb_window_t editorA = appWindow(30, 30, 200, 100, 0x336633, "Editor", "a.txt");
  list({slides, editorA}, {slides, editorA});
  const std::vector<ShareableWindow> before = source->shareableWindows();
  const ShareableWindow* s = find(before, slides);
  const ShareableWindow* a = find(before, editorA);
  ASSERT_TRUE(s && a);
  // Copies, as the identities are looked up again after titles, stacking and windows have changed.
  const std::string slidesIdentity = s->identity, editorIdentity = a->identity;

  ASSERT_TRUE(source->findWindow(slidesIdentity));
  EXPECT_EQ(source->findWindow(slidesIdentity)->window, slides);

  // The editor's title names its document, which changed: another document of the same
  // program is not the window shared, even as the only one of its class.
  properties->setTitle(editorA, "b.txt");
  EXPECT_FALSE(source->findWindow(editorIdentity));

  // Of two with class and title the same, the frontmost.
  const xcb_window_t editorC = appWindow(50, 50, 200, 100, 0x663333, "Editor", "a.txt");
  properties->setTitle(editorA, "a.txt");
  // editorA has its old title back, so both editors fit the identity that was taken from editorA.
  // The answer is editorC because it is higher in the stacking, which also shows that an identity
  // is not bound to the window it came from.
  list({slides, editorA, editorC}, {slides, editorA, editorC});
  ASSERT_TRUE(source->findWindow(editorIdentity));
  EXPECT_EQ(source->findWindow(editorIdentity)->window, editorC);

  // Closed: none. Not an identity at all: none.
  client->destroyWindow(slides);
  // The id of the destroyed window is still in both lists, since no window manager tidies them:
  // being listed must not be enough to be found.
  EXPECT_FALSE(source->findWindow(slidesIdentity));
  // The last of these names the class and the title of two windows that are still listed, yet must
  // find neither: plain text is not taken for an identity.
  for (const std::string bad : {"", "x11", "x11;99:Editor;0:;0:", "Editor a.txt"}) {
    EXPECT_FALSE(source->findWindow(bad)) << bad;
  }
}

// The whole image at the first call, then each change as its own rectangle, in window pixels.
void expectOwnPixelsThenChanges(WindowsOnXServer& test) {
  // Shared by the tests with and without MIT-SHM, so that both ways of reading have to give the
  // same frames. A failed ASSERT returns only from this function; the caller goes on, and so still
  // ends its capture of stderr.
  const xcb_window_t window = test.appWindow(300, 200, 320, 240, 0x3366CC, "Slides", "talk");
  auto stream = test.source->createWindowStream(window, {.showCursor = false});
  PulledWindow pulled(std::move(stream));
  ASSERT_TRUE(pulled.isThere());
  // Drawn after the stream was made but before the first pull. The wait below asks for the colour
  // too, so it does not matter whether the first frame already has it.
  test.client->fill(window, 0, 0, 160, 240, 0xCC3366);
  ASSERT_TRUE(pulled.waitFor(
      [](const Pulled& p) { return isComplete(p) && p.width == 320 && p.at(10, 10) == 0xCC3366; }));
  const Pulled& first = pulled.last();
  EXPECT_EQ(first.format, DisplayImageFormat::bgrx);
  EXPECT_EQ(first.height, 240);
  EXPECT_EQ(first.wrongIn(0, 0, 160, 240, 0xCC3366), "") << first.save("window-first.png");
  EXPECT_EQ(first.wrongIn(160, 0, 160, 240, 0x3366CC), "") << first.save("window-first.png");
  // Waits until nothing is outstanding. Otherwise the next complete frame could still carry part
  // of the large fill, and the exact rectangle expected below would not hold.
  ASSERT_TRUE(pulled.waitFor([](const Pulled& p) { return p.status == Status::frameIdle; }));

  // A small change comes as its own rectangle, in window pixels.
  test.client->fill(window, 200, 100, 20, 10, 0x00FF00);
  ASSERT_TRUE(pulled.waitFor(isComplete));
  // The window is at 300, 200 on the screen: root coordinates would give 500, 300 here. The pixel
  // just left of the rectangle must keep its colour.
  EXPECT_EQ(pulled.last().dirty, std::vector<Rect>{makeRect(200, 100, 20, 10)});
  EXPECT_EQ(pulled.last().wrongIn(200, 100, 20, 10, 0x00FF00), "");
  EXPECT_EQ(pulled.last().at(199, 100), 0x3366CCu);

  // invalidate(): the whole image again.
  pulled.stream().invalidate();
  ASSERT_TRUE(pulled.waitFor(isComplete));
  EXPECT_EQ(pulled.last().dirty, std::vector<Rect>{makeRect(0, 0, 320, 240)});
}

TEST_F(WindowsOnXServer, StreamsTheWindowsOwnPixelsWholeFirstThenWhatChanged) {
  expectOwnPixelsThenChanges(*this);
}

class WindowsWithoutSharedMemory : public WindowsOnXServer {
 protected:
  // The server's own option turns the extension off, so the stream has to work without shared
  // memory.
  WindowsWithoutSharedMemory() : WindowsOnXServer({"-extension", "MIT-SHM"}) {}
};

TEST_F(WindowsWithoutSharedMemory, StreamsWithPlainImageRequests) {
  testing::internal::CaptureStderr();
  expectOwnPixelsThenChanges(*this);
  const std::string log = testing::internal::GetCapturedStderr();
  // Shows that the other way of reading was really taken; without this check the test would also
  // pass if shared memory were still in use.
  EXPECT_NE(log.find("no MIT-SHM"), std::string::npos) << log;
}

// Reading the window's area from the screen would give the covering window's grey. The stream must
// show the window's own content, including what is drawn while it is covered.
TEST_F(WindowsOnXServer, AWindowCoveredByAnotherStillShowsItsOwnContent) {
  const xcb_window_t window = appWindow(100, 100, 400, 300, 0x3366CC, "Slides", "talk");
  PulledWindow pulled(source->createWindowStream(window, {.showCursor = false}));
  ASSERT_TRUE(pulled.isThere());
  ASSERT_TRUE(pulled.waitFor(isComplete));
  // Mail on top of most of it, then the slide changes beneath.
  client->createWindow(150, 150, 400, 300, 0xEEEEEE, {}, "Mail");
  // In root coordinates this is 200, 200 to 400, 300, wholly under the mail window, which covers
  // 150, 150 to 550, 450. The unchanged area checked below, from 400, 300 to 500, 400, is covered
  // as well.
  client->fill(window, 100, 100, 200, 100, 0xCC3366);
  ASSERT_TRUE(pulled.waitFor([](const Pulled& p) { return p.at(150, 150) == 0xCC3366; }));
  const Pulled& p = pulled.last();
  EXPECT_EQ(p.wrongIn(100, 100, 200, 100, 0xCC3366), "") << p.save("window-covered.png");
  EXPECT_EQ(p.wrongIn(300, 200, 100, 100, 0x3366CC), "") << p.save("window-covered.png");
}

TEST_F(WindowsOnXServer, ATranslucentWindowIsPremultipliedBgraAndAnOpaqueOneBgrx) {
  // A window of the 32-bit visual, as compositing-aware toolkits make for translucent windows.
  xcb_connection_t* c = client->connection();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_visualid_t visual = 0;
  // Takes the first visual of depth 32 and stops there. `visual` stays 0 when the server has none,
  // and the test is skipped.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    auto v = xcb_depth_visuals_iterator(d.data);
    if (v.rem) visual = v.data->visual_id;
  }
  if (!visual) GTEST_SKIP() << "the server has no 32-bit visual";
  const xcb_colormap_t colormap = xcb_generate_id(c);
  // A window whose depth differs from its parent's cannot inherit the parent's colormap or border;
  // without a colormap of this visual and a border pixel, the server refuses it with BadMatch.
  xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
  const xcb_window_t window = xcb_generate_id(c);
  // The values must come in the order of the mask's bits, lowest first, whatever order the mask is
  // written in: back pixel, border pixel, override-redirect, colormap.
  const uint32_t values[] = {0x80402010u, 0, 1, colormap};  // background, border, override
  xcb_create_window(
      c, 32, window, screen->root, 40, 40, 64, 48, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
  xcb_map_window(c, window);
  client->sync();
  PulledWindow translucent(source->createWindowStream(window, {.showCursor = false}));
  ASSERT_TRUE(translucent.isThere());
  ASSERT_TRUE(translucent.waitFor(isComplete));
  EXPECT_EQ(translucent.last().format, DisplayImageFormat::bgra);
  // The colours are already multiplied by alpha: with alpha 0x80, a red of 0x40 stands for about
  // twice that. The stream must hand them on unchanged, neither multiplied again nor divided.
  EXPECT_EQ(translucent.last().argbAt(10, 10), 0x80402010u);

  // And the smallest window there is: streamed too.
  const xcb_window_t dot = client->createWindow(5, 5, 1, 1, 0x123456);
  PulledWindow opaque(source->createWindowStream(dot, {}));
  ASSERT_TRUE(opaque.isThere());
  ASSERT_TRUE(opaque.waitFor(isComplete));
  EXPECT_EQ(opaque.last().format, DisplayImageFormat::bgrx);
  EXPECT_EQ(opaque.last().width, 1);
  EXPECT_EQ(opaque.last().height, 1);
  EXPECT_EQ(opaque.last().at(0, 0), 0x123456u);
}

// The extents shrink the frame to 330 - 10 - 20 = 300 by 260 - 5 - 15 = 240 and move its origin to
// 10, 5 in the window. Image and changed rectangles both have to follow that shift.
TEST_F(WindowsOnXServer, TheShadowThatClientSideDecorationsDrawIsLeftOut) {
  // GTK's shadow, 10, 20, 5 and 15 pixels wide (left, right, top, bottom), around the content.
  const xcb_window_t window = appWindow(50, 50, 330, 260, 0x3366CC, "Files", "Home");
  const uint32_t extents[] = {10, 20, 5, 15};
  properties->set(window, "_GTK_FRAME_EXTENTS", XCB_ATOM_CARDINAL, 32, extents, 4);
  // Four strips paint the shadow: the lower one starts at 260 - 15 = 245, the right one at 310 =
  // 330 - 20. An origin or size that is off by one pixel brings their colour into the frame.
  client->fill(window, 0, 0, 330, 5, 0x202020);
  client->fill(window, 0, 245, 330, 15, 0x202020);
  client->fill(window, 0, 0, 10, 260, 0x202020);
  client->fill(window, 310, 0, 20, 260, 0x202020);
  PulledWindow pulled(source->createWindowStream(window, {.showCursor = false}));
  ASSERT_TRUE(pulled.isThere());
  ASSERT_TRUE(pulled.waitFor(isComplete));
  const Pulled& first = pulled.last();
  ASSERT_EQ(first.width, 300);
  ASSERT_EQ(first.height, 240);
  EXPECT_EQ(first.dirty, std::vector<Rect>{makeRect(0, 0, 300, 240)});
  EXPECT_EQ(first.wrongIn(0, 0, 300, 240, 0x3366CC), "") << first.save("window-shadow.png");

  // A change in the content comes in frame pixels; one in the shadow alone changes nothing.
  client->fill(window, 110, 105, 20, 10, 0x00FF00);
  ASSERT_TRUE(pulled.waitFor(isComplete));
  EXPECT_EQ(pulled.last().dirty, std::vector<Rect>{makeRect(100, 100, 20, 10)});
  EXPECT_EQ(pulled.last().wrongIn(100, 100, 20, 10, 0x00FF00), "");
  // x from 0 to 9 is all within the left shadow, so the change lies outside the frame: idle, not a
  // complete frame with nothing in it.
  client->fill(window, 0, 0, 10, 10, 0x404040);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pulled.pull().status, Status::frameIdle);

  // Maximised, GTK draws no shadow and says so: the whole window from then on.
  const uint32_t none[] = {0, 0, 0, 0};
  // Only the property changes, the window keeps its size. The stream has to notice that and begin
  // anew at 330x260.
  properties->set(window, "_GTK_FRAME_EXTENTS", XCB_ATOM_CARDINAL, 32, none, 4);
  ASSERT_TRUE(pulled.waitFor([](const Pulled& p) { return isComplete(p) && p.width == 330; }));
  EXPECT_EQ(pulled.last().height, 260);
  // Both are window pixels now: 0, 0 has the colour put into the shadow above, which no frame had
  // shown until here, and 15, 10 is content.
  EXPECT_EQ(pulled.last().at(0, 0), 0x404040u);
  EXPECT_EQ(pulled.last().at(15, 10), 0x3366CCu);
}

// Only the width is over the limit, 16385 with a height of 8: one side is enough. The limit is
// checked when a stream is made and again when the window grows under it.
TEST_F(WindowsOnXServer, AWindowLargerThanAStreamCanBeIsRefusedAndOneThatGrowsSoStops) {
  constexpr int kLargest = lv::platform::kLargestStreamSide;
  const xcb_window_t wide = client->createWindow(0, 0, kLargest + 1, 8, 0x3366CC);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(source->createWindowStream(wide, {}));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "larger than can be captured (16384x16384 at most); no stream"), 1u)
      << log;

  const xcb_window_t growing = client->createWindow(0, 0, 100, 8, 0x3366CC);
  PulledWindow pulled(source->createWindowStream(growing, {}));
  ASSERT_TRUE(pulled.isThere());
  ASSERT_TRUE(pulled.waitFor(isComplete));
  // Begins only after the first frame, so the log holds just what the growth causes.
  testing::internal::CaptureStderr();
  const uint32_t width = kLargest + 1;
  xcb_configure_window(client->connection(), growing, XCB_CONFIG_WINDOW_WIDTH, &width);
  client->sync();
  const bool stopped = pulled.waitFor([](const Pulled& p) { return p.status == Status::stopped; });
  // One more pull after the stop: the status must stay `stopped`, and the count of 1 below shows
  // that the message is not repeated.
  pulled.pull();
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(pulled.last().status, Status::stopped);
  EXPECT_EQ(countOf(log, "grew to 16385x8, larger than can be captured"), 1u) << log;
}

// The window was offered and then closed, as can happen while the user is still choosing from the
// menu.
TEST_F(WindowsOnXServer, AWindowThatVanishedBeforeItsStreamGivesNoneWithOneLine) {
  const xcb_window_t window = appWindow(10, 10, 200, 100, 0x3366CC, "Slides", "talk");
  list({window}, {window});
  const std::vector<ShareableWindow> windows = source->shareableWindows();
  ASSERT_EQ(idsOf(windows), std::vector<xcb_window_t>{window});
  client->destroyWindow(window);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(source->createWindowStream(window, {}));
  const std::string log = testing::internal::GetCapturedStderr();
  // Exactly one line: the errors that requests for a destroyed window bring must not add lines of
  // their own.
  EXPECT_EQ(countOf(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("is gone; no stream"), std::string::npos) << log;
}

// Reading a window's own content depends on the Composite extension. Without it there is still a
// source, but one that offers nothing and can give the reason.
class WindowsWithoutComposite : public WindowsOnXServer {
 protected:
  WindowsWithoutComposite() : WindowsOnXServer({"-extension", "Composite"}) {}
  void SetUp() override {
    WindowsOnXServer::SetUp();
    // The base's ASSERTs return here as from any function, so a failure there has to be looked for
    // before going on; the server may not be running.
    if (IsSkipped() || HasFatalFailure()) return;
    // A source of its own, whose start is heard.
    testing::internal::CaptureStderr();
    // Takes the place of the source that the base made, whose messages were printed before the
    // capture began.
    source = lv::platform::x11::connectWindowStreamSource(server.display());
    startLog = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(source);
  }
  std::string startLog;
};

TEST_F(WindowsWithoutComposite, OffersNoWindowAndSaysWhyInOneLineOnce) {
  const xcb_window_t window = appWindow(10, 10, 200, 100, 0x3366CC, "Slides", "talk");
  list({window}, {window});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(source->shareableWindows().empty());
  EXPECT_TRUE(source->shareableWindows().empty());
  // The identity of a window that exists and is listed, so it is refused for want of the extension
  // and not because it is unknown.
  EXPECT_FALSE(source->findWindow(
      lv::platform::x11::encodeWindowIdentity({"Slides-instance", "Slides", "talk"})));
  const std::string later = testing::internal::GetCapturedStderr();
  const std::string reason = source->unavailableReason();
  EXPECT_NE(reason.find("has no Composite extension"), std::string::npos) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  // The reason is logged once, when the source connects. The three calls above add nothing,
  // although each meets the same obstacle.
  EXPECT_EQ(countOf(startLog, reason), 1u) << startLog;
  EXPECT_EQ(later, "");
}

// A window manager that starts while the window is streamed frames it (unmaps, reparents and
// maps it again): the stream follows it into its frame.
TEST_F(WindowsOnXServer, FollowsTheWindowIntoTheFrameOfAWindowManagerThatStartsMeanwhile) {
  if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "needs openbox";
  const xcb_window_t window =
      client->createWindow(100, 100, 300, 200, 0x3366CC, {}, "Slides", true, true);
  PulledWindow pulled(source->createWindowStream(window, {.showCursor = false}));
  ASSERT_TRUE(pulled.isThere());
  ASSERT_TRUE(pulled.waitFor(isComplete));
  // The trailing "& true" leaves openbox in the background and makes the shell return 0 at once.
  // The result does not tell whether openbox runs; waitUntilManaged() does.
  ASSERT_EQ(server.run("openbox --sm-disable & true"), 0);
  ASSERT_TRUE(client->waitUntilManaged({window}, 20000)) << "openbox did not frame it";
  client->fill(window, 0, 0, 30, 30, 0xCC3366);
  ASSERT_TRUE(pulled.waitFor([&](const Pulled& p) {
    // A fill that falls into the moment when the window is unmapped for reframing is lost. Each
    // frame without the colour therefore draws it again, until waitFor()'s limit ends it.
    if (p.at(10, 10) != 0xCC3366) client->fill(window, 0, 0, 30, 30, 0xCC3366);
    return p.at(10, 10) == 0xCC3366;
  })) << pulled.last().save("reframed.png");
  // The unmapping on the way into the frame must not be taken for the window's end. The size stays
  // that of the content, without openbox's borders.
  EXPECT_NE(pulled.last().status, Status::stopped);
  EXPECT_EQ(pulled.last().width, 300);
  EXPECT_EQ(pulled.last().height, 200);
  EXPECT_EQ(pulled.last().wrongIn(30, 30, 270, 170, 0x3366CC), "")
      << pulled.last().save("reframed.png");
}

// Under a window manager that frames, stacks, minimises and closes windows (openbox).
class WindowsUnderOpenbox : public WindowsOnXServer {
 protected:
  void SetUp() override {
    WindowsOnXServer::SetUp();
    // The checks need a window manager that is ready, so the start is waited for here and not in
    // each test.
    if (IsSkipped()) return;
    if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "needs openbox";
    ASSERT_EQ(server.run("openbox --sm-disable & true"), 0);
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      // A window manager puts this property on the root window once it has taken over; before
      // that, xprop prints no window id and grep fails. 400 rounds of 25 ms make at least 10
      // seconds before giving up.
      up = server.run("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'") == 0;
      if (!up) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << "openbox did not start";
  }

  // A managed window with its title, framed by openbox.
  xcb_window_t managedWindow(int x, int y, int w, int h, uint32_t rgb, const std::string& className,
                             const std::string& title) {
    const xcb_window_t window = client->createWindow(x, y, w, h, rgb, {}, className, true, false);
    // Class and title are set before the window is mapped, so they are there when openbox begins
    // to manage it.
    properties->setClass(window, className + "-instance", className);
    properties->setTitle(window, title);
    client->mapWindow(window);
    bool managed = client->waitUntilManaged({window}, 2000);
    if (!managed) {
      // Mapped while openbox was still starting (it has published its desktops, but may not yet
      // take map requests): mapped again.
      xcb_unmap_window(client->connection(), window);
      client->mapWindow(window);
      managed = client->waitUntilManaged({window}, 10000);
    }
    // An EXPECT, as ASSERT cannot be used in a function that returns a value: after a failure the
    // window is returned all the same, and the test goes on with it.
    EXPECT_TRUE(managed) << "openbox did not manage " << title;
    // Shown, not only listed: openbox maps its frame after listing the window.
    for (int i = 0; i < 250; ++i) {
      std::unique_ptr<xcb_get_window_attributes_reply_t, Free> attributes(
          xcb_get_window_attributes_reply(client->connection(),
                                          xcb_get_window_attributes(client->connection(), window),
                                          nullptr));
      // Viewable means that the window and all its ancestors are mapped, so it covers the frame
      // too. The wait ends after 250 rounds, some 5 seconds, without a failure of its own.
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) break;
      std::this_thread::sleep_for(20ms);
    }
    return window;
  }

  void sendToWindowManager(xcb_window_t window, const std::string& message,
                           std::vector<uint32_t> data) {
    // Zeroed, so the data fields that a caller leaves out are sent as 0. More than five values do
    // not fit into the message; the rest are dropped.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = properties->atom(message);
    for (size_t i = 0; i < data.size() && i < 5; ++i) event.data.data32[i] = data[i];
    // Sent to the root window with the two substructure masks, as the conventions for window
    // managers ask: that way the manager gets it, while event.window names the window that is
    // meant.
    xcb_send_event(client->connection(), 0, client->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // Makes sure that the server has passed the message on, not that openbox has acted on it. The
    // tests therefore poll for the effect.
    client->sync();
  }
};

TEST_F(WindowsUnderOpenbox, ListsFramedWindowsAndTheirContentWithoutTheFrame) {
  const xcb_window_t slides = managedWindow(100, 100, 400, 300, 0x3366CC, "Slides", "talk");
  const xcb_window_t mail = managedWindow(300, 200, 400, 300, 0xEEEEEE, "Mail", "inbox");
  const std::vector<ShareableWindow> windows = source->shareableWindows();
  // No call of list() here: openbox keeps the lists itself. The mail window was mapped last and so
  // is in front.
  EXPECT_EQ(idsOf(windows), (std::vector<xcb_window_t>{mail, slides}));
  PulledWindow pulled(source->createWindowStream(slides, {.showCursor = false}));
  ASSERT_TRUE(pulled.isThere());
  client->fill(slides, 300, 200, 100, 100, 0xCC3366);  // under the mail window
  ASSERT_TRUE(pulled.waitFor([](const Pulled& p) { return p.at(350, 250) == 0xCC3366; }));
  const Pulled& p = pulled.last();
  // The size of the content. A title bar or border of openbox in the image would change it and
  // show up as a wrong colour below.
  EXPECT_EQ(p.width, 400);
  EXPECT_EQ(p.height, 300);
  EXPECT_EQ(p.wrongIn(0, 0, 300, 200, 0x3366CC), "") << p.save("framed-window.png");
  EXPECT_EQ(p.wrongIn(300, 200, 100, 100, 0xCC3366), "") << p.save("framed-window.png");
}

TEST_F(WindowsUnderOpenbox, DrawsThePointerOnlyWhileItIsOverTheWindow) {
  constexpr uint32_t kSlide = 0x3366CC;
  const xcb_window_t slides = managedWindow(100, 100, 400, 300, kSlide, "Slides", "talk");
  const xcb_window_t mail = managedWindow(300, 250, 400, 300, 0xEEEEEE, "Mail", "inbox");
  // openbox shifts a window to make room for its frame, so the place it really has is asked for
  // instead of taking the one it was created with.
  const std::vector<int> at = client->rootGeometry(slides);
  const std::vector<int> mailAt = client->rootGeometry(mail);
  ASSERT_EQ(at.size(), 4u);
  ASSERT_EQ(mailAt.size(), 4u);
  PulledWindow pulled(source->createWindowStream(slides, {}));
  ASSERT_TRUE(pulled.isThere());

  // Over the window: openbox's arrow is drawn at the pointer's place in the window.
  client->warpPointer(at[0] + 50, at[1] + 40);
  // The arrow has to change more than 20 of the 12 * 16 = 192 pixels that begin at its tip.
  ASSERT_TRUE(pulled.waitFor([](const Pulled& p) {
    return p.countNot(50, 40, 12, 16, kSlide) > 20;
  })) << pulled.last().save("pointer-over.png");
  // Nowhere else.
  EXPECT_EQ(pulled.last().countNot(0, 0, 30, 300, kSlide), 0)
      << pulled.last().save("pointer-over.png");
  EXPECT_EQ(pulled.last().countNot(100, 100, 300, 200, kSlide), 0);

  // Over the mail window, which covers the slides there: not drawn, and gone from where it was.
  client->warpPointer(mailAt[0] + 20, mailAt[1] + 20);
  // The pointer's place in the slides window: 220, 170 if both windows were exactly where they
  // were asked to be. The limits of 380 and 280 keep it at least 20 pixels from the edges; beyond
  // them an arrow drawn by mistake might not show, and the check would prove nothing.
  const int x = mailAt[0] + 20 - at[0], y = mailAt[1] + 20 - at[1];
  ASSERT_LT(x, 380);
  ASSERT_LT(y, 280);
  ASSERT_TRUE(
      pulled.waitFor([](const Pulled& p) { return p.countNot(50, 40, 12, 16, kSlide) == 0; }));
  // More pulls, so that a pointer drawn late at its new place would still be caught by the check
  // of the whole image.
  for (int i = 0; i < 5; ++i) pulled.pull();
  EXPECT_EQ(pulled.last().countNot(0, 0, 400, 300, kSlide), 0)
      << pulled.last().save("pointer-under.png");
}

TEST_F(WindowsUnderOpenbox, FollowsAResizeAtTheWindowsNewSize) {
  const xcb_window_t slides = managedWindow(100, 100, 400, 300, 0x3366CC, "Slides", "talk");
  PulledWindow pulled(source->createWindowStream(slides, {.showCursor = false}));
  ASSERT_TRUE(pulled.isThere());
  ASSERT_TRUE(pulled.waitFor(isComplete));
  const uint32_t size[] = {640, 480};
  // Under a window manager this is only a request, which the server passes to openbox. sync() does
  // not wait for the new size; the loop below does, for about 5 seconds.
  xcb_configure_window(client->connection(), slides,
                       XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  client->sync();
  for (int i = 0; i < 250 && client->rootGeometry(slides).at(2) != 640; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(client->rootGeometry(slides).at(2), 640);
  // This corner lies outside the old 400x300, so its colour can come only from an image of the new
  // size.
  client->fill(slides, 600, 440, 40, 40, 0xCC3366);
  ASSERT_TRUE(pulled.waitFor([](const Pulled& p) { return p.width == 640; }));
  const Pulled& p = pulled.last();
  EXPECT_EQ(p.status, Status::frameComplete);
  EXPECT_EQ(p.height, 480);
  // A picture of the old size is no base for single changes, so the first frame at the new size
  // must report all of it as changed.
  EXPECT_EQ(p.dirty, std::vector<Rect>{makeRect(0, 0, 640, 480)});
  // A second wait, as the first frame at the new size may have been taken before the fill reached
  // the window.
  EXPECT_TRUE(pulled.waitFor([](const Pulled& q) {
    return q.width == 640 && q.at(620, 460) == 0xCC3366 && q.at(10, 10) == 0x3366CC;
  })) << pulled.last().save("resized.png");
}

TEST_F(WindowsUnderOpenbox, AMinimisedWindowKeepsItsLastPictureAndAClosedOneStops) {
  const xcb_window_t slides = managedWindow(100, 100, 400, 300, 0x3366CC, "Slides", "talk");
  PulledWindow pulled(source->createWindowStream(slides, {.showCursor = false}));
  ASSERT_TRUE(pulled.isThere());
  client->fill(slides, 0, 0, 50, 50, 0xCC3366);
  ASSERT_TRUE(pulled.waitFor([](const Pulled& p) { return p.at(10, 10) == 0xCC3366; }));

  // The notice of minimising goes to stdout, the one of closing to stderr, so each is captured on
  // its own. No ASSERT stands between the start and the end of this capture: its early return
  // would leave stdout captured.
  testing::internal::CaptureStdout();
  sendToWindowManager(slides, "WM_CHANGE_STATE", {3});  // iconic
  bool listed = false;
  for (int i = 0; i < 250 && !listed; ++i) {
    const auto windows = source->shareableWindows();
    // Two conditions at once: openbox has really made the window iconic, and it is still offered.
    listed = idsOf(windows) == std::vector<xcb_window_t>{slides} &&
             server.run("xprop -id " + std::to_string(slides) + " WM_STATE | grep -q Iconic") == 0;
    if (!listed) std::this_thread::sleep_for(20ms);
  }
  std::vector<Pulled> whileMinimised;
  for (int i = 0; i < 10; ++i) {
    // Stores a copy, as the next pull() overwrites what the reference shows. The checks follow
    // once the capture has ended.
    whileMinimised.push_back(pulled.pull());
    std::this_thread::sleep_for(20ms);
  }
  const std::string minimisedLog = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(listed) << "the minimised window is not offered";
  for (const Pulled& p : whileMinimised) {
    EXPECT_TRUE(p.status == Status::frameIdle || p.status == Status::frameComplete)
        << int(p.status);
    // at() gives no colour without an image, so this also shows that the last picture is still
    // handed out and not just an idle status.
    EXPECT_EQ(p.at(10, 10), 0xCC3366u);
    EXPECT_EQ(p.at(100, 100), 0x3366CCu);
  }
  // Once for ten pulls: the notice belongs to the change of state and not to each frame.
  EXPECT_EQ(countOf(minimisedLog, "Window stream: window \"talk\""), 1u) << minimisedLog;
  EXPECT_EQ(countOf(minimisedLog, "is minimised; its last picture stays"), 1u) << minimisedLog;

  // Shown again: its content is read again.
  sendToWindowManager(slides, "_NET_ACTIVE_WINDOW", {2, 0, 0});
  client->fill(slides, 0, 0, 50, 50, 0x00FF00);
  ASSERT_TRUE(pulled.waitFor([&](const Pulled& p) {
    // Until openbox has mapped the window again, a fill has no effect, so it is repeated for as
    // long as the colour is missing.
    if (p.at(10, 10) != 0x00FF00) client->fill(slides, 0, 0, 50, 50, 0x00FF00);
    return isComplete(p) && p.at(10, 10) == 0x00FF00;
  }));

  testing::internal::CaptureStderr();
  client->destroyWindow(slides);
  const bool stopped = pulled.waitFor([](const Pulled& p) { return p.status == Status::stopped; });
  // Further pulls after the stop must neither change the status nor add to the single line in the
  // log.
  for (int i = 0; i < 3; ++i) pulled.pull();
  const std::string closedLog = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(pulled.last().status, Status::stopped);
  EXPECT_EQ(countOf(closedLog, "\n"), 1u) << closedLog;
  EXPECT_NE(closedLog.find("was closed; the stream stops"), std::string::npos) << closedLog;
}

}  // namespace

namespace {

// Chosen while minimised (the list offers such windows): nothing to show until it is shown again,
// as its content exists only while it is mapped.
// A window sent to another workspace is unmapped by the window manager (openbox marks it
// hidden): still offered, so that sharing it does not give way to the whole display when the
// user switches workspace.
TEST_F(WindowsUnderOpenbox, AWindowOnAnotherWorkspaceIsStillOffered) {
  const xcb_window_t slides = managedWindow(100, 100, 400, 300, 0x3366CC, "Slides", "talk");
  // Desktops are counted from 0, so 1 is the second; the 2 after it marks a request made directly
  // by the user.
  sendToWindowManager(slides, "_NET_WM_DESKTOP", {1, 2});
  bool away = false;
  for (int i = 0; i < 250 && !away; ++i) {
    // Polls the window's map state at the server itself, not the source's view of it, so the check
    // below starts from a window that is known to be unmapped.
    away = server.run("xwininfo -id " + std::to_string(slides) + " | grep -q IsUnMapped") == 0;
    if (!away) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(away) << "openbox did not move the window to another workspace";
  EXPECT_EQ(idsOf(source->shareableWindows()), std::vector<xcb_window_t>{slides});
}

TEST_F(WindowsUnderOpenbox, AWindowMinimisedWhenItsStreamBeginsIsBlankUntilShown) {
  const xcb_window_t slides = managedWindow(100, 100, 400, 300, 0x3366CC, "Slides", "talk");
  sendToWindowManager(slides, "WM_CHANGE_STATE", {3});  // iconic
  bool iconic = false;
  for (int i = 0; i < 250 && !iconic; ++i) {
    iconic = server.run("xprop -id " + std::to_string(slides) + " WM_STATE | grep -q Iconic") == 0;
    if (!iconic) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(iconic);
  // Only the making of the stream is captured: the notice must come then, before any frame is
  // pulled.
  testing::internal::CaptureStdout();
  PulledWindow pulled(source->createWindowStream(slides, {.showCursor = false}));
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pulled.isThere());
  EXPECT_NE(log.find("is minimised; frames are blank until it is shown again"), std::string::npos)
      << log;
  // Blank and not idle: idle would mean that an earlier picture still holds, and there has been
  // none.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pulled.pull().status, Status::frameBlank);

  sendToWindowManager(slides, "_NET_ACTIVE_WINDOW", {2, 0, 0});
  // The test draws nothing here. Being mapped again must be enough for the stream to read the
  // window, and as this is its first picture, all of it counts as changed.
  ASSERT_TRUE(pulled.waitFor(
      [](const Pulled& p) { return isComplete(p) && p.width == 400 && p.at(10, 10) == 0x3366CC; }));
  EXPECT_EQ(pulled.last().dirty, std::vector<Rect>{makeRect(0, 0, 400, 300)});
}

}  // namespace
