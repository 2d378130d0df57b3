// The ten script functions. Each takes the call information and returns one
// script value; its own argument errors become a plain script Error and it
// returns null, and a failed host call raises the host's error. A cipher
// failure leaves a handler as a C++ exception, which the registration turns
// into a script Error (addon.cpp).
#ifndef TESSAVO_HANDLERS_H
#define TESSAVO_HANDLERS_H

#include "frame.h"

namespace tessavo {

napi_value getPK(const Napi::CallbackInfo& info);
napi_value md5Export(const Napi::CallbackInfo& info);
napi_value getPlaySignature(const Napi::CallbackInfo& info);
napi_value getScoreSignature(const Napi::CallbackInfo& info);
napi_value getXD(const Napi::CallbackInfo& info);
napi_value testRC6Decrypt(const Napi::CallbackInfo& info);
napi_value testRC6Encrypt(const Napi::CallbackInfo& info);
napi_value getSignKey(const Napi::CallbackInfo& info);
napi_value getChatroomSignKey(const Napi::CallbackInfo& info);
// The type report: one line on standard output for each way the host can
// classify the first argument; returns that argument.
napi_value test(const Napi::CallbackInfo& info);

}  // namespace tessavo

#endif  // TESSAVO_HANDLERS_H
