// Messages to the relay, checked for the program's secrets as they are written.
#include "tunnel/relay_out.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/known_secrets.hpp"
#include "platform/secret_door.hpp"
#include "runtime/json_string.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "tunnel/forward.hpp"

namespace zv::tunnel {
namespace {

constexpr const char* kWithheld =
    "the answer held a secret of this program; it was not sent through the tunnel";

spdlog::logger& relay_log() {
    return log::get("zorvinta_tunnel::relay");
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

bool starts(std::string_view b, std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
}

using namespace std::string_view_literals;

// A name inside a PDF with its "#xx" escapes read, as a PDF reader reads it.
std::string pdf_name(std::string_view b, std::size_t& i) {
    std::string out;
    auto hex = [](char c) {
        return (c >= '0' && c <= '9')   ? c - '0'
               : (c >= 'a' && c <= 'f') ? c - 'a' + 10
               : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                        : -1;
    };
    for (; i < b.size(); ++i) {
        const char c = b[i];
        if (c <= ' ' || std::string_view("/[]<>(){}%").find(c) != std::string_view::npos) break;
        if (c == '#' && i + 2 < b.size() && hex(b[i + 1]) >= 0 && hex(b[i + 2]) >= 0) {
            out += static_cast<char>(hex(b[i + 1]) * 16 + hex(b[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A PDF whose streams are compressed or encoded (a filter, full or abbreviated as in inline
// images) or whose strings are encrypted: its text is not there to read.
bool pdf_packed(std::string_view b) {
    static constexpr std::string_view kNames[] = {
        "Filter",    "FlateDecode",    "Fl",  "LZWDecode",      "LZW", "RunLengthDecode",
        "RL",        "CCITTFaxDecode", "CCF", "DCTDecode",      "DCT", "JBIG2Decode",
        "JPXDecode", "ASCII85Decode",  "A85", "ASCIIHexDecode", "AHx", "Crypt",
        "Encrypt",   "ObjStm"};
    for (std::size_t i = b.find('/'); i != std::string_view::npos; i = b.find('/', i)) {
        ++i;
        const std::string name = pdf_name(b, i);
        for (auto n : kNames)
            if (name == n) return true;
    }
    return false;
}

// A PNG that carries compressed text (zTXt, or iTXt with its compression flag set); its
// pixels are no text in any case.
bool png_packed_text(std::string_view b) {
    std::size_t at = 8;
    while (at + 8 <= b.size()) {
        const auto u = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
        const std::size_t length = (std::size_t(u(at)) << 24) | (std::size_t(u(at + 1)) << 16) |
                                   (std::size_t(u(at + 2)) << 8) | u(at + 3);
        const std::string_view type = b.substr(at + 4, 4);
        const std::size_t data = at + 8;
        if (type == "zTXt") return true;
        if (type == "iTXt") {
            const auto keyword_end = b.find('\0', data);
            if (keyword_end == std::string_view::npos || keyword_end + 1 >= b.size() ||
                b[keyword_end + 1] != 0)
                return true;
        }
        if (type == "IEND" || length > b.size() - data) break;
        at = data + length + 4;  // the data and its check sum
    }
    return false;
}

std::optional<std::string> packed_form(std::string_view b, int depth = 0);

// The first packed member of an archive that only strings its members together (ar, tar): the
// archive itself is readable as sent, what it holds may not be.
std::optional<std::string> packed_member(std::string_view b, int depth) {
    if (depth >= 4) return std::nullopt;
    auto number = [](std::string_view field, int base) {
        std::size_t n = 0;
        for (char c : field) {
            if (c < '0' || c >= '0' + base) break;
            n = n * base + static_cast<std::size_t>(c - '0');
        }
        return n;
    };
    auto inside = [&](std::string_view member) -> std::optional<std::string> {
        if (auto form = packed_form(member, depth + 1)) return "an archive holding " + *form;
        return std::nullopt;
    };
    if (starts(b, "!<arch>\n"sv)) {
        for (std::size_t at = 8; at + 60 <= b.size();) {
            const std::size_t size = number(b.substr(at + 48, 10), 10);
            const std::string_view member = b.substr(at + 60, std::min(size, b.size() - at - 60));
            if (auto form = inside(member)) return form;
            at += 60 + size + (size & 1);
        }
    } else if (b.size() >= 512 && starts(b, "ustar"sv, 257)) {
        for (std::size_t at = 0; at + 512 <= b.size();) {
            if (b[at] == '\0') break;  // the end blocks
            const std::size_t size = number(b.substr(at + 124, 12), 8);
            const std::string_view member = b.substr(at + 512, std::min(size, b.size() - at - 512));
            if (auto form = inside(member)) return form;
            at += 512 + (size + 511) / 512 * 512;
        }
    }
    return std::nullopt;
}

// The packed or compressed form the body's own bytes show, whatever its headers say; none for a
// body the check can read as sent.
std::optional<std::string> packed_form(std::string_view b, int depth) {
    if (b.size() < 2) return std::nullopt;
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    if (starts(b, "\x1f\x8b"sv)) return "gzip";
    if (starts(b, "\x1f\x9d"sv) || starts(b, "\x1f\xa0"sv)) return "compress";
    if (starts(b, "PK\x03\x04"sv) || starts(b, "PK\x05\x06"sv) || starts(b, "PK\x07\x08"sv))
        return "zip (or a document, archive or package built on it)";
    // A zip is read from its end: whatever stands before its directory, an unzip finds it.
    if (b.size() >= 22)
        for (std::size_t at = b.size() - 22, floor = b.size() > 22 + 65535 ? at - 65535 : 0;;
             --at) {
            if (starts(b, "PK\x05\x06"sv, at) &&
                at + 22 + (std::size_t(u(at + 20)) | (std::size_t(u(at + 21)) << 8)) == b.size())
                return "zip (its directory at the end)";
            if (at == floor) break;
        }
    if (starts(b, "BZh"sv) && b.size() >= 10 && u(3) >= '1' && u(3) <= '9' &&
        (starts(b, "\x31\x41\x59\x26\x53\x59"sv, 4) || starts(b, "\x17\x72\x45\x38\x50\x90"sv, 4)))
        return "bzip2";
    if (starts(b,
               "\xfd"
               "7zXZ\x00"sv))
        return "xz";
    if (starts(b, "\x5d\x00\x00"sv)) return "lzma";
    if (starts(b, "\x28\xb5\x2f\xfd"sv)) return "zstd";
    if (b.size() >= 4 && (u(0) & 0xf0) == 0x50 && starts(b, "\x2a\x4d\x18"sv, 1)) return "zstd";
    if (starts(b, "7z\xbc\xaf\x27\x1c"sv)) return "7z";
    if (starts(b, "Rar!\x1a\x07"sv)) return "rar";
    if (starts(b, "LZIP"sv)) return "lzip";
    if (starts(b, "\x04\x22\x4d\x18"sv) || starts(b, "\x02\x21\x4c\x18"sv)) return "lz4";
    if (starts(b, "MSCF\0\0\0\0"sv)) return "cabinet";
    if (starts(b, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv))
        return "compound file (an older office document)";
    if ((starts(b, "wOFF"sv) || starts(b, "wOF2"sv)) &&
        (starts(b, "\x00\x01\x00\x00"sv, 4) || starts(b, "OTTO"sv, 4) || starts(b, "true"sv, 4)))
        return "compressed font";
    // zlib: deflate with a window of any size, no preset dictionary, and two header bytes that
    // make a multiple of 31. Text can start so too: only the common headers, or bytes that are
    // no text, are taken for it.
    if ((u(0) & 0x0f) == 8 && (u(0) >> 4) <= 7 && (u(1) & 0x20) == 0 &&
        (u(0) * 256 + u(1)) % 31 == 0 &&
        ((u(0) == 0x78 && (u(1) == 0x01 || u(1) == 0x9c || u(1) == 0xda)) || !is_valid_utf8(b)))
        return "zlib";
    // The LZMA stream without a container: its settings byte, a dictionary size of 4 KiB or
    // more, and an unpacked size that is unknown or plausible.
    if (b.size() >= 13 && u(0) < 225 && !is_valid_utf8(b)) {
        const std::uint32_t dict = std::uint32_t(u(1)) | (std::uint32_t(u(2)) << 8) |
                                   (std::uint32_t(u(3)) << 16) | (std::uint32_t(u(4)) << 24);
        bool unknown = true;
        for (std::size_t k = 5; k < 13; ++k) unknown = unknown && u(k) == 0xff;
        if (dict >= (1u << 12) && std::popcount(dict) <= 2 && (unknown || (u(11) | u(12)) == 0))
            return "lzma";
    }
    if (starts(b, "PACK\0\0\0"sv) && b.size() >= 8 && (u(7) == 2 || u(7) == 3)) return "git pack";
    if (auto member = packed_member(b, depth)) return member;
    if (auto pdf = b.substr(0, 1024).find("%PDF-"); pdf != std::string_view::npos && pdf_packed(b))
        return "PDF with compressed or encrypted content";
    if (starts(b, "\x89PNG\r\n\x1a\n"sv) && png_packed_text(b)) return "PNG with compressed text";
    return std::nullopt;
}

// A packed form whose bytes announce it outright (a fixed signature of two bytes or more): the
// test applied to what a run of base64 in a text decodes to, where the weaker signs (a zlib
// header of uncommon settings, a bare LZMA stream) would also be met by chance.
std::optional<std::string> plainly_packed(std::string_view b) {
    auto form = packed_form(b);
    if (!form) return std::nullopt;
    if (*form == "zlib" && !(starts(b, "\x78\x01"sv) || starts(b, "\x78\x9c"sv) ||
                             starts(b, "\x78\xda"sv)))
        return std::nullopt;
    if (*form == "lzma" && !starts(b, "\x5d\x00\x00"sv)) return std::nullopt;
    return form;
}

using platform::base64_value;

// Base64 or base64url without its padding, the trailing bits of a cut group dropped.
std::string decode_base64_run(std::string_view run) {
    std::string out;
    out.reserve(run.size() * 3 / 4);
    std::uint32_t bits = 0;
    int have = 0;
    for (char c : run) {
        bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(c));
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xff);
        }
    }
    return out;
}

// The packed form a run of base64 (or base64url) in a text decodes to, a run wrapped over lines
// read whole, and base64 inside what a run decodes to read a few levels deep: a text that is
// the encoding of a compressed file hides what it holds from the check as well as the file.
std::optional<std::string> encoded_packed(std::string_view text, int depth = 0) {
    constexpr std::size_t kShortest = 16;
    std::string run;
    auto check = [&]() -> std::optional<std::string> {
        if (run.size() < kShortest) return std::nullopt;
        const std::string bytes = decode_base64_run(run);
        if (auto form = plainly_packed(bytes)) return "base64 of " + *form;
        if (depth < 2 && is_valid_utf8(bytes))
            if (auto inner = encoded_packed(bytes, depth + 1)) return "base64 of " + *inner;
        return std::nullopt;
    };
    // Where a word begins, the head of what it and the next words would decode to: a packed
    // stream's signature stands at its start even when its base64 is spaced out in groups or
    // follows a word on its line.
    constexpr std::size_t kHead = 64;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (base64_value(text[i]) < 0 || (i > 0 && base64_value(text[i - 1]) >= 0)) continue;
        std::string head;
        for (std::size_t j = i; j < text.size() && head.size() < kHead; ++j) {
            if (base64_value(text[j]) >= 0)
                head += text[j];
            else if (!blank(text[j]))
                break;
        }
        if (head.size() < kShortest) continue;
        if (auto form = plainly_packed(decode_base64_run(head))) return "base64 of " + *form;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (base64_value(c) >= 0) {
            run += c;
            continue;
        }
        // A line break inside a run (wrapped base64) goes on with it.
        if ((c == '\n' || c == '\r') && !run.empty() && i + 1 < text.size() &&
            (base64_value(text[i + 1]) >= 0 || text[i + 1] == '\n'))
            continue;
        if (auto form = check()) return form;
        run.clear();
    }
    return check();
}

// Why the secret check cannot read an answer's body as sent, when so: a content coding other
// than identity (asked for none, so a service that sends one anyway), a compressed type, or
// bytes that show a packed form under whatever type they came.
std::optional<std::string> unreadable_body(const HttpResponse& r) {
    if (!r.body || r.body->empty()) return std::nullopt;
    static constexpr std::string_view kCompressed[] = {
        "application/gzip",       "application/x-gzip",
        "application/zip",        "application/x-zip-compressed",
        "application/x-bzip2",    "application/x-xz",
        "application/zstd",       "application/x-7z-compressed",
        "application/x-compress", "application/x-rar-compressed",
        "application/vnd.rar",    "application/x-lzip",
        "application/x-lzma",     "application/x-brotli"};
    if (r.headers)
        for (const auto& [name, value] : *r.headers) {
            const auto n = lower(name);
            if (n == "content-encoding") {
                for (std::size_t at = 0; at <= value.size();) {
                    auto comma = value.find(',', at);
                    auto coding = lower(trimmed(std::string_view(value).substr(
                        at, comma == std::string::npos ? std::string::npos : comma - at)));
                    if (!coding.empty() && coding != "identity")
                        return "the answer is compressed (" + coding +
                               "), which the secret check cannot read; it was not sent through "
                               "the tunnel";
                    if (comma == std::string::npos) break;
                    at = comma + 1;
                }
            } else if (n == "content-type") {
                auto type = lower(trimmed(std::string_view(value).substr(0, value.find(';'))));
                for (auto c : kCompressed)
                    if (type == c)
                        return "the answer is a compressed file (" + type +
                               "), which the secret check cannot read; it was not sent through "
                               "the tunnel";
            }
        }
    auto bytes = base64_decode(*r.body);
    if (!bytes) return std::nullopt;  // withheld as undecodable further on
    if (auto form = packed_form(*bytes))
        return "the answer's bytes are packed (" + *form +
               "), which the secret check cannot read whole; it was not sent through the tunnel";
    if (is_valid_utf8(*bytes))
        if (auto form = encoded_packed(*bytes))
            return "the answer's text holds encoded bytes that are packed (" + *form +
                   "), which the secret check cannot read whole; it was not sent through the "
                   "tunnel";
    return std::nullopt;
}

HttpResponse withheld_answer(const std::string& id, std::string_view why = kWithheld) {
    std::string body = R"({"error":)";
    zv::append_json_string(body, why);
    body += '}';
    return HttpResponse{id, 502, HeaderList{{"content-type", "application/json"}},
                        base64_encode(body)};
}

// An answer with its secrets taken out: its header values and a text body redacted; a body that
// is no text (an image, a compressed stream) cannot be redacted and is withheld as a whole.
HttpResponse cleaned(HttpResponse r) {
    if (r.headers)
        for (auto& [name, value] : *r.headers) platform::redact_in_place(value);
    if (!r.body) return r;
    auto bytes = base64_decode(*r.body);
    if (!bytes) return withheld_answer(r.id);
    if (!platform::holds_known_secret(*bytes)) return r;
    if (!is_valid_utf8(*bytes)) return withheld_answer(r.id);
    platform::redact_in_place(*bytes);
    r.body = base64_encode(*bytes);
    // The length changed: a stated one would cut the body or wait for more.
    if (r.headers)
        std::erase_if(*r.headers, [](const auto& h) {
            std::string lower = h.first;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower == "content-length";
        });
    return r;
}

}  // namespace

std::optional<std::string> relay_text(TunnelMessage message) {
    if (auto* r = std::get_if<HttpResponse>(&message.v))
        if (auto why = unreadable_body(*r)) {
            relay_log().warn("[Tunnel] An answer was withheld: {}", *why);
            return encode_tunnel_message(TunnelMessage{withheld_answer(r->id, *why)});
        }
    std::string text = encode_tunnel_message(message);
    if (!platform::holds_known_secret(text)) return text;
    if (auto* r = std::get_if<HttpResponse>(&message.v)) {
        const std::string id = r->id;
        text = encode_tunnel_message(TunnelMessage{cleaned(std::move(*r))});
        if (!platform::holds_known_secret(text)) return text;
        relay_log().warn("[Tunnel] An answer still held a secret of this program: sent as 502");
        return encode_tunnel_message(TunnelMessage{withheld_answer(id)});
    }
    if (auto* e = std::get_if<EngineEvent>(&message.v)) {
        platform::redact_in_place(e->event_type);
        platform::redact_json_texts(e->data);
    }
    text = encode_tunnel_message(message);
    if (!platform::holds_known_secret(text)) return text;
    relay_log().warn("[Tunnel] A message still held a secret of this program: not sent");
    return std::nullopt;
}

}  // namespace zv::tunnel
