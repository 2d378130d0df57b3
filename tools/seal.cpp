// tessavo_seal: turns the built-in settings file into the values header.
//
//   tessavo_seal <settings.json> <out.h>
//   tessavo_seal --build <source-dir> <fallback.json> <out.h>
//
// The settings file holds the plain built-in values. This tool checks each of
// them, seals the four constants with the module's cipher under the built-in
// seed, proves that every sealed text unseals to its value again, and writes a
// header with the values room (addon/builtin_room.h): the seed, the sealed
// texts, the public key and the key offsets in one fixed-size record, which
// the module reads at run time. No plain constant is ever written to the
// header, and no value is ever printed.
//
// With --build the tool runs as a step of every build: the settings file is
// the one named by TESSAVO_BUILTIN in the build's environment (a relative path
// counts from <source-dir>), or else <fallback.json>. It prints the path of the
// file it sealed, and rewrites <out.h> only when its content changes, so an
// unchanged file rebuilds nothing and any change rebuilds the module.
//
// A value the module cannot carry is reported on stderr as
// "builtin settings: FILE: KEY: ..." and makes the tool exit with status 1
// without touching the output; so is a file that cannot be read or is not
// JSON ("builtin settings: cannot read FILE: ...", "builtin settings: FILE:
// line L, column C: ..."). Values the module carries but that look like a
// slip (two equal signing constants, control characters) are reported as
// "builtin settings: FILE: warning: KEY: ..." and sealed all the same.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "builtin_room.h"
#include "bytes.h"
#include "json_reader.h"
#include "public_key.h"
#include "rc6util2/rc6util2.h"

namespace {

constexpr const char* kPrefix = "builtin settings: ";

// The settings file is read with the shared strict JSON reader.
using tessavo::json::kindName;
using tessavo::json::ParseError;
using tessavo::json::Value;

// ---------------------------------------------------------------------------
// The built-in values and their checks.

struct Settings {
  std::string cipherSeed;
  std::string playConstant;
  std::string scoreConstant;
  std::string chatroomConstant;
  std::string xdConstant;
  std::string publicKeyPem;
  long long signKeyOffsets[2] = {0, 0};
};

const char* const kKeys[] = {"cipherSeed",       "playConstant", "scoreConstant",
                             "chatroomConstant", "xdConstant",   "publicKeyPem",
                             "signKeyOffsets"};

constexpr long long kMaxSignKeyOffset = 15;

// What is wrong with the settings (errors) and what only looks odd
// (warnings). Each is printed with the settings file's path, so that a build
// log says which file to mend: "builtin settings: FILE: KEY: reason".
class Problems {
 public:
  explicit Problems(std::string file) : file_(std::move(file)) {}
  void add(const std::string& key, const std::string& what) { errors_.push_back(key + ": " + what); }
  void warn(const std::string& key, const std::string& what) { warnings_.push_back(key + ": " + what); }
  bool empty() const { return errors_.empty(); }
  void print() const {
    for (const std::string& w : warnings_) std::cerr << kPrefix << file_ << ": warning: " << w << '\n';
    for (const std::string& e : errors_) std::cerr << kPrefix << file_ << ": " << e << '\n';
  }

 private:
  std::string file_;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
};

bool isHexCapital(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void checkSeed(const std::string& s, Problems& p) {
  const char* key = "cipherSeed";
  if (s.size() != 32) {
    p.add(key, "must be 32 characters (groups of 8-4-4-4-8 hex digits), got " +
                   std::to_string(s.size()) + " bytes");
    return;
  }
  static const std::size_t kDashes[] = {8, 13, 18, 23};
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dashHere = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
    const char c = s[i];
    if (dashHere) {
      if (c != '-') {
        p.add(key, "must be hex digits in groups of 8-4-4-4-8 separated by '-', no '-' at offset " +
                       std::to_string(i));
        return;
      }
    } else if (!isHexCapital(c)) {
      if (c >= 'a' && c <= 'f') {
        p.add(key, "hex digits must be capitals (0-9, A-F), got a lowercase digit at offset " +
                       std::to_string(i));
      } else {
        p.add(key, "must be hex digits in groups of 8-4-4-4-8 separated by '-', got a stray character at offset " +
                       std::to_string(i));
      }
      return;
    }
  }
}

void checkConstant(const char* key, const std::string& s, std::size_t min, std::size_t max,
                   Problems& p) {
  if (s.size() < min || s.size() > max) {
    if (min == max) {
      p.add(key, "must be exactly " + std::to_string(min) + " bytes, got " + std::to_string(s.size()));
    } else {
      p.add(key, "must be " + std::to_string(min) + " to " + std::to_string(max) + " bytes, got " +
                     std::to_string(s.size()));
    }
    return;
  }
  // The module carries any bytes; a control character is more likely a slip
  // in the file than a chosen value.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      p.warn(key, "holds a control character at byte " + std::to_string(i));
      return;
    }
  }
}

