// Where the application keeps its files (the XDG base directories), and how it reads its
// preferences file.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Preferences.h"
#include "maintenance/UpdateManager.h"
#include "platform/system/crash_reporter.h"

namespace {

// Sets (or, for nothing, unsets) environment variables for its life.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> set) {
    for (const auto& [name, value] : set) {
      const char* before = std::getenv(name);
      mSaved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : mSaved) {
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

std::string userDatabaseHome() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// One XDG variable and the file or folder it places: an absolute value is used as it is; an empty
// or relative one counts as unset (never the working folder), as does a relative HOME.
void expectTheXdgRule(const char* variable, const std::string& defaultBase,
                      const std::string& below, const std::function<std::string()>& resolve) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/srv/u/xdg", "/home/u", "/srv/u/xdg/" + below},
      {std::nullopt, "/home/u", "/home/u/" + defaultBase + "/" + below},
      {"", "/home/u", "/home/u/" + defaultBase + "/" + below},
      {"relative/xdg", "/home/u", "/home/u/" + defaultBase + "/" + below},
      {"./xdg", "/home/u", "/home/u/" + defaultBase + "/" + below},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(variable) + "=" + c.value.value_or("(unset)"));
    ScopedEnvironment environment({{variable, c.value}, {"HOME", c.home}});
    EXPECT_EQ(resolve(), c.expected);
  }
}

TEST(AppFiles, PreferencesFollowXdgConfigHome) {
  expectTheXdgRule("XDG_CONFIG_HOME", ".config", "Lumivane/Lumivane.conf",
                   [] { return Preferences::defaultFilePath(); });
  // Without a usable HOME, the user's home from the user database.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), {""}, {"u"}}) {
    ScopedEnvironment environment({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", home}});
    EXPECT_EQ(Preferences::defaultFilePath(),
              userDatabaseHome() + "/.config/Lumivane/Lumivane.conf");
  }
}

TEST(AppFiles, CrashReportsAndUpdateSettingsFollowXdgStateHome) {
  expectTheXdgRule("XDG_STATE_HOME", ".local/state", "Lumivane/CrashReports",
                   [] { return lv::platform::CrashReporter::defaultFolder().string(); });
  expectTheXdgRule("XDG_STATE_HOME", ".local/state", "Lumivane/Updates.conf",
                   [] { return lv::ui::UpdateManager::defaultSettingsFile().toStdString(); });
}

class PreferencesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "lumivane-preferences-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // A file of its own for each text: Qt takes a file of the same size and time as unchanged.
  std::string write(const std::string& text) {
    const std::string path = folder + "/Lumivane" + std::to_string(++files) + ".conf";
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  std::string folder;
  int files = 0;
};

TEST_F(PreferencesFile, ABooleanIsReadAsWrittenAndAnythingElseIsReportedWithItsValue) {
  struct Case {
    std::string line;  // of [General]
    std::optional<bool> value;
    std::string reported;  // on standard error, once
  };
  const std::vector<Case> cases = {
      {"WorkOutsideFaceTime=true", true, ""},
      {"WorkOutsideFaceTime=False", false, ""},
      {"WorkOutsideFaceTime=1", true, ""},
      {"WorkOutsideFaceTime=0", false, ""},
      {"Other=true", std::nullopt, ""},
      {"WorkOutsideFaceTime=banana", std::nullopt, "is not a boolean (\"banana\")"},
      {"WorkOutsideFaceTime=", std::nullopt, "is not a boolean (\"\")"},
      {"WorkOutsideFaceTime=a, b", std::nullopt, "is not a boolean (\"a, b\")"},
      {"WorkOutsideFaceTime=true, false, 1", std::nullopt, "is not a boolean (\"true, false, 1\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Preferences preferences(write("[General]\n" + c.line + "\n"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(preferences.boolForKey(Preferences::kWorkOutsideFaceTime), c.value);
    EXPECT_EQ(preferences.boolForKey(Preferences::kWorkOutsideFaceTime), c.value);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    if (c.reported.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_EQ(errors, "Preferences: \"WorkOutsideFaceTime\" in " + preferences.filePath() + " " +
                            c.reported + "; its default applies\n");
    }
  }
}

// A window's identity is whatever its class and title make it: it reads back as written from
// a new start, and choosing a display again removes it alone.
TEST_F(PreferencesFile, AWindowsIdentityReadsBackAsWrittenAndGoesAlone) {
  const std::vector<std::string> identities = {
      "Impress\nSlides, final; \"v2\" = 50% \\ done",
      "  spaced  ",
      "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa8 #1 [x]",
      "a,b",
  };
  for (const std::string& identity : identities) {
    SCOPED_TRACE(identity);
    const std::string path = write("[General]\nWorkOutsideFaceTime=true\n");
    {
      Preferences preferences(path);
      preferences.setStringForKey(Preferences::kPreferredWindow, identity);
      preferences.synchronize();
    }
    Preferences again(path);
    EXPECT_EQ(again.stringForKey(Preferences::kPreferredWindow), identity);
    again.removeKey(Preferences::kPreferredWindow);
    again.synchronize();
    Preferences last(path);
    EXPECT_EQ(last.stringForKey(Preferences::kPreferredWindow), std::nullopt);
    EXPECT_EQ(last.boolForKey(Preferences::kWorkOutsideFaceTime), true);
  }
}

}  // namespace
