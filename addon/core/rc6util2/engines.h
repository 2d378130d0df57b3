// The block engines: whole 16-byte blocks of a buffer transformed in place,
// in block order, each block's round count and key table taken from the
// operation's key batch as rc6EncryptBlock and rc6DecryptBlock draw them.
// Every engine gives the same bytes and takes the same words.
//
// `later` is the number of blocks that the same operation will transform
// after these (the text front-end works a piece at a time); it sizes the key
// batches, so that little is made that no block takes.
//
// Internal to the cipher; only its own files include this.
#ifndef TESSAVO_RC6UTIL2_ENGINES_H
#define TESSAVO_RC6UTIL2_ENGINES_H

#include <cstddef>
#include <cstdint>

#include "keys.h"
#include "pairs.h"

namespace tessavo {
namespace rc6 {

// Scalar rounds, two blocks side by side: transformPairs<kEncrypt>
// (pairs.h).

// Vector lanes, several blocks at once (lanes.cpp). Where this
// processor or this build has none, transformLanes runs the scalar pairs.
bool lanesOnThisProcessor() noexcept;
void transformLanes(std::uint8_t* buf, std::size_t blocks, KeyBatch& keys, std::size_t later,
                    bool encrypt) noexcept;

// Below a whole group of lanes the scalar pairs are faster: a group costs
// the rounds of its slowest block, and its key layout is work of its own.
constexpr std::size_t kFewestLaneBlocks = 8;

}  // namespace rc6
}  // namespace tessavo

#endif  // TESSAVO_RC6UTIL2_ENGINES_H
