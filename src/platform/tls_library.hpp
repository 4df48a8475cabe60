// libssl and libcrypto, opened the first time a connection needs TLS (tls_library.cpp). The
// program calls them through forwarding functions that carry their names, so code written against
// their headers (the relay session's TLS stream) works unchanged once the library is open.
#pragma once

#include <string>

namespace zv::platform {

// Opens the TLS library if it is not open yet; false with the loader's reason in `problem` when it
// cannot be opened or lacks a function the program calls. Callers check this before the first TLS
// call, so that a missing library reads as such rather than as a failed handshake.
bool open_tls_library(std::string& problem);

}  // namespace zv::platform
