/*
 * Reads version= and compatible= from the trusted comment of an image signature.
 * ParseImageMetadata splits the comment at blanks and tabs, offers each word to Take once per key,
 * and checks the version it ends up with; other words are skipped. The first bad word ends the
 * parse with an error.
 */
#include "agent/server/image_metadata.h"

#include <vector>

#include "base/text.h"
#include "version/debian_version.h"

namespace agent {
namespace {

constexpr std::string_view kVersion = "version=";
constexpr std::string_view kCompatible = "compatible=";

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    text.remove_prefix(start);
    // The last word may have no blank after it; npos is then cut to the length left.
    const size_t end = std::min(text.find_first_of(" \t"), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// Takes the value of `word` into `value` when the word is `key`'s.
std::expected<void, base::Error> Take(std::string_view word, std::string_view key, std::optional<std::string>& value) {
  if (!word.starts_with(key)) return {};
  const std::string name(key.substr(0, key.size() - 1));
  // A repeat is refused before its value is looked at, so even two equal values fail.
  if (value) return base::Fail("image signature: the trusted comment names " + name + "= twice");
  word.remove_prefix(key.size());
  if (word.empty()) return base::Fail("image signature: the trusted comment's " + name + "= is empty");
  // Copied, so that the metadata does not depend on the comment's text staying alive.
  value = std::string(word);
  return {};
}

}  // namespace

std::expected<ImageMetadata, base::Error> ParseImageMetadata(std::string_view comment) {
  ImageMetadata metadata;
  for (const std::string_view word : Words(comment)) {
    if (auto taken = Take(word, kVersion, metadata.version); !taken) return std::unexpected(taken.error());
    if (auto taken = Take(word, kCompatible, metadata.compatible); !taken) return std::unexpected(taken.error());
  }
  if (metadata.version) {
    if (auto valid = version::CheckDebianVersion(*metadata.version); !valid) {
      return base::Fail("image signature: the trusted comment's " + valid.error().text);
    }
  }
  return metadata;
}

}  // namespace agent
