// A stand-in for the host's read of a script string into a buffer, for the
// tests and the fuzz target of the signature text: the binding reads through
// readInto with the host's read, and these feed the same rooms the same way
// without a host.
#ifndef TESSAVO_TESTS_HOST_READ_H
#define TESSAVO_TESTS_HOST_READ_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "signature.h"

namespace hostread {

// Writes as the host writes a string's UTF-8 form into `size` bytes: whole
// characters only, at most size - 1 bytes of them, then a terminator. A
// character here is a byte and the continuation bytes (10xxxxxx) after it, at
// most four bytes in all, so any bytes can be fed.
struct Read {
  const std::uint8_t* text;
  std::size_t length;

  bool operator()(std::uint8_t* at, std::size_t size, std::size_t& copied) const {
    std::size_t n = 0;
    while (n < length) {
      std::size_t next = n + 1;
      while (next < length && next - n < tessavo::kMaxSequence && (text[next] & 0xC0) == 0x80) ++next;
      if (next > size - 1) break;
      n = next;
    }
    std::memcpy(at, text, n);
    at[n] = 0;
    copied = n;
    return true;
  }
};

// Puts a text into a room as the binding puts a script string: read into the
// room where it fits, else put whole. Returns how the read into the room
// ended.
template <class Room>
tessavo::ReadEnd put(Room& out, const std::uint8_t* text, std::size_t length) {
  const tessavo::ReadEnd end = tessavo::readInto(out, Read{text, length});
  if (end == tessavo::ReadEnd::kCut) out.put(text, length);
  return end;
}

}  // namespace hostread

#endif  // TESSAVO_TESTS_HOST_READ_H