void checkPem(const std::string& s, Problems& p) {
  const std::string why = tessavo::seal::publicKeyProblem(s);
  if (!why.empty()) p.add("publicKeyPem", why);
}

void checkOffsets(const Value& v, Settings& out, Problems& p) {
  const char* key = "signKeyOffsets";
  if (v.kind != Value::kArray) {
    p.add(key, std::string("must be an array of two whole numbers, got ") + kindName(v.kind));
    return;
  }
  if (v.items.size() != 2) {
    p.add(key, "must hold exactly two offsets, got " + std::to_string(v.items.size()));
    return;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const Value& it = v.items[i];
    if (it.kind != Value::kInt) {
      p.add(key, "offset " + std::to_string(i + 1) + " must be a whole number, got " + kindName(it.kind));
      return;
    }
    if (it.integer < 0 || it.integer > kMaxSignKeyOffset) {
      p.add(key, "offset " + std::to_string(i + 1) + " must be 0 to " + std::to_string(kMaxSignKeyOffset));
      return;
    }
    out.signKeyOffsets[i] = it.integer;
  }
  if (out.signKeyOffsets[1] <= out.signKeyOffsets[0]) {
    p.add(key, "the second offset must be larger than the first");
  }
}

bool readSettings(const Value& doc, Settings& s, Problems& p) {
  for (const std::string& name : doc.names) {
    if (std::find(std::begin(kKeys), std::end(kKeys), name) == std::end(kKeys)) {
      p.add(name, "unknown key");
    }
  }
  struct TextField {
    const char* key;
    std::string* dest;
  } texts[] = {{"cipherSeed", &s.cipherSeed},
               {"playConstant", &s.playConstant},
               {"scoreConstant", &s.scoreConstant},
               {"chatroomConstant", &s.chatroomConstant},
               {"xdConstant", &s.xdConstant},
               {"publicKeyPem", &s.publicKeyPem}};
  for (const TextField& f : texts) {
    const Value* v = doc.find(f.key);
    if (v == nullptr) {
      p.add(f.key, "missing key");
      continue;
    }
    if (v->kind != Value::kString) {
      p.add(f.key, std::string("must be a string, got ") + kindName(v->kind));
      continue;
    }
    *f.dest = v->text;
    const std::string& t = v->text;
    const std::string k = f.key;
    if (k == "cipherSeed") {
      checkSeed(t, p);
    } else if (k == "xdConstant") {
      checkConstant(f.key, t, 32, 32, p);
    } else if (k == "publicKeyPem") {
      checkPem(t, p);
    } else {
      checkConstant(f.key, t, 64, 79, p);
    }
  }
  if (const Value* v = doc.find("signKeyOffsets")) {
    checkOffsets(*v, s, p);
  } else {
    p.add("signKeyOffsets", "missing key");
  }
  // The three signing constants serve different exports; the same text twice
  // works, but is more likely a slip in the settings than a choice.
  if (s.scoreConstant == s.playConstant && !s.playConstant.empty()) {
    p.warn("scoreConstant", "is the same as playConstant");
  }
  if (s.chatroomConstant == s.playConstant && !s.playConstant.empty()) {
    p.warn("chatroomConstant", "is the same as playConstant");
  }
  if (s.chatroomConstant == s.scoreConstant && !s.scoreConstant.empty()) {
    p.warn("chatroomConstant", "is the same as scoreConstant");
  }
  return p.empty();
}

// ---------------------------------------------------------------------------
// Sealing and the header.

