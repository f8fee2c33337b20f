/*
 * Fills blocks from a linear congruential generator seeded by the letter, so equal letters repeat
 * exactly.
 */
#include "support/block_images.h"

std::string ShortBlock(char letter, std::uint64_t length, std::uint64_t block_size) {
  std::string block(block_size, '\0');
  std::uint32_t state = static_cast<unsigned char>(letter) * 2654435761u;
  for (char& byte : block) {
    state = state * 1103515245u + 12345u;
    // Takes the top byte, since the low bits of such a generator repeat quickly.
    byte = static_cast<char>(state >> 24);
  }
  return block.substr(0, length);
}

std::string BlockImage(const std::string& letters, std::uint64_t block_size) {
  std::string image;
  for (char letter : letters) image += ShortBlock(letter, block_size, block_size);
  return image;
}
