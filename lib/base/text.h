// Text forms shared by every message tessald builds: quoted texts, lists and system error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text in double quotes with backslash escapes (the "%q" form of our messages):
// printable ASCII and visible UTF-8 stay, \a \b \f \n \r \t \v \\ \" are named, invisible characters
// (C1 controls, non-ASCII spaces, format characters) are \uNNNN, other bytes are \xNN.
std::string QuoteText(std::string_view text);

// The items between "[" and "]", separated by single blanks, unquoted (the "%v" form of a list).
std::string FormatList(const std::vector<std::string>& items);

// The system's text for an errno value, in lower case ("no such file or directory").
std::string ErrnoText(int error_number);

// "<operation> <path>: <errno text>", as file-system errors are reported.
std::string PathErrorText(std::string_view operation, std::string_view path, int error_number);

}  // namespace base
