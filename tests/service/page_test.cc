// The page keeps its texts in a dictionary of its own, so that it works as one
// file; its texts of status words and event codes must be those of the
// program's vocabulary table, in every language.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/vocabulary.h"
#include "service/page.h"

namespace brantel {
namespace {

nlohmann::json pageDictionary() {
  std::string_view page = uiHtml();
  const std::string_view open = "<script type=\"application/json\" id=\"dictionary\">";
  size_t begin = page.find(open);
  if (begin == std::string_view::npos) return nullptr;
  begin += open.size();
  size_t end = page.find("</script>", begin);
  return nlohmann::json::parse(page.substr(begin, end - begin), nullptr, false);
}

void expectText(const nlohmann::json& d, const char* key, const Texts& want) {
  for (const char* lang : {"tr", "en", "de"}) {
    SCOPED_TRACE(lang);
    ASSERT_TRUE(d.contains(lang));
    ASSERT_TRUE(d[lang].contains(key)) << key << " missing";
    EXPECT_EQ(d[lang][key].get<std::string>(), want.in(lang)) << key;
  }
}

TEST(PageDictionary, CarriesTheVocabularyTexts) {
  nlohmann::json d = pageDictionary();
  ASSERT_TRUE(d.is_object()) << "no dictionary in the page";
  for (const CodeInfo& c : codeTable()) expectText(d, c.pageKey, c.page);
  for (const StatusInfo& s : statusTable()) {
    if (std::string_view(s.pageKey) != "") expectText(d, s.pageKey, s.page);
  }
}

}  // namespace
}  // namespace brantel
