#include "core/http/gzip.h"

#include <gtest/gtest.h>

namespace qx::http {
namespace {

TEST(Gzip, AcceptEncodingIsReadWithItsQualities) {
  struct Case {
    const char* header;
    bool accepted;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named refusal wins over the wildcard
      {"identity, *;q=0.1", true},
      {"gzipped", false},
      {"gzip;q=bogus", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.accepted) << c.header;
}

TEST(Gzip, CompressedBodiesRoundTripAndInflationIsCapped) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "{\"symbol\":\"600000\",\"close\":" + std::to_string(i) + "},";
  std::string packed = gzip_compress(text);
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_EQ(gzip_decompress(packed, text.size()), text);
  EXPECT_EQ(gzip_decompress(packed, text.size() - 1), std::nullopt);
  EXPECT_EQ(gzip_decompress(packed.substr(0, packed.size() / 2), 1 << 20), std::nullopt);
  EXPECT_EQ(gzip_decompress("not gzip at all", 1 << 20), std::nullopt);
  EXPECT_EQ(gzip_decompress(gzip_compress(""), 0), std::string());
}

}  // namespace
}  // namespace qx::http