// Seals value under seed, checks the sealed length and that it unseals again.
std::string seal(const char* key, const std::string& value, const std::string& seed,
                 std::size_t expectLength) {
  tessavo::ByteString sealed;
  if (const char* refused = tessavo::rc6Encrypt(std::string_view(value), std::string_view(seed), sealed)) {
    throw std::runtime_error(refused);
  }
  std::string text(tessavo::asView(sealed));
  if (text.size() != expectLength) {
    throw std::runtime_error(std::string(key) + ": sealed text is " + std::to_string(text.size()) +
                             " characters, expected " + std::to_string(expectLength));
  }
  tessavo::ByteString back;
  if (tessavo::rc6Decrypt(sealed, std::string_view(seed), back) != nullptr || tessavo::asView(back) != value) {
    throw std::runtime_error(std::string(key) + ": sealed text does not unseal to the value");
  }
  return text;
}

// The room's magic, which a tool looks for in a module file. Only the seal
// tool writes it; the module never compares it (see builtin_room.h).
constexpr std::uint8_t kMagic[tessavo::room::kMagicSize] = {0x89, 'T', 'E', 'S', 'S', 'A', 'V', 'O',
                                                             '-',  'R', 'O', 'O', 'M', 0x0D, 0x0A, 0x1A};

void putU16(std::vector<std::uint8_t>& room, std::size_t at, std::size_t v) {
  room[at] = static_cast<std::uint8_t>(v & 0xFF);
  room[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void putText(std::vector<std::uint8_t>& room, std::size_t at, std::size_t size, const std::string& text) {
  if (text.size() > size) throw std::runtime_error("a value does not fit its field of the values room");
  std::copy(text.begin(), text.end(), room.begin() + static_cast<std::ptrdiff_t>(at));
}

// The values room (builtin_room.h) of the seed, the sealed texts, the key and
// the offsets, with its checksum; checked as the module checks it.
std::vector<std::uint8_t> makeRoom(const Settings& s, const std::string& play, const std::string& score,
                                   const std::string& chatroom, const std::string& xd) {
  namespace room = tessavo::room;
  std::vector<std::uint8_t> r(room::kSize, 0);
  std::copy(std::begin(kMagic), std::end(kMagic), r.begin());
  putU16(r, room::kVersionAt, room::kVersion);
  putU16(r, room::kSizeAt, room::kSize);
  r[room::kSeedLengthAt] = static_cast<std::uint8_t>(s.cipherSeed.size());
  r[room::kPlayLengthAt] = static_cast<std::uint8_t>(play.size());
  r[room::kScoreLengthAt] = static_cast<std::uint8_t>(score.size());
  r[room::kChatroomLengthAt] = static_cast<std::uint8_t>(chatroom.size());
  r[room::kXdLengthAt] = static_cast<std::uint8_t>(xd.size());
  r[room::kOffsetsAt] = static_cast<std::uint8_t>(s.signKeyOffsets[0]);
  r[room::kOffsetsAt + 1] = static_cast<std::uint8_t>(s.signKeyOffsets[1]);
  putU16(r, room::kPemLengthAt, s.publicKeyPem.size());
  putText(r, room::kSeedAt, room::kSeedSize, s.cipherSeed);
  putText(r, room::kPlayAt, room::kSealedSize, play);
  putText(r, room::kScoreAt, room::kSealedSize, score);
  putText(r, room::kChatroomAt, room::kSealedSize, chatroom);
  putText(r, room::kXdAt, room::kSealedXdSize, xd);
  putText(r, room::kPemAt, room::kPemSize, s.publicKeyPem);
  const std::uint32_t sum = room::checksum(r.data());
  for (std::size_t i = 0; i < 4; ++i) r[room::kChecksumAt + i] = static_cast<std::uint8_t>((sum >> (8 * i)) & 0xFF);
  if (const char* why = room::fault(r.data())) throw std::runtime_error(std::string("values room: ") + why);
  return r;
}

// The header: the room's bytes as the initializer the module's data starts
// with, sixteen to a line.
std::string header(const std::vector<std::uint8_t>& room) {
  std::ostringstream h;
  h << "// Generated by tessavo_seal from the built-in settings. Do not edit.\n"
       "// The values room (builtin_room.h): the seed, the sealed constants, the public key and the\n"
       "// sign-key offsets, as the module file carries them.\n"
       "#pragma once\n"
    << "#define TESSAVO_BUILTIN_ROOM_SIZE " << room.size() << "\n"
    << "#define TESSAVO_BUILTIN_ROOM \\\n  {";
  for (std::size_t i = 0; i < room.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", room[i]);
    if (i != 0) h << (i % 16 == 0 ? ", \\\n   " : ", ");
    h << buf;
  }
  h << "}\n";
  return h.str();
}

// The C library's text for errno, through the standard library alone.
std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

bool readFile(const std::string& path, std::string& out, std::string& why) {
  // A folder opens as a stream on some systems and fails only at the first
  // read, with the library's own words; it is told here, in the C library's.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    why = std::error_code(EISDIR, std::generic_category()).message();
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    why = errnoText();
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (f.bad()) {
    why = "read error";
    return false;
  }
  return true;
}

// Writes content to path through a temporary file and a rename, and leaves
// path alone when it already holds exactly this content. Returns whether it
// wrote.
bool writeIfChanged(const std::string& path, const std::string& content) {
  namespace fs = std::filesystem;
  std::string old, why;
  if (readFile(path, old, why) && old == content) return false;

  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // A name no other run of the tool picks at the same moment.
  const std::string tmp = path + ".tmp." + std::to_string(std::random_device{}());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + tmp + ": " + errnoText());
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    f.close();
    if (!f) {
      std::remove(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp);
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + ec.message());
  }
  return true;
}

