// Images and slots spelled as letters, one block per letter, for the tests of rebuilding an image
// from the blocks a machine's slots hold.
#pragma once

#include <cstdint>
#include <string>

// One block of `block_size` bytes per letter of `letters`: the same letter gives the same block,
// different letters give different blocks (every byte of a block depends on the letter and on its
// position, so no two blocks share a prefix either).
std::string BlockImage(const std::string& letters, std::uint64_t block_size);

// The first `length` bytes of the block `letter` spells.
std::string ShortBlock(char letter, std::uint64_t length, std::uint64_t block_size);
