// libssl and libcrypto, opened the first time the program needs them (openssl_library.cpp). The
// program calls them through forwarding functions that carry their names, so code written against
// their headers (the relay session's TLS stream, digests, base64) works unchanged once the library
// is open.
#pragma once

#include <string>

namespace zv::platform {

// Opens the OpenSSL library if it is not open yet; false with the loader's reason in `problem` when
// it cannot be opened or lacks a function the program calls. Callers check this before their first
// call, so that a missing library reads as such rather than as a failed handshake or a wrong
// digest.
bool open_openssl_library(std::string& problem);

}  // namespace zv::platform
