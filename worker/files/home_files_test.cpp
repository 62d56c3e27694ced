// The embedded dictionary of Worker Home: complete, with the placeholders of
// every key kept, and with the Chinese texts that the page uses to know the
// server's own Chinese replies equal to those replies.

#include "worker/files/home_files.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/json.h"
#include "worker/files/home.h"
#include "worker/files/preview.h"

namespace zanthera::workerfiles {
namespace {

std::set<std::string> Placeholders(const std::string& text) {
  static const std::regex kPlaceholder("\\{[a-z]+\\}");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST(HomeDictionary, EveryKeyTranslatedWithItsPlaceholders) {
  auto text = HomeFile("zh-CN.json");
  ASSERT_TRUE(text);
  auto dict = core::ParseJSON(*text);
  ASSERT_TRUE(dict) << dict.error().Message();
  ASSERT_TRUE(dict->is_object());
  EXPECT_EQ(dict->size(), 195u);
  for (const auto& [key, value] : dict->items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(value.is_string());
    const std::string zh = value.get<std::string>();
    EXPECT_FALSE(zh.empty());
    EXPECT_NE(zh, key) << "left in English";
    EXPECT_EQ(Placeholders(zh), Placeholders(key));
  }
  // The copied link and code keep their line break.
  EXPECT_NE((*dict)["{url}\nAccess code: {pin}"].get<std::string>().find('\n'), std::string::npos);
}

TEST(HomeDictionary, ChineseRepliesOfTheServerAreItsTexts) {
  auto dict = core::ParseJSON(*HomeFile("zh-CN.json"));
  ASSERT_TRUE(dict);
  const std::pair<const char*, std::string> same[] = {
      {"Run za home login in your Worker terminal to get a new login link.", std::string(kHomeLoginAgain)},
      {"Image exceeds 10 MiB. Download it to view.", kPreviewImageTooLarge},
      {"Image format or dimensions are unsupported. Download it to view.", kPreviewImageUnsupported},
      {"Preview is not supported for this file. Download it to view.", kPreviewUnsupported},
      {"Only UTF-8 text can be previewed. Download it to view.", kPreviewNotUTF8},
  };
  for (const auto& [key, server] : same) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(dict->contains(key));
    EXPECT_EQ((*dict)[key].get<std::string>(), server);
  }
}

}  // namespace
}  // namespace zanthera::workerfiles
