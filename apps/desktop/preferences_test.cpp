/*
 * Exercises the preferences code against a throwaway configuration directory, so that the user's
 * own settings are not touched. The fixture points XDG_CONFIG_HOME at a temporary root and
 * replaces apply_native_language with a counter; tests then plant file text, call the public
 * functions and compare the returned status, the file, NATIVE_LOCALE and the counter. The
 * environment, NATIVE_LOCALE and the callback are process-wide state, so TearDown has to reset
 * them before the next test.
 */
#include "apps/desktop/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/shell_state.h"

namespace zanthera::desktop {
namespace {

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Preferences : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/za-prefs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset variable and an empty one are kept apart, so that TearDown can either unset it or
    // restore the exact value.
    saved_ = config ? std::optional<std::string>(config) : std::nullopt;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    file_ = root_ / "com.zanthera.desktop" / "desktop-preferences.json";
    NATIVE_LOCALE = false;
    applied_ = 0;
    apply_native_language.Swap([this] { ++applied_; });
  }
  void TearDown() override {
    // The installed lambda holds `this`, so it must be replaced before the fixture object is
    // destroyed.
    apply_native_language.Swap([] {});
    NATIVE_LOCALE = false;
    if (saved_) {
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(root_);
  }
  void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path root_;
  std::filesystem::path file_;
  std::optional<std::string> saved_;
  int applied_ = 0;
};

TEST_F(Preferences, PathIsUnderTheConfigurationDirectory) {
  EXPECT_EQ(*preferences_path(), file_.string());
  unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(*preferences_path(), std::string(home) + "/.config/com.zanthera.desktop/desktop-preferences.json");
  }
}

TEST_F(Preferences, LocaleAndLanguageStatus) {
  for (const char* zh : {"zh", "zh-TW", "ZH-Hant", "zh_CN.UTF-8", "Zh"}) EXPECT_EQ(normalize_locale(zh), "zh-CN") << zh;
  for (const char* en : {"en-US", "de", "", "z", "xzh"}) EXPECT_EQ(normalize_locale(en), "en") << en;
  struct Case {
    const char* preference;
    const char* system;
    LanguageStatus want;
  } cases[] = {
      {"en", "zh-TW", {"en", "en"}},
      {"zh-CN", "de", {"zh-CN", "zh-CN"}},
      {"system", "ZH-HK", {"system", "zh-CN"}},
      {"system", "de-DE", {"system", "en"}},
      {"EN", "de", {"system", "en"}},
      {"zh", "zh", {"system", "zh-CN"}},
      {"", "", {"system", "en"}},
  };
  for (const Case& c : cases) EXPECT_EQ(language_status(c.preference, c.system), c.want) << c.preference;
}

TEST_F(Preferences, NoFileWritesOnlyWhenTheLanguageChanges) {
  // The defaults already say system and en, so "de-DE" changes nothing and no file appears; the
  // callback still runs, because the getter switches the language on every call.
  EXPECT_EQ(get_language_preference("de-DE"), (LanguageStatus{"system", "en"}));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(NATIVE_LOCALE);
  EXPECT_EQ(applied_, 1);
  EXPECT_EQ(get_language_preference("zh-TW"), (LanguageStatus{"system", "zh-CN"}));
  ASSERT_TRUE(std::filesystem::exists(file_));
  EXPECT_EQ(load_preferences_from(file_).effective_locale, "zh-CN");
  EXPECT_TRUE(NATIVE_LOCALE);
  EXPECT_EQ(applied_, 2);
}

TEST_F(Preferences, AWrongTypeFallsBackToTheBackup) {
  // This is valid JSON with one value of the wrong type, which rejects the whole main file, so the
  // other fields come from the backup too.
  Write(file_, R"({"language": 7})");
  Write(file_.string() + ".bak", R"({"language": "zh-CN", "effective_locale": "zh-CN", "plain_terminal": true})");
  DesktopPreferences p = load_preferences_from(file_);
  EXPECT_EQ(p.language, "zh-CN");
  EXPECT_TRUE(p.plain_terminal);
  // Neither readable: the defaults, and nothing is repaired.
  Write(file_.string() + ".bak", "[1]");
  EXPECT_EQ(load_preferences_from(file_), DesktopPreferences{});
  EXPECT_EQ(ReadText(file_), R"({"language": 7})");
  // 4294967296 is one more than a 32-bit field can hold; the largest value that fits, 4294967295,
  // is accepted below, beside an unknown key that is ignored.
  for (const char* bad :
       {R"({"window_residency_notice_version": -1})", R"({"window_residency_notice_version": 4294967296})",
        R"({"window_residency_notice_version": 1.5})", R"({"show_in_dock": "yes"})", "null"}) {
    EXPECT_FALSE(decode_preferences(bad)) << bad;
  }
  EXPECT_EQ(decode_preferences(R"({"window_residency_notice_version": 4294967295, "other": [1]})")
                ->window_residency_notice_version,
            4294967295u);
}

