// tessavo-addon: registration of the module and the map of its ten script
// functions.
//
// The handlers are in handlers.cpp, the frame operations they share in
// frame.cpp, the type report's output in type_report.cpp; the signature text,
// the cipher, base64 and MD5 are the core library, which knows nothing of the
// host. The handlers raise the core's refusals (status returns) as plain
// script Errors themselves (a seed of the wrong length, "Seed is illegal",
// also carries a code); `guarded` turns what can still throw, an allocation
// failure, into one too, where the build has C++ exceptions (the WebAssembly
// build has none: there a failed allocation ends the call with the engine's
// error).
#include <exception>
#include <new>

#include "frame.h"
#include "handlers.h"

namespace tessavo {
namespace {

#if defined(__cpp_exceptions)
constexpr const char* kOutOfMemory = "Out of memory";
#endif

using Handler = napi_value (*)(const Napi::CallbackInfo&);

#if defined(TESSAVO_LEAK_CONTROL_BYTES) && TESSAVO_LEAK_CONTROL_BYTES > 0
// Test-only control build (CMake option TESSAVO_LEAK_CONTROL_BYTES): every
// call leaks that many bytes, so that the soak test can show it sees a leak.
void* volatile leakControlSink;
#endif

// Runs a handler so that no C++ exception reaches the host: a failure with a
// message becomes a plain script Error and the call yields null.
template <Handler H>
Napi::Value guarded(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
#if defined(TESSAVO_LEAK_CONTROL_BYTES) && TESSAVO_LEAK_CONTROL_BYTES > 0
  leakControlSink = ::operator new(TESSAVO_LEAK_CONTROL_BYTES);
#endif
#if defined(__cpp_exceptions)
  try {
    return Napi::Value(env, H(info));
  } catch (const std::bad_alloc&) {
    return Napi::Value(env, raise(env, kOutOfMemory));
  } catch (const std::exception& e) {
    return Napi::Value(env, raise(env, e.what()));
  } catch (...) {
    return Napi::Value(env, raise(env, "Unknown failure"));
  }
#else
  return Napi::Value(env, H(info));
#endif
}

struct Export {
  const char* name;
  Napi::Value (*handler)(const Napi::CallbackInfo&);
};

constexpr Export kExports[] = {
    {"getPK", guarded<getPK>},
    {"md5", guarded<md5Export>},
    {"getPlaySignature", guarded<getPlaySignature>},
    {"getScoreSignature", guarded<getScoreSignature>},
    {"getXD", guarded<getXD>},
    {"testRC6Decrypt", guarded<testRC6Decrypt>},
    {"testRC6Encrypt", guarded<testRC6Encrypt>},
    {"getSignKey", guarded<getSignKey>},
    {"getChatroomSignKey", guarded<getChatroomSignKey>},
    {"test", guarded<test>},
};

}  // namespace

// Publishes the ten functions on exports, in table order. Each is a host
// function without a name of its own whose handler record the host frees when
// it collects the function.
napi_value initModule(napi_env env, napi_value exports) {
  Napi::Object target(env, exports);
  for (const Export& row : kExports) {
    Napi::Function fn = Napi::Function::New(env, row.handler);
    // A failed creation has raised its error; the row stays unpublished and
    // the host reports the error to the loading script.
    if (fn.IsEmpty()) continue;
    target.Set(row.name, fn);
  }
  return exports;
}

}  // namespace tessavo

#if defined(__wasm__)

// A WebAssembly module has no load-time registration: its loader calls this
// export once the instance is made.
extern "C" __attribute__((export_name("napi_register_wasm_v1"))) napi_value napi_register_wasm_v1(
    napi_env env, napi_value exports) {
  return tessavo::initModule(env, exports);
}

#else

namespace {

napi_value registerAddon(napi_env env, napi_value exports) {
  return tessavo::initModule(env, exports);
}

napi_module addonModule = {
    NAPI_MODULE_VERSION,  // nm_version
    0,                    // nm_flags
    __FILE__,             // nm_filename
    registerAddon,        // nm_register_func
    "addon",              // nm_modname
    nullptr,              // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// Load-time registration: hands the module record to the host while the
// module file is being loaded.
struct Registration {
  Registration() { napi_module_register(&addonModule); }
};
const Registration registration;

}  // namespace

#endif  // defined(__wasm__)
