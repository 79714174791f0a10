/*
 * Runs the real lumivane process inside its own X server and checks it from outside. SetUp builds
 * the server, the folders, the environment, the painted desktop and the tray host in that order,
 * because the later steps use the earlier ones; startLumivane then launches the program. Pictures
 * come from a separate reader process that writes raw frames to a file, from which readFrame cuts
 * the last one for matches to compare in YUV. Menus are worked with xdotool and judged by window
 * geometry and screen pixels. Helpers that read the log need startLumivane first, and those that
 * use the server or the desktop connection need SetUp.
 */
#include "lumivane_session.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "support/wait.h"

namespace lv::testing {

// These are filled during static initialisation, so a global in another source file must not read
// them in its own initialiser.
const std::string kLumivane = LUMIVANE_PATH;
const std::string kReader = LUMIVANE_READER_PATH;
const std::string kCallState = LUMIVANE_CALLSTATE_PATH;
const std::string kDemo = LUMIVANE_DEMO_PATH;

namespace {

constexpr size_t kFrameBytes = 1280u * 720u * 2u;

// mkdtemp replaces the X's in the buffer itself, so afterwards `pattern` holds the real folder
// name. An empty string reports failure, which SetUp checks.
std::string makeTemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivane-e2e.XXXXXX").string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace

// In YUY2 two neighbouring pixels share four bytes, Y0 U Y1 V, and a row takes 1280 * 2 = 2560
// bytes. For x = 285 the group starts at byte 142 * 4 = 568 of the row, and the odd x picks byte 2
// as its luma; x = 284 would pick byte 0 and share the same U and V. The caller must keep x below
// 1280 and y below 720 and hold a whole frame, as nothing is checked here.
Yuv Frame::at(int x, int y) const {
  const uint8_t* pair = mBytes.data() + size_t(y) * 2560 + size_t(x / 2) * 4;
  return {pair[(x % 2) * 2], pair[1], pair[3]};
}

::testing::AssertionResult matches(const Frame& frame, const std::vector<PixelCheck>& table) {
  std::ostringstream failures;
  for (const PixelCheck& check : table) {
    const Yuv actual = frame.at(check.x, check.y);
    const Yuv expected = yuvOf(check.rgb, check.brightness);
    // The tolerance is inclusive and applies to each component alone: with 6, a difference of 6
    // passes and 7 fails.
    if (std::abs(actual.y - expected.y) > check.tolerance ||
        std::abs(actual.u - expected.u) > check.tolerance ||
        std::abs(actual.v - expected.v) > check.tolerance) {
      failures << "\n  " << check.what << " at (" << check.x << ", " << check.y << "): YUV "
               << actual.y << "/" << actual.u << "/" << actual.v << ", expected " << expected.y
               << "/" << expected.u << "/" << expected.v;
    }
  }
  // Rows are gathered rather than stopping at the first mismatch, so one message shows them all.
  // An empty table succeeds.
  if (failures.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << failures.str();
}

// A derived fixture picks its options here, and must also fill serverArguments in its constructor,
// since SetUp reads both.
LumivaneSession::LumivaneSession(Options options) : options(options) {}

LumivaneSession::~LumivaneSession() {
  // Clients go before the server they are connected to, and the folders go last, once the program
  // that may write into them has been let go.
  lumivane.reset();
  trayHost.reset();
  desktop.reset();
  server.reset();
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do. The names are still empty if SetUp stopped before making the folders.
  std::error_code ignored;
  if (!configHome.empty()) std::filesystem::remove_all(configHome, ignored);
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

void LumivaneSession::SetUp() {
  server = std::make_unique<PrivateXServer>(serverArguments);
  ASSERT_TRUE(server->isRunning()) << "no X server";
  // The environment is changed in this process before the tray host and lumivane start, so that
  // they can inherit it. The private folders keep the user's own settings out of the test and the
  // test's settings out of the user's.
  setenv("DISPLAY", server->display().c_str(), 1);
  configHome = makeTemporaryFolder();
  scratch = makeTemporaryFolder();
  ASSERT_FALSE(configHome.empty() || scratch.empty());
  setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  setenv("XDG_STATE_HOME", (configHome + "/state").c_str(), 1);
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);

  // Xvfb (the server of a user without root) has no outputs to add a display with.
  hasSecondDisplay = options.secondDisplay && server->isXorg();
  // Only a fixture whose second display must be the main one is skipped as a whole. Otherwise the
  // session goes on with one display, and single cases skip themselves by looking at
  // hasSecondDisplay.
  if (options.secondDisplay && !hasSecondDisplay && options.secondDisplayIsMain) {
    GTEST_SKIP() << "a second display needs Xorg's dummy driver";
  }
  if (hasSecondDisplay) {
    // The second display sits directly right of the 1920 pixel wide main one, so it covers x 1920
    // to 3199, the same area that is filled with kSecondColour below.
    ASSERT_EQ(server->run("xrandr --addmode DUMMY1 1280x1024 && xrandr --output DUMMY1 --mode "
                          "1280x1024 --pos 1920x0" +
                          std::string(options.secondDisplayIsMain ? " --primary" : "")),
              0);
  }

  desktop = std::make_unique<XClient>(server->display());
  ASSERT_TRUE(desktop->isConnected());
  // The left colour stays wherever the following fills do not paint over it. Showing the
  // background comes after the fills, so that it has all its colours by then.
  const xcb_pixmap_t background = desktop->setRootBackground(kLeftHalf);
  desktop->fill(background, 960, 0, 960, 1080, kRightHalf);
  if (hasSecondDisplay) desktop->fill(background, 1920, 0, 1280, 1024, kSecondColour);
  desktop->showRootBackground();
  desktop->createWindow(0, 1040, 1920, 40, kDockColour, "DOCK", "Panel");
  desktop->createWindow(1100, 650, 600, 350, kAppColour);

  if (options.trayHost) {
    trayHost = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
        "--height", "32", "--SetDockType", "true", "--monitor", "primary"});
    // xdotool search exits with 0 only once it finds a match, so this waits for the tray's window
    // and not just for its process.
    ASSERT_TRUE(patiently([&] { return server->run("xdotool search --classname panel") == 0; }))
        << "trayer did not start";
  }
}

void LumivaneSession::TearDown() {
  // Null when the test never started the program, or when SetUp failed or skipped; TearDown runs
  // in those cases too.
  if (!lumivane) return;
  // A test may have ended the program itself; its exit status is then not checked here.
  if (lumivane->isRunning()) {
    lumivane->signal(SIGTERM);
    EXPECT_EQ(lumivane->waitForExit(), 0) << lumivane->errors();
  }
  // Sanitizers can write their report while the process exits, so the error text is taken only
  // after the output has ended.
  lumivane->waitForOutputEnd();
  const std::string errors = lumivane->errors();
  if (HasFailure()) {
    std::cerr << "lumivane's output:\n" << log() << "lumivane's errors:\n" << errors;
  }
  // The first text occurs in the report headings of AddressSanitizer and its relatives, the second
  // in the messages of UndefinedBehaviorSanitizer.
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(errors.find(report), std::string::npos) << errors;
  }
}