TEST_F(Preferences, ASaveWritesAllFiveFieldsInOrder) {
  Write(file_, R"({"language":"en"})");
  ASSERT_TRUE(set_language_preference("en", "zh"));
  EXPECT_EQ(ReadText(file_),
            "{\n  \"window_residency_notice_version\": 0,\n  \"language\": \"en\",\n  \"effective_locale\": \"en\",\n"
            "  \"plain_terminal\": false,\n  \"show_in_dock\": true\n}");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // umask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Preferences, AnUnknownLanguageIsRepairedToSystem) {
  Write(file_, R"({"language":"fr","effective_locale":"en"})");
  // "fr" resolves to system; the effective locale stays en, so the changed preference is what
  // triggers the save.
  EXPECT_EQ(get_language_preference("en-GB"), (LanguageStatus{"system", "en"}));
  EXPECT_EQ(load_preferences_from(file_).language, "system");
}

TEST_F(Preferences, SetLanguageRefusesOthersAndSwitchesTheShell) {
  // "zh" is fine as a system locale but is not one of the accepted preferences, and it is refused
  // before the path is even looked up.
  auto refused = set_language_preference("zh", "zh");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported language preference");
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(applied_, 0);
  auto chinese = set_language_preference("system", "ZH-HK");
  ASSERT_TRUE(chinese) << chinese.error().Message();
  EXPECT_EQ(*chinese, (LanguageStatus{"system", "zh-CN"}));
  EXPECT_TRUE(NATIVE_LOCALE);
  EXPECT_EQ(applied_, 1);
  // Refusals speak the language in effect.
  auto zh_refused = set_language_preference("fr", "");
  ASSERT_FALSE(zh_refused);
  EXPECT_EQ(zh_refused.error().Message(), "不支持的语言偏好");
}

TEST_F(Preferences, ASaveFailureKeepsTheLanguage) {
  // With a regular file in its place the directory cannot be created, so the save fails before
  // anything is written and the setter returns ahead of the language switch.
  std::ofstream(root_ / "com.zanthera.desktop") << "x";  // a file where the directory belongs
  auto failed = set_language_preference("zh-CN", "en");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(NATIVE_LOCALE);
  EXPECT_EQ(applied_, 0);
  EXPECT_EQ(set_show_in_dock_text(), "The Dock preference only exists on macOS.");
  NATIVE_LOCALE = true;
  EXPECT_EQ(set_show_in_dock_text(), "Dock 偏好仅存在于 macOS。");
}

TEST_F(Preferences, ConcurrentWritersKeepEachOthersFields) {
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<bool> bad_read{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kRounds; ++i) {
        auto saved = update_preferences(file_, [&](DesktopPreferences& p) {
          // Eight threads over four cases give each of the four fields two writers.
          switch (t % 4) {
            case 0:
              p.window_residency_notice_version = static_cast<std::uint32_t>(i);
              break;
            case 1:
              p.language = "lang-" + std::to_string(i);
              break;
            case 2:
              p.effective_locale = "loc-" + std::to_string(i);
              break;
            default:
              p.plain_terminal = (i % 2) == 1;
          }
          return true;
        });
        if (!saved) bad_read = true;
        // This read takes no lock: because a save replaces the file as a whole, it must find
        // either the old text or the new, and both decode.
        if (!decode_preferences(ReadText(file_))) bad_read = true;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(bad_read);
  auto p = decode_preferences(ReadText(file_));
  ASSERT_TRUE(p);
  // Each thread's last write is round 200, so whichever writer of a field comes last leaves 200. A
  // smaller number would mean that a save from another thread had put back an old value. For
  // plain_terminal, 200 % 2 is 0, hence false.
  EXPECT_EQ(p->window_residency_notice_version, static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(p->language, "lang-" + std::to_string(kRounds));
  EXPECT_EQ(p->effective_locale, "loc-" + std::to_string(kRounds));
  EXPECT_FALSE(p->plain_terminal);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(file_.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace zanthera::desktop
