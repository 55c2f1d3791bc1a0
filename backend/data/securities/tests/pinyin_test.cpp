// Pinyin keys against a golden file of security names, most of them holding
// a character with several readings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "data/securities/pinyin.h"

namespace qx::data {
namespace {

TEST(Pinyin, GoldenNames) {
  std::ifstream in(QX_SECURITIES_TEST_DIR "/pinyin_golden.tsv");
  ASSERT_TRUE(in) << "golden file missing";
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cells(line);
    std::string name, abbr, full;
    std::getline(cells, name, '\t');
    std::getline(cells, abbr, '\t');
    std::getline(cells, full, '\t');
    EXPECT_EQ(pinyin_abbr(name), abbr) << name;
    EXPECT_EQ(pinyin_full(name), full) << name;
    ++n;
  }
  EXPECT_GE(n, 10);
}

TEST(Pinyin, OtherCharactersPassThroughLowerCased) {
  EXPECT_EQ(pinyin_abbr(""), "");
  EXPECT_EQ(pinyin_abbr("ABC-1"), "abc-1");
  EXPECT_EQ(pinyin_full("Ａ股"), "Ａgu");  // a full-width letter is not Chinese and is kept as is
}

}  // namespace
}  // namespace qx::data
