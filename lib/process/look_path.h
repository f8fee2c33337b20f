// Finds the program a command name stands for, the way a shell's PATH search does.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace process {

// `name` unchanged when it holds a "/"; otherwise the first "<dir>/<name>" over the ":"-separated
// directories of `search_path` (an empty entry is the current directory) that exists, is no
// directory and has an execute bit. Fails with `exec: "<name>": executable file not found in $PATH`.
std::expected<std::string, base::Error> LookPath(const std::string& name, std::string_view search_path);

// LookPath over the PATH this process inherited (none when PATH is unset).
std::expected<std::string, base::Error> LookPath(const std::string& name);

}  // namespace process