void LumivaneSession::startLumivane(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{kLumivane};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // The new process is created before the pointer lets go of a previous one, so a test that
  // restarts the program should end the first run beforehand.
  lumivane = std::make_unique<ChildProcess>(command);
  // A failed assertion returns from this function only. The calling test carries on unless it
  // checks HasFatalFailure().
  ASSERT_TRUE(waitForLog("Listening to portreaderrequest notification"))
      << log() << lumivane->errors();
}

size_t LumivaneSession::countInLog(const std::string& line) {
  return countOf(linesOf(log()), line);
}

size_t LumivaneSession::countLogLinesWith(const std::string& text) {
  size_t count = 0;
  // The comparison adds 0 or 1, so a line that contains the text twice still counts once.
  for (const std::string& line : linesOf(log())) count += line.find(text) != std::string::npos;
  return count;
}

std::unique_ptr<ChildProcess> LumivaneSession::connectReader() {
  auto reader = std::make_unique<ChildProcess>(
      std::vector<std::string>{kReader, "--output", scratch + "/kept.raw"});
  // Only an EXPECT is possible in a function that returns a value, so the caller gets the reader
  // even if it never connected.
  EXPECT_TRUE(patiently([&] { return reader->errors().find("connected") != std::string::npos; }))
      << reader->errors();
  return reader;
}

