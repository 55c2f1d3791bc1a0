#include "data/securities/pinyin.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx::data {
namespace {

// Words of security names whose characters the transliterator reads wrongly
// on their own (its reading is the commonest one of each character). The
// longest word starting at a character wins.
struct Phrase {
  std::u16string_view word;
  std::array<std::string_view, 4> syllables;
};
constexpr Phrase kPhrases[] = {
    {u"银行", {"yin", "hang"}},       {u"行业", {"hang", "ye"}},        {u"长江", {"chang", "jiang"}},
    {u"长城", {"chang", "cheng"}},    {u"长安", {"chang", "an"}},       {u"长春", {"chang", "chun"}},
    {u"长沙", {"chang", "sha"}},      {u"长电", {"chang", "dian"}},     {u"长航", {"chang", "hang"}},
    {u"长虹", {"chang", "hong"}},     {u"长源", {"chang", "yuan"}},     {u"长园", {"chang", "yuan"}},
    {u"长白", {"chang", "bai"}},      {u"长缆", {"chang", "lan"}},      {u"长久", {"chang", "jiu"}},
    {u"长青", {"chang", "qing"}},     {u"长信", {"chang", "xin"}},      {u"长盛", {"chang", "sheng"}},
    {u"长期", {"chang", "qi"}},       {u"重庆", {"chong", "qing"}},     {u"厦门", {"xia", "men"}},
    {u"蚌埠", {"beng", "bu"}},        {u"西藏", {"xi", "zang"}},        {u"成都", {"cheng", "du"}},
    {u"首都", {"shou", "du"}},        {u"音乐", {"yin", "yue"}},        {u"乐山", {"le", "shan"}},
    {u"快乐", {"kuai", "le"}},        {u"空调", {"kong", "tiao"}},      {u"朝阳", {"chao", "yang"}},
    {u"重工", {"zhong", "gong"}},     {u"重型", {"zhong", "xing"}},     {u"重汽", {"zhong", "qi"}},
    {u"重机", {"zhong", "ji"}},       {u"重卡", {"zhong", "ka"}},       {u"传奇", {"chuan", "qi"}},
    {u"华夏", {"hua", "xia"}},        {u"地产", {"di", "chan"}},        {u"地铁", {"di", "tie"}},
    {u"大地", {"da", "di"}},          {u"天地", {"tian", "di"}},        {u"地质", {"di", "zhi"}},
    {u"地理", {"di", "li"}},          {u"地热", {"di", "re"}},          {u"藏药", {"zang", "yao"}},
    {u"还原", {"huan", "yuan"}},      {u"单晶", {"dan", "jing"}},       {u"曾经", {"ceng", "jing"}},
};

// One transliterator per thread: ICU transliterators are not thread-safe.
icu::Transliterator& han_latin() {
  thread_local std::unique_ptr<icu::Transliterator> t = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> tr(
        icu::Transliterator::createInstance("Han-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !tr) throw std::runtime_error("pinyin transliterator unavailable");
    return tr;
  }();
  return *t;
}

bool is_han(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

std::string lower_ascii(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A piece of a name: a Chinese character's syllable (han) or another
// character as it is.
struct Piece {
  std::string text;
  bool han = false;
};

std::vector<Piece> pieces(std::string_view name) {
  std::vector<Piece> out;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    const int32_t len = U16_LENGTH(c);
    if (!is_han(c)) {
      std::string s;
      icu::UnicodeString(text, i, len).toUTF8String(s);
      out.push_back({lower_ascii(std::move(s)), false});
      i += len;
      continue;
    }
    const Phrase* best = nullptr;
    for (const auto& p : kPhrases) {
      const auto n = static_cast<int32_t>(p.word.size());
      if (i + n > text.length() || (best && best->word.size() >= p.word.size())) continue;
      if (text.compare(i, n, p.word.data(), 0, n) == 0) best = &p;
    }
    if (best) {
      for (auto s : best->syllables) {
        if (!s.empty()) out.push_back({std::string(s), true});
      }
      i += static_cast<int32_t>(best->word.size());
      continue;
    }
    // One character at a time: the transliterator glues syllables of a run.
    icu::UnicodeString one(text, i, len);
    han_latin().transliterate(one);
    std::string s;
    one.toUTF8String(s);
    std::string syl;
    for (char ch : s) {
      if (std::isalpha(static_cast<unsigned char>(ch))) syl += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    out.push_back({syl.empty() ? s : syl, !syl.empty()});
    i += len;
  }
  return out;
}

}  // namespace

std::string pinyin_abbr(std::string_view name) {
  std::string out;
  for (const auto& p : pieces(name)) out += p.han ? p.text.substr(0, 1) : p.text;
  return out;
}

std::string pinyin_full(std::string_view name) {
  std::string out;
  for (const auto& p : pieces(name)) out += p.text;
  return out;
}

}  // namespace qx::data
