// The values room: the one fixed-size record in the module's data that holds
// its built-in values as they are sealed: the seed, the four sealed
// constants, the public key and the two sign-key offsets.
//
// The module reads the room once, as it is loaded, through a pointer the
// compiler cannot see through, so none of its bytes are folded into the code,
// and a tool can put other sealed values into a copy of a built module file
// by rewriting the room's bytes alone (lib/settings/builtin-room.js does so, with no
// compiler). The build's seal tool fills it from the settings file.
//
// Layout (every number little-endian, whatever the target; lib/settings/builtin-room.js
// writes it again, and tests/node/room-build.test.js holds the two equal):
//
//   offset  size  field
//        0    16  magic: 89 "TESSAVO-ROOM" 0D 0A 1A, which a tool looks for
//                 in the file and must find exactly once
//       16     2  layout version (1)
//       18     2  size of the whole room in bytes (kSize)
//       20     4  checksum: FNV-1a (32 bits) of all kSize bytes, these four
//                 taken as zero
//       24     1  seed length (32)
//       25     1  sealed play constant length (108)
//       26     1  sealed score constant length (108)
//       27     1  sealed chat-room constant length (108)
//       28     1  sealed xd constant length (64)
//       29     1  first sign-key offset
//       30     1  second sign-key offset
//       31     1  zero
//       32     2  public key length (271, 450, 624 or 799)
//       34     2  zero
//       36    32  seed
//       68   108  sealed play constant
//      176   108  sealed score constant
//      284   108  sealed chat-room constant
//      392    64  sealed xd constant
//      456   800  public key, PEM; zero bytes after it
//
// The fields are sized for the longest values the settings take: a constant
// of 64 to 79 bytes always seals to 108 base64 characters, the xd constant of
// 32 bytes to 64, and the PEM text of a 4096-bit key has 799 characters.
//
// The module holds its room to the magic too, so that a room it runs on is
// one a tool finds by its magic, but never by comparing the magic's bytes,
// which would then sit in the code a second time: it compares each byte,
// added to a key byte read at run time, with the sum (kKeyedMagic), so that
// neither the key nor the sums are the magic and no compiler can fold the two
// into it. The checksum covers the magic as well.
//
// Where the room lives: in a section of its own, which holds the room and
// nothing else, so that a tool finds it through the file's section table and
// never by a scan for its magic (lib/settings/builtin-room.js refuses a file whose
// section is missing, has another size or does not hold a room, and a file
// with the magic anywhere else, a second room that would be read in place of
// the one the code reads):
//
//   ELF                 the section .tessavo_room, inside a loaded segment
//   PE                  the section .tsvroom (a PE section name has at most
//                       8 bytes)
//   Mach-O              the section __tessavo_room of the segment __TEXT
//   WebAssembly         the data segment that starts at the address the
//                       module exports as the global "tessavo_room" (the
//                       linker is told to export it), of the room's size
#ifndef TESSAVO_BUILTIN_ROOM_H
#define TESSAVO_BUILTIN_ROOM_H

#include <cstddef>
#include <cstdint>

