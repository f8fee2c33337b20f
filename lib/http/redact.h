// URLs as they may be shown: a password in the user information becomes "***".
#pragma once

#include <string>
#include <string_view>

namespace http {

// `url` with the password of its user information replaced by "***" ("u:***@host").
std::string RedactPassword(std::string_view url);

}  // namespace http
