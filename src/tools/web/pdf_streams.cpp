// The PDF stream budget: each Flate stream found by its keywords is inflated into a small buffer
// that is thrown away, only to count; a stream past the budget is replaced by a shorter one.
#include "tools/web/pdf_streams.hpp"

#include <zlib.h>

#include <algorithm>
#include <string_view>

namespace zv::tools {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// How far before "stream" its dictionary may begin.
constexpr std::size_t kDictReach = 64 * 1024;

struct Stream {
    std::size_t begin = 0, end = 0;  // the data's bytes
    std::string_view dict;
};

bool has_name(std::string_view dict, std::string_view key, std::string_view value) {
    for (auto at = dict.find(key); at != std::string_view::npos; at = dict.find(key, at + 1)) {
        auto v = dict.find_first_not_of(" \t\r\n", at + key.size());
        if (v != std::string_view::npos && dict.substr(v, value.size()) == value) return true;
    }
    return false;
}

// Inflates [begin, end) of `pdf`, handing each piece of output to `sink` until it returns false.
// Returns the bytes produced.
template <class Sink>
std::size_t inflate_range(const std::string& pdf, const Stream& s, Sink sink) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + s.begin));
    z.avail_in = static_cast<uInt>(s.end - s.begin);
    unsigned char out[kChunk];
    std::size_t total = 0;
    for (;;) {
        z.next_out = out;
        z.avail_out = kChunk;
        int rc = inflate(&z, Z_NO_FLUSH);
        std::size_t got = kChunk - z.avail_out;
        total += got;
        if (got > 0 && !sink(std::string_view(reinterpret_cast<char*>(out), got))) break;
        if (rc != Z_OK) break;  // the end, damaged data or the input used up
        if (got == 0 && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    return total;
}

// Puts `text`, compressed, in place of the stream's data, padded to the same length; false when
// it does not fit.
bool replace_data(std::string& pdf, const Stream& s, std::string_view text) {
    const std::size_t room = s.end - s.begin;
    uLongf size = compressBound(text.size());
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(text.data()), text.size(), 9) != Z_OK ||
        size > room)
        return false;
    pdf.replace(s.begin, size, packed.data(), size);
    // What follows the compressed data's end is never read.
    for (std::size_t i = s.begin + size; i < s.end; ++i) pdf[i] = '\n';
    return true;
}

// The next stream's data from `from`: after "stream" and its line end, up to "endstream".
bool next_stream(const std::string& pdf, std::size_t from, Stream& s) {
    std::string_view text(pdf);
    for (auto at = text.find("stream", from); at != std::string_view::npos;
         at = text.find("stream", at + 6)) {
        if (at >= 3 && text.substr(at - 3, 3) == "end") continue;
        std::size_t data = at + 6;
        if (text.substr(data, 2) == "\r\n")
            data += 2;
        else if (data < text.size() && (text[data] == '\n' || text[data] == '\r'))
            data += 1;
        else
            continue;
        auto end = text.find("endstream", data);
        if (end == std::string_view::npos) end = text.size();
        const std::size_t reach = at > kDictReach ? at - kDictReach : 0;
        auto open = text.rfind("obj", at);
        const std::size_t dict_begin =
            open == std::string_view::npos || open < reach ? reach : open;
        s = {data, end, text.substr(dict_begin, at - dict_begin)};
        return true;
    }
    return false;
}

}  // namespace

PdfStreamCuts limit_pdf_streams(std::string& pdf, const PdfBudget& budget) {
    PdfStreamCuts cuts;
    std::size_t left = budget.total, fonts_left = budget.fonts_total;
    Stream s;
    for (std::size_t from = 0; next_stream(pdf, from, s); from = s.end) {
        if (!has_name(s.dict, "/Filter", "/FlateDecode") &&
            !has_name(s.dict, "/Filter", "[/FlateDecode") &&
            !has_name(s.dict, "/Filter", "[ /FlateDecode"))
            continue;
        if (has_name(s.dict, "/Subtype", "/Image")) continue;
        const bool structure =
            has_name(s.dict, "/Type", "/ObjStm") || has_name(s.dict, "/Type", "/XRef");
        const bool font = s.dict.find("/Length1") != std::string_view::npos ||
                          has_name(s.dict, "/Subtype", "/Type1C") ||
                          has_name(s.dict, "/Subtype", "/CIDFontType0C") ||
                          has_name(s.dict, "/Subtype", "/OpenType");
        // Streams of objects are the document itself: they count, but are never cut.
        std::size_t& pool = font ? fonts_left : left;
        const std::size_t allowed =
            structure ? budget.total : std::min(pool, font ? budget.per_font : budget.per_stream);
        std::size_t counted = 0;
        inflate_range(pdf, s, [&](std::string_view piece) {
            counted += piece.size();
            return counted <= allowed;
        });
        if (counted <= allowed) {
            if (!structure) pool -= counted;
            continue;
        }
        if (structure) {
            cuts.refused = true;
            return cuts;
        }
        // Keep what fits; the room a bomb's few compressed bytes leave may not hold it.
        std::string kept;
        if (allowed > 0) {
            inflate_range(pdf, s, [&](std::string_view piece) {
                kept.append(piece.substr(0, std::min(piece.size(), allowed - kept.size())));
                return kept.size() < allowed;
            });
        }
        if (!replace_data(pdf, s, kept)) replace_data(pdf, s, {});
        pool -= allowed;
        ++cuts.streams_cut;
    }
    return cuts;
}

}  // namespace zv::tools
