/*
 * Makes keys and signatures by running the minisign program and reading back the files it writes.
 * It also forges variants of them: WithKeyIdOf decodes the base64 line of two such files, copies
 * the key id from one to the other and encodes the result again.
 */
#include "support/minisign_tool.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "process/run.h"
#include "support/files.h"

namespace {

constexpr const char* kMinisign = "/usr/bin/minisign";

void RunMinisign(const std::vector<std::string>& args) {
  const process::Outcome outcome = process::Run(kMinisign, args);
  if (outcome.failure) {
    std::fprintf(stderr, "minisign failed: %s\n%s\n", outcome.failure->text.c_str(), outcome.output.c_str());
    std::abort();
  }
}

}  // namespace

MinisignKey MakeMinisignKey(const std::string& dir, const std::string& name) {
  MinisignKey key{dir + "/" + name + ".pub", dir + "/" + name + ".key", ""};
  // -W makes a key without a password, so neither this run nor a later signing stops to ask for
  // one.
  RunMinisign({"-G", "-W", "-p", key.public_key, "-s", key.secret_key});
  constexpr std::string_view kComment = "untrusted comment: minisign public key ";
  const std::string text = ReadFile(key.public_key);
  const size_t end = text.find('\n');
  if (!text.starts_with(kComment) || end == std::string::npos) {
    std::fprintf(stderr, "unexpected minisign public key file:\n%s\n", text.c_str());
    std::abort();
  }
  key.id = text.substr(kComment.size(), end - kComment.size());
  return key;
}

std::string MinisignSign(const MinisignKey& key, const std::string& file, const std::string& trusted_comment,
                         bool legacy) {
  std::vector<std::string> args = {"-S", "-s", key.secret_key, "-t", trusted_comment, "-m", file};
  // -l goes in right after -S, ahead of the options that take values.
  if (legacy) args.insert(args.begin() + 1, "-l");
  RunMinisign(args);
  return ReadFile(file + ".minisig");
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    unsigned int chunk = 0;
    // Missing bytes of a short last group count as 0, and n bytes yield n + 1 characters before
    // the padding: "M" becomes 0x4d0000 and then "TQ==".
    for (size_t j = 0; j < 3; ++j) chunk = (chunk << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(chunk >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

namespace {

// The start and length of the second line of `text`.
std::pair<size_t, size_t> SecondLine(const std::string& text) {
  // If no newline ends the second line, the length runs past the end of the text, and substr and
  // replace cut it there.
  const size_t start = text.find('\n') + 1;
  return {start, text.find('\n', start) - start};
}

}  // namespace

std::string WithKeyIdOf(const std::string& text, const std::string& other) {
  const auto [start, length] = SecondLine(text);
  const auto [other_start, other_length] = SecondLine(other);
  auto bytes = base::DecodeBase64(std::string_view(text).substr(start, length));
  auto other_bytes = base::DecodeBase64(std::string_view(other).substr(other_start, other_length));
  // Ten bytes are the least that hold the algorithm and the key id.
  if (!bytes || !other_bytes || bytes->size() < 10 || other_bytes->size() < 10) {
    std::fprintf(stderr, "not minisign files:\n%s\n%s\n", text.c_str(), other.c_str());
    std::abort();
  }
  // After the two algorithm bytes, the 8 bytes of the key id.
  bytes->replace(2, 8, other_bytes->substr(2, 8));
  std::string out = text;
  // The byte count is unchanged, so the new line is as long as a padded old one. The other lines
  // stay as they were, including the key id named in a public key's comment.
  out.replace(start, length, EncodeBase64(*bytes));
  return out;
}