std::optional<Frame> LumivaneSession::readFrame(int settle) {
  const std::string path = scratch + "/frame.raw";
  std::string errors;
  const auto status = runProgram(
      {kReader, "-q", "--frames", std::to_string(settle), "--output", path}, nullptr, &errors);
  // A failing reader marks the test as failed at once, even when eventuallyMatches gets a matching
  // frame on a later try.
  if (status != 0) {
    ADD_FAILURE() << "reader failed: " << errors;
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  // Less than one frame is no failure yet: the caller gets nothing and may try again. Otherwise
  // the last 1843200 bytes are the newest frame; of three frames, 5529600 bytes, the first 3686400
  // are dropped.
  if (bytes.size() < kFrameBytes) return std::nullopt;
  return Frame(std::vector<uint8_t>(bytes.end() - kFrameBytes, bytes.end()));
}

::testing::AssertionResult LumivaneSession::eventuallyMatches(
    const std::vector<PixelCheck>& table) {
  ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame";
  // The deadline is looked at only between tries, so a read begun just before it still counts.
  // `last` keeps the newest mismatch, which makes the final message describe the latest picture.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<Frame> frame = readFrame();
    if (frame) {
      last = matches(*frame, table);
      if (last) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

// Any visible window of the program counts, an open menu or view included, so the answer is about
// the icon only while no other window is shown.
bool LumivaneSession::iconVisible() {
  return server->run("xdotool search --onlyvisible --classname lumivane >/dev/null") == 0;
}

bool LumivaneSession::waitForIcon(bool visible) {
  return patiently([&] { return iconVisible() == visible; });
}

void LumivaneSession::openMenu() {
  ASSERT_TRUE(waitForIcon(true));
  ASSERT_EQ(server->run("xdotool mousemove --sync --window $(xdotool search --onlyvisible "
                        "--classname lumivane | head -1) 8 8 click 1"),
            0);
  // The menu is a second visible window of the program.
  ASSERT_TRUE(patiently([&] {
    // Two windows that were visible beforehand would satisfy this at once, so earlier menus must
    // be closed before openMenu is called.
    return server->run("test $(xdotool search --onlyvisible --classname lumivane | wc -l) -ge 2") ==
           0;
  }));
}

std::vector<LumivaneSession::Place> LumivaneSession::visibleWindows() {
  std::string listing;
  // With --shell xdotool prints assignments such as X=10, which eval turns into shell variables;
  // echo then gives one line of four numbers for each window.
  runProgram({"/bin/sh", "-c",
              "for w in $(xdotool search --onlyvisible --classname lumivane); do "
              "eval $(xdotool getwindowgeometry --shell $w); echo $X $Y $WIDTH $HEIGHT; done"},
             &listing, nullptr);
  std::vector<Place> places;
  std::istringstream lines(listing);
  Place place;
  while (lines >> place.x >> place.y >> place.width >> place.height) places.push_back(place);
  return places;
}

std::vector<uint32_t> LumivaneSession::grab(const Place& r) {
  xcb_connection_t* c = desktop->connection();
  std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> image(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, desktop->root(), int16_t(r.x),
                                        int16_t(r.y), uint16_t(r.width), uint16_t(r.height), ~0u),
                          nullptr),
      &free);
  std::vector<uint32_t> pixels;
  // No reply comes when the request fails, for example when the rectangle reaches beyond the root
  // window. The result is then empty.
  if (!image) return pixels;
  const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
  pixels.assign(data, data + size_t(r.width) * r.height);
  // At depth 24 the top byte of a 32-bit pixel carries no colour, and clearing it lets pixels
  // compare equal to 0xRRGGBB values.
  for (uint32_t& pixel : pixels) pixel &= 0xffffff;
  return pixels;
}

std::vector<bool> LumivaneSession::displayCheckMarks(size_t rows) {
  std::vector<bool> marked;
  openMenu();
  // openMenu's assertions leave only openMenu, so its failure has to be noticed here. The result
  // is then empty rather than `rows` long.
  if (::testing::Test::HasFatalFailure()) return marked;
  pressKeys("Down Right");
  // The display submenu: lower than the main menu, wider than the icon.
  std::optional<Place> submenu;
  EXPECT_TRUE(patiently([&] {
    for (const Place& w : visibleWindows()) {
      // For two rows the height must be below 70, which rules out a taller main menu, while the
      // width rules out the icon.
      if (w.width > 40 && w.height < 30 * int(rows) + 10) submenu = w;
    }
    return submenu.has_value();
  })) << "no display submenu";
  if (submenu) {
    // A window can be visible before its contents are painted, hence the pause before grabbing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // `rows` must be at least 1. With two rows in a height of 52, each is 26 high, and the second
    // grab starts 28 below the top and is 22 high; the margin of 2 keeps borders and neighbouring
    // rows out.
    const int rowHeight = submenu->height / int(rows);
    for (size_t row = 0; row < rows; ++row) {
      const std::vector<uint32_t> pixels =
          grab({submenu->x + 2, submenu->y + int(row) * rowHeight + 2, 26, rowHeight - 4});
      // An entry that is off draws nothing there: the row's own background throughout.
      std::map<uint32_t, int> counts;
      for (uint32_t p : pixels) ++counts[p];
      int most = 0;
      for (const auto& [colour, count] : counts) most = std::max(most, count);
      // The commonest colour is taken as the background, whatever the theme. If 560 of 572 pixels
      // share it, 12 differ and the row is marked; a plain row leaves 0, as does an empty grab.
      marked.push_back(int(pixels.size()) - most > 8);
    }
  }
  // One Escape for the submenu and one for the main menu, sent even if no submenu was found, so
  // that the next openMenu starts with the menus closed.
  pressKeys("Escape Escape");
  return marked;
}

void LumivaneSession::pressKeys(const std::string& keys) {
  // Keys are separated by spaces and sent one by one, with a pause that gives the program time to
  // react, such as opening a submenu, before the next.
  std::istringstream each(keys);
  std::string key;
  while (each >> key) {
    server->run("xdotool key " + key);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void LumivaneSession::writePreferences(const std::string& text) {
  // A file stream does not create missing folders. The unnamed stream closes at the end of its
  // statement, so the text is written out when this returns.
  std::filesystem::create_directories(configHome + "/Lumivane");
  std::ofstream(preferencesPath(), std::ios::binary | std::ios::trunc) << text;
}

std::string LumivaneSession::readPreferences() const {
  // A missing file reads as an empty string, just like an empty file.
  std::ifstream file(preferencesPath(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

namespace {

// The 0 asks the server to create the atom if it does not exist yet. Each call waits for a reply,
// and a failed one gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr),
      &free);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

LumivaneSession::TitledWindow LumivaneSession::createTitledWindow(
    int x, int y, int width, int height, uint32_t left, uint32_t right,
    const std::string& utf8Title, const std::string& latin1Title, const std::string& windowClass) {
  TitledWindow made;
  made.window = desktop->createWindow(x, y, width, height, left, {}, windowClass, true, false);
  xcb_connection_t* c = desktop->connection();
  // Titles are set before the window is mapped, so a window manager finds them when it takes the
  // window over.
  if (!utf8Title.empty()) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, made.window, internAtom(c, "_NET_WM_NAME"),
                        internAtom(c, "UTF8_STRING"), 8, uint32_t(utf8Title.size()),
                        utf8Title.data());
  }
  if (!latin1Title.empty()) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, made.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(latin1Title.size()), latin1Title.data());
  }
  // The root visual is TrueColor at depth 24 in the test servers: the pixel is the colour.
  made.rightHalf = xcb_generate_id(c);
  const uint32_t background = right;
  // The child's position is relative to its parent. The right half takes the odd pixel: a width of
  // 301 gives it x 150 and width 151.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, made.rightHalf, made.window, int16_t(width / 2), 0,
                    uint16_t(width - width / 2), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &background);
  // A mapped child stays unseen until its parent is mapped, so both halves appear together.
  xcb_map_window(c, made.rightHalf);
  desktop->mapWindow(made.window);
  EXPECT_TRUE(desktop->waitUntilManaged({made.window}, 20000)) << "not managed: " << utf8Title;
  return made;
}

void LumivaneSession::retitleWindow(const TitledWindow& window, const std::string& utf8Title) {
  xcb_connection_t* c = desktop->connection();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window.window, internAtom(c, "_NET_WM_NAME"),
                      internAtom(c, "UTF8_STRING"), 8, uint32_t(utf8Title.size()),
                      utf8Title.data());
  // Nothing here waits for a reply to the property change, so without the flush it could stay in
  // the connection's buffer.
  xcb_flush(c);
}

void LumivaneSession::resizeTitledWindow(const TitledWindow& window, int width, int height) {
  xcb_connection_t* c = desktop->connection();
  const uint32_t size[] = {uint32_t(width), uint32_t(height)};
  xcb_configure_window(c, window.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  // The values must follow the order of the mask bits: x, y, width, height. The split is the same
  // as in createTitledWindow.
  const uint32_t half[] = {uint32_t(width / 2), 0, uint32_t(width - width / 2), uint32_t(height)};
  xcb_configure_window(c, window.rightHalf,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT,
                       half);
  desktop->sync();
  // A window manager may delay, change or refuse a resize, so the size the server reports is
  // polled instead of assuming that the request took effect.
  EXPECT_TRUE(patiently([&] {
    const std::vector<int> place = desktop->rootGeometry(window.window);
    return place.size() == 4 && place[2] == width && place[3] == height;
  })) << "the window manager kept the window's size";
}

}  // namespace lv::testing
