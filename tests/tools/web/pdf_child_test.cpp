// PDFs whose page content hides a bomb from the first count of compressed streams (an escaped
// filter name, a filter chain, an indirect filter, LZW, an image subtype): the reader runs in a
// bounded child, which stops at its limit, and this process's memory stays where it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../test_util.hpp"
#include "support/memory_peak.hpp"
#include "support/pdf_file.hpp"
#include "support/temp_dir.hpp"
#include "tools/web/pdf_text.hpp"

namespace zv::tools {
namespace {

using zv::test::make_pdf;

// Page content whose one text array holds `blocks` thousand strings: the PDF library holds the
// whole array as objects before it draws a glyph (about 90 bytes an element). Made and
// compressed a row at a time.
struct Drawing {
    std::string head = "BT /F1 12 Tf 1 1 Td [";
    std::string raw_row;
    std::string tail = "] TJ ET\n";
    std::size_t blocks;
};
Drawing drawing(std::size_t blocks) {
    Drawing d;
    for (int i = 0; i < 1000; ++i) d.raw_row += "(ab) -100 ";
    d.blocks = blocks;
    return d;
}

std::string deflated(const Drawing& d) {
    z_stream z{};
    deflateInit(&z, 9);
    std::string out;
    unsigned char buf[64 * 1024];
    auto feed = [&](const std::string& piece, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(d.head, Z_NO_FLUSH);
    for (std::size_t i = 0; i < d.blocks; ++i) feed(d.raw_row, Z_NO_FLUSH);
    feed(d.tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::string deflated(const std::string& in) {
    uLongf room = compressBound(in.size());
    std::string z(room, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &room, reinterpret_cast<const Bytef*>(in.data()),
              in.size(), 9);
    z.resize(room);
    return z;
}

std::string hex(const std::string& in) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : in) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out + ">";
}

// LZW as PDF writes it: codes of 9 to 12 bits, most significant bit first, the width growing
// one code early, a clear code when the table is full.
std::string lzw(const Drawing& d) {
    std::string out;
    unsigned long long acc = 0;
    int bits = 0, width = 9, next = 258;
    auto put = [&](int code) {
        acc = (acc << width) | static_cast<unsigned>(code);
        bits += width;
        while (bits >= 8) {
            out += static_cast<char>((acc >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    };
    std::unordered_map<std::uint32_t, int> table;
    auto reset = [&] {
        table.clear();
        next = 258;
        width = 9;
    };
    reset();
    put(256);
    int w = -1;
    auto step = [&](unsigned char c) {
        if (w < 0) {
            w = c;
            return;
        }
        std::uint32_t key = (static_cast<std::uint32_t>(w) << 8) | c;
        if (auto it = table.find(key); it != table.end()) {
            w = it->second;
            return;
        }
        put(w);
        table[key] = next++;
        if (next + 1 > (1 << width) && width < 12) ++width;
        if (next >= 4094) {
            put(256);
            reset();
        }
        w = c;
    };
    for (char c : d.head) step(static_cast<unsigned char>(c));
    for (std::size_t i = 0; i < d.blocks; ++i)
        for (char c : d.raw_row) step(static_cast<unsigned char>(c));
    for (char c : d.tail) step(static_cast<unsigned char>(c));
    if (w >= 0) put(w);
    put(257);
    if (bits > 0) out += static_cast<char>((acc << (8 - bits)) & 0xff);
    return out;
}

std::string page_pdf(const std::string& content_dict, const std::string& data,
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(data.size()) + " " + content_dict + " >>\nstream\n" + data +
            "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    objects.insert(objects.end(), extra.begin(), extra.end());
    return make_pdf(objects);
}

TEST(PdfChild, HiddenFilterBombsStopAtTheChildsLimit) {
    // The memory limit made small, so that it comes long before the CPU limit.
    platform::ChildLimits small;
    small.memory = std::size_t{384} << 20;
    // The memory limit is what stops these; the time limits are far off, so that a loaded
    // machine reading slowly still meets the memory limit first.
    small.cpu = std::chrono::seconds(240);
    small.wall = std::chrono::seconds(300);
    const auto saved = pdf_reader_limits();
    set_pdf_reader_limits(small);
    // Six million strings in one array: half a gigabyte once read, a hundred kilobytes on disk.
    const std::string z = deflated(drawing(6000));
    struct Case {
        std::string name;
        std::string pdf;
    };
    const std::vector<Case> cases = {
        {"an image subtype on page content", page_pdf("/Subtype /Image /Filter /FlateDecode", z)},
        {"an escaped filter name", page_pdf("/Filter /Fl#61teDecode", z)},
        {"hex then Flate", page_pdf("/Filter [/ASCIIHexDecode /FlateDecode]", hex(z))},
        {"Flate twice", page_pdf("/Filter [/FlateDecode /FlateDecode]", deflated(z))},
        {"LZW", page_pdf("/Filter /LZWDecode", lzw(drawing(6000)))},
        {"an indirect filter", page_pdf("/Filter 6 0 R", z, {"/FlateDecode"})},
    };
    zv::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.pdf.size(), std::size_t{20} << 20);
        auto file = dir.write("bomb.pdf", c.pdf);
        const auto before = zv::test::peak_rss_bytes();
        const auto started = std::chrono::steady_clock::now();
        auto r = extract_pdf_text(file);
        const auto took = std::chrono::steady_clock::now() - started;
        if (zv::test::kMemoryPeaksMeasurable)
            EXPECT_LT(zv::test::peak_rss_bytes() - before, std::size_t{64} << 20);
        EXPECT_LT(took, small.wall);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_NE(r->find("the PDF reader stopped at its memory limit (384 MiB)"),
                  std::string::npos)
            << r->substr(0, 300);
    }
    set_pdf_reader_limits(saved);
}

// Esc during a long read ends the child at once: the call says so and nothing of it is left.
TEST(PdfChild, CancellingEndsTheReader) {
    zv::test::TempDir dir;
    auto file = dir.write("slow.pdf", page_pdf("/Filter /Fl#61teDecode", deflated(drawing(6000))));
    CancelFlag flag;
    std::thread esc([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = extract_pdf_text(file, &flag);
    const auto took = std::chrono::steady_clock::now() - started;
    esc.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "cancelled");
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace zv::tools
