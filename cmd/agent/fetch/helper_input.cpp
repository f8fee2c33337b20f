/*
 * Joins a URL and an optional bundle into one string and splits them again.
 */
#include "agent/fetch/helper_input.h"

namespace agent {

std::string HelperInputText(const HelperInput& input) {
  if (!input.ca_bundle) return input.url;
  std::string text = input.url;
  text += '\0';
  text += *input.ca_bundle;
  return text;
}

HelperInput ParseHelperInput(std::string_view text) {
  const size_t end = text.find('\0');
  if (end == std::string_view::npos) return HelperInput{std::string(text), std::nullopt};
  // Later NULs stay in the bundle, and a lone trailing one gives an empty bundle, not none.
  return HelperInput{std::string(text.substr(0, end)), std::string(text.substr(end + 1))};
}

}  // namespace agent
