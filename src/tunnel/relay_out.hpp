// The tunnel's door out: every message for the relay (the dashboard's answers, its events) passes
// the secret check before it is written to the socket.
#pragma once

#include <optional>
#include <string>

#include "tunnel/message.hpp"

namespace zv::tunnel {

// The text to send for `message`, with the program's secrets taken out: an answer whose body the
// check cannot read whole (a content coding, a compressed type, or bytes whose leading part shows
// a packed form: gzip, zip and what is built on it, bzip2, xz, zstd, 7z, a PDF with compressed
// streams, ...) becomes a 502 saying why, whatever its headers say;
// an answer's headers and text body are redacted, an answer whose other body holds one becomes a
// 502 saying why, and an event has each of its texts redacted. Nothing for an event that still
// holds one after that.
std::optional<std::string> relay_text(TunnelMessage message);

}  // namespace zv::tunnel
