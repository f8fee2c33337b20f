/*
 * Converts the text of a GRUB environment block to an ordered list of name and value pairs, and
 * back. ParseEnvBlock stores the input's byte count in the block and FormatEnvBlock pads its
 * output to that count, so a block that is parsed, edited and formatted again keeps its length.
 */
#include "bootenv/env_block.h"

#include <algorithm>

namespace bootenv {

std::string EnvBlock::Get(std::string_view name) const {
  for (const auto& [key, value] : variables_) {
    if (key == name) return value;
  }
  return {};
}

void EnvBlock::Set(std::string_view name, std::string_view value) {
  // A variable already present keeps its position and a new one goes last, so an edit leaves the
  // order of the others unchanged.
  const auto it = std::find_if(variables_.begin(), variables_.end(), [&](const auto& v) { return v.first == name; });
  if (it != variables_.end()) {
    it->second = value;
  } else {
    variables_.emplace_back(name, value);
  }
}

void EnvBlock::Unset(std::string_view name) {
  std::erase_if(variables_, [&](const auto& v) { return v.first == name; });
}

std::expected<EnvBlock, base::Error> ParseEnvBlock(std::string_view bytes) {
  if (!bytes.starts_with(kHeader)) return base::Fail("no GRUB environment block header");
  EnvBlock block(bytes.size());
  size_t i = kHeader.size();
  while (i < bytes.size()) {
    // One line, with backslash escapes resolved.
    std::string line;
    bool escaped = false;
    // An escaped newline joins the value; only a bare one ends the line.
    for (; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (escaped) {
        line += c;
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '\n') {
        break;
      } else {
        line += c;
      }
    }
    ++i;
    // The '#' padding has no newline, so it arrives here as one long line and is dropped.
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    block.Set(line.substr(0, equals), line.substr(equals + 1));
  }
  return block;
}

void AppendVariable(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += '=';
  for (const char c : value) {
    if (c == '\\' || c == '\n') out += '\\';
    out += c;
  }
  out += '\n';
}

std::expected<std::string, base::Error> FormatEnvBlock(const EnvBlock& block) {
  std::string out(kHeader);
  out += kWarning;
  for (const auto& [name, value] : block.variables()) AppendVariable(out, name, value);
  // Must come before the resize, which would cut off text that is too long.
  if (out.size() > block.size()) {
    return base::Fail("the variables need " + std::to_string(out.size()) + " bytes; the environment block has " +
                      std::to_string(block.size()));
  }
  out.resize(block.size(), '#');
  return out;
}

}  // namespace bootenv