namespace tessavo {
namespace room {

// The section names above, which tests/node/room-build.test.js holds equal to
// the script's.
#define TESSAVO_ROOM_ELF_SECTION ".tessavo_room"
#define TESSAVO_ROOM_PE_SECTION ".tsvroom"
#define TESSAVO_ROOM_MACHO_SEGMENT "__TEXT"
#define TESSAVO_ROOM_MACHO_SECTION "__tessavo_room"
#define TESSAVO_ROOM_WASM_EXPORT "tessavo_room"

// What puts the room's one definition in its section and keeps it there
// (the code reads it, and `used` keeps it against the linker's collection
// of unused data too). Its symbol is never visible outside the module. MSVC
// takes the section from the definition's surroundings, TESSAVO_ROOM_BEGIN
// and TESSAVO_ROOM_END, which switch its constant data there and back.
#if defined(_MSC_VER) && !defined(__clang__)
#define TESSAVO_ROOM_BEGIN __pragma(const_seg(push, ".tsvroom"))
#define TESSAVO_ROOM_END __pragma(const_seg(pop))
#define TESSAVO_ROOM_PLACE
#elif defined(_WIN32)
#define TESSAVO_ROOM_PLACE __attribute__((section(TESSAVO_ROOM_PE_SECTION), used))
#elif defined(__APPLE__)
#define TESSAVO_ROOM_PLACE \
  __attribute__((section(TESSAVO_ROOM_MACHO_SEGMENT "," TESSAVO_ROOM_MACHO_SECTION), used, visibility("hidden")))
#else
#define TESSAVO_ROOM_PLACE __attribute__((section(TESSAVO_ROOM_ELF_SECTION), used, visibility("hidden")))
#endif
#ifndef TESSAVO_ROOM_BEGIN
#define TESSAVO_ROOM_BEGIN
#define TESSAVO_ROOM_END
#endif

constexpr std::size_t kSize = 1256;
constexpr std::uint16_t kVersion = 1;

constexpr std::size_t kMagicAt = 0, kMagicSize = 16;
constexpr std::size_t kVersionAt = 16;
constexpr std::size_t kSizeAt = 18;
constexpr std::size_t kChecksumAt = 20;
constexpr std::size_t kSeedLengthAt = 24;
constexpr std::size_t kPlayLengthAt = 25;
constexpr std::size_t kScoreLengthAt = 26;
constexpr std::size_t kChatroomLengthAt = 27;
constexpr std::size_t kXdLengthAt = 28;
constexpr std::size_t kOffsetsAt = 29;
constexpr std::size_t kPemLengthAt = 32;

constexpr std::size_t kSeedAt = 36, kSeedSize = 32;
constexpr std::size_t kPlayAt = 68, kScoreAt = 176, kChatroomAt = 284, kSealedSize = 108;
constexpr std::size_t kXdAt = 392, kSealedXdSize = 64;
constexpr std::size_t kPemAt = 456, kPemSize = 800;

static_assert(kPlayAt == kSeedAt + kSeedSize && kScoreAt == kPlayAt + kSealedSize &&
                  kChatroomAt == kScoreAt + kSealedSize && kXdAt == kChatroomAt + kSealedSize &&
                  kPemAt == kXdAt + kSealedXdSize && kPemAt + kPemSize == kSize,
              "the fields follow one another and fill the room");

// The lengths a public key's PEM text may have: RSA keys of 1024, 2048, 3072
// and 4096 bits, laid out as openssl writes them.
constexpr std::size_t kPemLengths[] = {271, 450, 624, 799};
constexpr std::size_t kMaxSignKeyOffset = 15;

// The magic with each byte added to the key byte at its place (mod 256),
// and the key; checkedMagic() tells whether the room's first 16 bytes are the
// magic. The key is any; these bytes have no meaning.
constexpr std::uint8_t kMagicKey[kMagicSize] = {0x5c, 0xa3, 0x17, 0xe8, 0x41, 0x9d, 0x2b, 0x76,
                                                0xc0, 0x0f, 0x64, 0xb9, 0x38, 0xd2, 0x85, 0x1e};
constexpr std::uint8_t kKeyedMagic[kMagicSize] = {
    0xe5, 0xf7, 0x5c, 0x3b, 0x94, 0xde, 0x81, 0xc5, 0xed, 0x61, 0xb3, 0x08, 0x85, 0xdf, 0x8f, 0x38};

constexpr bool keyedMagicHolds() {
  constexpr std::uint8_t magic[kMagicSize] = {0x89, 'T', 'E', 'S', 'S', 'A', 'V', 'O',
                                              '-', 'R', 'O', 'O', 'M', 0x0d, 0x0a, 0x1a};
  for (std::size_t i = 0; i < kMagicSize; ++i) {
    if (static_cast<std::uint8_t>(magic[i] + kMagicKey[i]) != kKeyedMagic[i]) return false;
  }
  return true;
}
static_assert(keyedMagicHolds(), "the sums are the magic's bytes added to the key's");

constexpr bool magicHolds(const std::uint8_t* room, const std::uint8_t* key) {
  for (std::size_t i = 0; i < kMagicSize; ++i) {
    if (static_cast<std::uint8_t>(room[kMagicAt + i] + key[i]) != kKeyedMagic[i]) return false;
  }
  return true;
}

constexpr std::size_t u16At(const std::uint8_t* room, std::size_t at) {
  return static_cast<std::size_t>(room[at]) | static_cast<std::size_t>(room[at + 1]) << 8;
}

constexpr std::uint32_t u32At(const std::uint8_t* room, std::size_t at) {
  return static_cast<std::uint32_t>(room[at]) | static_cast<std::uint32_t>(room[at + 1]) << 8 |
         static_cast<std::uint32_t>(room[at + 2]) << 16 | static_cast<std::uint32_t>(room[at + 3]) << 24;
}

// FNV-1a, 32 bits, of the room's bytes with the checksum field taken as zero.
constexpr std::uint32_t checksum(const std::uint8_t* room) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < kSize; ++i) {
    const std::uint8_t b = i >= kChecksumAt && i < kChecksumAt + 4 ? 0 : room[i];
    h = static_cast<std::uint32_t>((h ^ b) * 16777619u);
  }
  return h;
}

