#include "base/base64.h"

#include <gtest/gtest.h>

TEST(DecodeBase64, TakesCanonicalTextOnly) {
  struct Case { std::string text; std::optional<std::string> bytes; };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      // Not a multiple of four, or padding left out.
      {"Zg", std::nullopt},
      {"Zm9vY", std::nullopt},
      // Padding anywhere but the end, or too much of it.
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"Z=g=", std::nullopt},
      // Bits past the last byte: "Zh==" would also read as "f".
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      // Anything outside the alphabet, blanks and line breaks included; the URL-safe alphabet too.
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm-_", std::nullopt},
      {std::string("Zm9\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(base::DecodeBase64(c.text), c.bytes);
  }
}