// Seals the settings file `in` into the header `out`. With `log`, says on
// stdout which file was sealed and whether the header changed.
int run(const std::string& in, const std::string& out, bool log) {
  std::string text, why;
  if (!readFile(in, text, why)) {
    std::cerr << kPrefix << "cannot read " << in << ": " << why << '\n';
    return 1;
  }
  Value doc;
  try {
    doc = tessavo::json::readObjectDocument(text, "the settings");
  } catch (const ParseError& e) {
    std::cerr << kPrefix << in << ": " << e.what() << '\n';
    return 1;
  }
  Settings s;
  Problems problems(in);
  const bool ok = readSettings(doc, s, problems);
  problems.print();
  if (!ok) return 1;
  std::string play, score, chatroom, xd;
  try {
    play = seal("playConstant", s.playConstant, s.cipherSeed, 108);
    score = seal("scoreConstant", s.scoreConstant, s.cipherSeed, 108);
    chatroom = seal("chatroomConstant", s.chatroomConstant, s.cipherSeed, 108);
    xd = seal("xdConstant", s.xdConstant, s.cipherSeed, 64);
  } catch (const std::runtime_error& e) {
    std::cerr << kPrefix << in << ": " << e.what() << '\n';
    return 1;
  }
  const std::vector<std::uint8_t> room = makeRoom(s, play, score, chatroom, xd);
  const std::string roomText(room.begin(), room.end());
  for (const std::string* plain : {&s.playConstant, &s.scoreConstant, &s.chatroomConstant, &s.xdConstant}) {
    if (roomText.find(*plain) != std::string::npos) {
      throw std::runtime_error("a plain constant would appear in the values room");
    }
  }
  const std::string h = header(room);
  const bool wrote = writeIfChanged(out, h);
  if (log) {
    std::cout << "tessavo_seal: sealed the built-in values from " << in
              << (wrote ? " (header updated)" : " (header unchanged)") << std::endl;
  }
  return 0;
}

// The settings file of a build: TESSAVO_BUILTIN from the environment when it
// is set and not empty, else the fallback; a relative path counts from the
// source tree.
std::string settingsOfBuild(const std::string& sourceDir, const std::string& fallback) {
  namespace fs = std::filesystem;
  const char* env = std::getenv("TESSAVO_BUILTIN");
  const fs::path chosen = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(fallback);
  const fs::path full = chosen.is_absolute() ? chosen : fs::path(sourceDir) / chosen;
  return full.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  const bool build = argc == 5 && std::strcmp(argv[1], "--build") == 0;
  if (argc != 3 && !build) {
    std::cerr << "usage: tessavo_seal <settings.json> <out.h>\n"
                 "       tessavo_seal --build <source-dir> <fallback.json> <out.h>\n";
    return 2;
  }
  try {
    if (build) return run(settingsOfBuild(argv[2], argv[3]), argv[4], true);
    return run(argv[1], argv[2], false);
  } catch (const std::exception& e) {
    std::cerr << kPrefix << e.what() << '\n';
    return 1;
  }
}
