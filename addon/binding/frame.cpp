#include "frame.h"

namespace tessavo {

// The paths out of line: errors, and the second read of a long text.
void raiseHostError(napi_env env) {
  Napi::Error::New(env).ThrowAsJavaScriptException();
}

napi_value raise(napi_env env, const char* message, const char* code) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) {
    napi_value text = nullptr;
    napi_value codeText = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok ||
        (code != nullptr && napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &codeText) != napi_ok)) {
      napi_fatal_error("Error::New", NAPI_AUTO_LENGTH, "napi_create_string_utf8", NAPI_AUTO_LENGTH);
    }
    if (napi_create_error(env, codeText, text, &error) != napi_ok) {
      napi_fatal_error("Error::New", NAPI_AUTO_LENGTH, "napi_create_error", NAPI_AUTO_LENGTH);
    }
    // With no exception pending, napi_pending_exception means the environment
    // is shutting down and runs no more script: the error is dropped.
    const napi_status thrown = napi_throw(env, error);
    if (thrown != napi_ok && thrown != napi_pending_exception) {
      napi_fatal_error("Error::ThrowAsJavaScriptException", NAPI_AUTO_LENGTH, "napi_throw",
                       NAPI_AUTO_LENGTH);
    }
  }
  return nullValue(env);
}

// The string's length in UTF-16 units costs the host nothing to tell. Text
// that is all ASCII takes one byte per unit, so that much room is tried first;
// any other text is read again into room for its worst case, three bytes per
// unit. A read is whole when it filled exactly one byte per unit with ASCII
// bytes only: a read cut short at a longer character leaves fewer bytes or
// holds that character's lead bytes.
bool readLongText(napi_env env, napi_value value, ByteString& out, std::size_t base) {
  std::size_t units = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &units) != napi_ok) {
    raiseHostError(env);
    out.resize(base);
    return false;
  }
  std::size_t room = units + 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + room);
    std::size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(out.data() + base), room,
                                   &copied) != napi_ok) {
      raiseHostError(env);
      out.resize(base);
      return false;
    }
    if (attempt == 1 || (copied == units && isAscii(out.data() + base, copied))) {
      out.resize(base + copied);
      return true;
    }
    room = units * 3 + 1;
  }
  return true;  // not reached
}

}  // namespace tessavo