// What is wrong with the room at `room` (kSize bytes), or nullptr when its
// magic, layout, lengths, offsets and checksum hold. The reason names the
// field, never a value. The same checks hold the generated room at compile
// time. `magicKey` is kMagicKey, which the module passes through a pointer
// the compiler cannot see through.
constexpr const char* fault(const std::uint8_t* room, const std::uint8_t* magicKey = kMagicKey) {
  if (!magicHolds(room, magicKey)) return "the values room does not start with its magic";
  if (u16At(room, kVersionAt) != kVersion) return "the values room has another layout version";
  if (u16At(room, kSizeAt) != kSize) return "the values room has another size";
  if (u32At(room, kChecksumAt) != checksum(room)) return "the values room does not match its checksum";
  if (room[kSeedLengthAt] != kSeedSize) return "the seed's length is wrong";
  if (room[kPlayLengthAt] != kSealedSize || room[kScoreLengthAt] != kSealedSize ||
      room[kChatroomLengthAt] != kSealedSize || room[kXdLengthAt] != kSealedXdSize) {
    return "a sealed constant's length is wrong";
  }
  const std::size_t pem = u16At(room, kPemLengthAt);
  bool pemLength = false;
  for (const std::size_t n : kPemLengths) pemLength = pemLength || n == pem;
  if (!pemLength) return "the public key's length is wrong";
  if (room[kOffsetsAt] >= room[kOffsetsAt + 1] || room[kOffsetsAt + 1] > kMaxSignKeyOffset) {
    return "the sign-key offsets are wrong";
  }
  return nullptr;
}

// A view of a checked room's fields.
struct Values {
  const std::uint8_t* seed;
  const std::uint8_t* sealedPlay;
  const std::uint8_t* sealedScore;
  const std::uint8_t* sealedChatroom;
  const std::uint8_t* sealedXd;
  const std::uint8_t* pem;
  std::size_t pemLength;
  std::size_t signKeyOffsets[2];
};

// The fields of a room for which fault() gave nullptr.
constexpr Values valuesOf(const std::uint8_t* room) {
  return {room + kSeedAt,
          room + kPlayAt,
          room + kScoreAt,
          room + kChatroomAt,
          room + kXdAt,
          room + kPemAt,
          u16At(room, kPemLengthAt),
          {room[kOffsetsAt], room[kOffsetsAt + 1]}};
}

}  // namespace room
}  // namespace tessavo

#endif  // TESSAVO_BUILTIN_ROOM_H
