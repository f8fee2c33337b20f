// Text forms shared by every message tessald builds (quoted texts, lists, system error texts), and
// the small text helpers every module uses: trimming, lower-casing, walking UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// ASCII white space, as C's isspace has it: blank, tab, newline, vertical tab, form feed, return.
inline constexpr std::string_view kSpaces = " \t\n\v\f\r";

// `text` without the characters of `cut` at either end.
std::string_view Trim(std::string_view text, std::string_view cut = kSpaces);

// `text` with A-Z lowered; every other byte stays as it is.
std::string ToLower(std::string_view text);

// Length of the valid UTF-8 sequence of two to four bytes starting at text[i] (not overlong, no
// surrogate, at most U+10FFFF), or 0 when the byte there starts none (an ASCII byte included).
size_t Utf8SequenceLength(std::string_view text, size_t i);

// The text in double quotes with backslash escapes (the "%q" form of our messages):
// printable ASCII and visible UTF-8 stay, \a \b \f \n \r \t \v \\ \" are named, invisible characters
// (C1 controls, non-ASCII spaces, format characters) are \uNNNN, other bytes are \xNN.
std::string QuoteText(std::string_view text);

// `text` for one line of a terminal: control characters, invisible characters and bytes that are
// not UTF-8 escaped as QuoteText escapes them, with no quotes around it; every other character,
// '\\' and '"' included, stays as it is, so a text that quotes others reads as it was written.
std::string PrintableText(std::string_view text);

// Whether every byte of `text` belongs to a valid UTF-8 sequence (ASCII included).
bool IsValidUtf8(std::string_view text);

// `text` with every byte that belongs to no valid UTF-8 sequence replaced by U+FFFD, as a
// protobuf string field must hold.
std::string ValidUtf8(std::string_view text);

// The items between "[" and "]", separated by single blanks, unquoted (the "%v" form of a list).
std::string FormatList(const std::vector<std::string>& items);

// The system's text for an errno value, in lower case ("no such file or directory").
std::string ErrnoText(int error_number);

// "<operation> <path>: <errno text>", as file-system errors are reported.
std::string PathErrorText(std::string_view operation, std::string_view path, int error_number);

}  // namespace base
