// The recognizer of the program's secrets, both ways: every disguise the outgoing check refuses
// is what redaction takes out of a text, and what redaction leaves holds nothing the check finds.
#include "platform/known_secrets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pinned_secrets.hpp"
#include "runtime/cancel.hpp"
#include "support/encodings.hpp"
#include "support/scoped_env.hpp"

namespace zv::platform {
namespace {

constexpr const char* kKey = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";

using zv::test::base64;

std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

// `s` cut into lines of `width` characters, as `base64` and `xxd -p` print.
std::string wrapped(std::string_view s, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += width) out += std::string(s.substr(i, width)) + "\n";
    return out;
}

// Each ASCII letter and digit in its full-width form.
std::string full_width(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= '!' && c <= '~') {
            char32_t cp = 0xFF01 + static_cast<char32_t>(c - '!');
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += c;
        }
    }
    return out;
}

// `sep` after each character (not inside one).
std::string between_each(std::string_view s, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        bool ends = i + 1 == s.size() || (static_cast<unsigned char>(s[i + 1]) & 0xC0) != 0x80;
        if (ends) out += sep;
    }
    return out;
}

// Each byte written as `fmt` formats it (a character reference, an escape, hex with separators).
std::string each_byte(std::string_view s, fmt::format_string<unsigned> f,
                      std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0) out += sep;
        out += fmt::format(f, static_cast<unsigned>(static_cast<unsigned char>(s[i])));
    }
    return out;
}

std::string base32(std::string_view s) {
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint64_t acc = 0;
    int bits = 0;
    for (unsigned char c : s) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += a[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += a[(acc << (5 - bits)) & 31];
    while (out.size() % 8) out += '=';
    return out;
}

std::string rot13(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    return s;
}

// `s` as UTF-16 code units (ASCII only), little- or big-endian, as bytes.
std::string utf16(std::string_view s, bool little) {
    std::string out;
    for (char c : s) {
        if (!little) out += '\0';
        out += c;
        if (little) out += '\0';
    }
    return out;
}

// Each ASCII character as the tag character that copies it (U+E0000 + the character).
std::string tag_letters(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        char32_t cp = 0xE0000 + c;
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string base32hex(std::string_view s) {
    std::string b = base32(s);
    const std::string from = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
                      to = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    for (auto& c : b)
        if (auto at = from.find(c); at != std::string::npos) c = to[at];
    return b;
}

// Bytes that look like nothing (the same each run), as the decoding of a large blob comes out.
std::string noise(std::size_t n) {
    std::string out;
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += static_cast<char>(x & 0xff);
    }
    return out;
}

// A full-width character written half as it is and half percent-encoded: only the decoding of
// the percent-encoded run puts it together.
std::string half_escaped_full_width(std::string_view s) {
    std::string out;
    for (unsigned char c : full_width(s))
        out += (c & 0xC0) == 0x80 ? fmt::format("%{:02X}", static_cast<unsigned>(c))
                                  : std::string(1, static_cast<char>(c));
    return out;
}

class KnownSecrets : public ::testing::Test {
  protected:
    zv::test::ScopedEnv key{"ZORVINTA_API_KEY", std::string(kKey)};
    void SetUp() override { forget_secrets(); }
};

// Every disguise, in a file's text or a command's output: the check finds it, redaction takes
// it out (the text around it stays, line count and all), and the redacted text passes the check.
TEST_F(KnownSecrets, EveryFormIsRefusedAndRedacted) {
    const std::string k = kKey;
    const std::string env = "ZKEY=" + k + "\nOTHER=1\n";
    std::string reversed(k.rbegin(), k.rend()), upper = k;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::pair<const char*, std::string> forms[] = {
        {"as written", k},
        {"upper case", upper},
        {"reversed", reversed},
        {"a piece of sixteen", k.substr(10, 16)},
        {"base64 -w0 of a .env", base64(env)},
        {"base64 wrapped at 76", wrapped(base64(env + env + env), 76)},
        {"base64url", base64("?" + k + "~", true)},
        {"xxd -p of a .env", wrapped(hex(env + env), 60)},
        {"hex upper case",
         [&] {
             auto h = hex(k);
             for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return h;
         }()},
        {"percent-encoded",
         [&] {
             std::string p;
             for (unsigned char c : k) p += fmt::format("%{:02X}", c);
             return "https://x.example/?k=" + p;
         }()},
        {"base64 of hex", base64(hex(k))},
        {"base64, then reversed",
         [&] {
             auto b = base64(env);
             return std::string(b.rbegin(), b.rend());
         }()},
        {"hex, then reversed",
         [&] {
             auto h = hex(k);
             return std::string(h.rbegin(), h.rend());
         }()},
        {"zero-width spaces", between_each(k, "\u200b")},
        {"zero-width joiners and soft hyphens", between_each(k, "\u200d\u00ad")},
        {"word joiners and direction marks", between_each(k, "\u2060\u200e")},
        {"full-width", full_width(k)},
        {"full-width, zero-width between", between_each(full_width(k), "\u200b")},
        {"base64 of full-width", base64(full_width(k))},
        {"combining marks", between_each(k, "\u0301")},
        {"decimal character references", each_byte(k, "&#{};")},
        {"hexadecimal character references", each_byte(k, "&#x{:x};")},
        {"character references, percent-encoded", each_byte(k, "%26%23{}%3B")},
        {"character references with named ones",
         [&] {
             std::string r;
             for (char c : k)
                 r += c == '_'   ? std::string("&lowbar;")
                      : c == '-' ? std::string("&hyphen;")
                                 : fmt::format("&#{};", static_cast<int>(c));
             return r;
         }()},
        {"JSON \\u escapes", "\"" + each_byte(k, "\\u{:04x}") + "\""},
        {"\\x escapes", "'" + each_byte(k, "\\x{:02x}") + "'"},
        {"octal escapes", "$'" + each_byte(k, "\\{:03o}") + "'"},
        {"JSON escapes of a JSON text", each_byte(k, "\\\\u{:04x}")},
        {"hex pairs with colons", each_byte(k, "{:02x}", ":")},
        {"hex pairs with blanks", each_byte(k, "{:02x}", " ")},
        {"hex pairs with dashes, upper case", each_byte(k, "{:02X}", "-")},
        {"hex as a C array", "{" + each_byte(k, "0x{:02x}", ", ") + "}"},
        {"hex in groups of four",
         [&] {
             auto h = hex(k);
             std::string g;
             for (std::size_t i = 0; i < h.size(); i += 4) g += (i ? " " : "") + h.substr(i, 4);
             return g;
         }()},
        {"a character, a dot", between_each(k, ".")},
        {"a character, a blank", between_each(k, " ")},
        {"a character a line", between_each(k, "\n")},
        {"base32", base32(k)},
        {"base32 of a .env, wrapped", wrapped(base32(env), 76)},
        {"base32 in lower case",
         [&] {
             auto b = base32(k);
             for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return b;
         }()},
        {"tag characters", tag_letters(k)},
        {"hex of UTF-16LE", hex(utf16(k, true))},
        {"base64 of UTF-16BE", base64(utf16(k, false))},
        {"%u escapes", each_byte(k, "%u{:04X}")},
        {"base32hex", base32hex(k)},
        {"ROT13", rot13(k)},
        // Inside noise: what only looks encoded is not read further, what is is.
        {"base64 of noise around a .env", base64(noise(3000) + env + noise(3000))},
        {"base64 of noise around a full-width key", base64(noise(500) + full_width(k) + noise(9))},
        {"base64 of noise around JSON escapes",
         base64(noise(700) + each_byte(k, "\\u{:04x}") + noise(700))},
        {"base64 of noise around a half-escaped full-width key",
         base64(noise(100) + half_escaped_full_width(k) + noise(100))},
        {"base64 of noise around a key spelled with zero-width spaces",
         base64(noise(100) + between_each(k, "\u200b") + noise(100))},
        {"ROT13, reversed",
         [&] {
             auto r = rot13(k);
             return std::string(r.rbegin(), r.rend());
         }()},
    };
    for (const auto& [name, form] : forms) {
        SCOPED_TRACE(name);
        const std::string text = "before " + form + " after\nline two\n";
        EXPECT_TRUE(holds_known_secret(text));
        auto red = redact_known_secrets(text);
        ASSERT_TRUE(red);
        EXPECT_NE(red->find("[redacted: ZORVINTA_API_KEY]"), std::string::npos) << *red;
        EXPECT_TRUE(red->starts_with("before ")) << *red;
        EXPECT_TRUE(red->ends_with(" after\nline two\n")) << *red;
        EXPECT_EQ(std::count(red->begin(), red->end(), '\n'),
                  std::count(text.begin(), text.end(), '\n'));
        EXPECT_FALSE(holds_known_secret(*red)) << *red;
    }
    // A whole text in UTF-16 is read as its characters.
    for (bool little : {true, false}) {
        auto wide = utf16("KEY=" + k + "\nMODE=1\n", little);
        EXPECT_TRUE(holds_known_secret(wide)) << little;
        EXPECT_FALSE(holds_known_secret(utf16("KEY=nothing secret in here\n", little)));
    }
}

// An encoded run wrapped over lines that start with blanks, quoting or comment marks, broken by a
// line feed, a carriage return and line feed, an escaped "\n" in a JSON string or a
// percent-encoded "%0A" in an address, at any width: read as one run, with the key (refused and
// taken out, the text around it kept) and without it (left as it is). Hex in groups is wrapped
// between its groups, a line ending in its separator (", ", a blank, ":").
TEST_F(KnownSecrets, WrappedRunsAreReadAcrossTheirLineStarts) {
    const std::string stranger = "sk-STRANGER_otherkey_z9y8x7w6v5u4";
    struct Encoding {
        const char* name;
        std::function<std::string(const std::string&)> encode;
        std::size_t group = 1;  // a line holds whole groups of this many characters
    };
    auto hex_groups = [](const char* f, const char* sep) {
        return [f, sep](const std::string& v) {
            std::string out;
            for (char c : v)
                out += fmt::format(fmt::runtime(f), static_cast<unsigned char>(c)) + sep;
            return out;
        };
    };
    const Encoding encodings[] = {
        {"base64", [](const std::string& v) { return base64("KEY=" + v + "\n"); }},
        {"base64url", [](const std::string& v) { return base64("?" + v + "~", true); }},
        {"base32", [](const std::string& v) { return base32(v); }},
        {"hex", [](const std::string& v) { return hex(v); }},
        {"percent", [](const std::string& v) { return each_byte(v, "%{:02X}"); }},
        {"\\x escapes", [](const std::string& v) { return each_byte(v, "\\x{:02x}"); }},
        {"\\u escapes", [](const std::string& v) { return each_byte(v, "\\u{:04x}"); }},
        {"character references", [](const std::string& v) { return each_byte(v, "&#{};"); }},
        {"hex as a C array", hex_groups("0x{:02x}", ", "), 6},
        {"hex as a list without blanks", hex_groups("0x{:02X}", ","), 5},
        {"hex pairs with blanks", hex_groups("{:02x}", " "), 3},
        {"hex pairs with colons", hex_groups("{:02x}", ":"), 3},
        {"hex groups of four",
         [](const std::string& v) {
             std::string h = hex(v), out;
             for (std::size_t i = 0; i < h.size(); i += 4) out += h.substr(i, 4) + " ";
             return out;
         },
         5},
    };
    const std::string marks[] = {"",   " ",   "    ", "\t",  "> ", ">> ",
                                 "# ", "// ", " * ",  "-- ", "; "};
    // How a line is broken, and how the marks after the break are written there.
    // The text before and after the run, and what of it stays (a percent-encoded address is taken
    // out whole).
    struct Break {
        const char* name;
        std::string brk, before, after;
        std::function<std::string(const std::string&)> mark;
        std::string kept_before = "", kept_after = "";
    };
    const auto same = [](const std::string& m) { return m; };
    const Break breaks[] = {
        {"LF", "\n", "data:\n", "\nnext: 1\n", same},
        {"CRLF", "\r\n", "data:\r\n", "\r\nnext: 1\r\n", same},
        // A run in an address may hold the full stop after it.
        {"LF, a sentence ending at the run", "\n", "The value:\n", ". Next!\n", same, "",
         " Next!\n"},
        // Whatever stands right after a run's last line, it is read with the run.
        {"LF, a colon after the run", "\n", "The value:\n", ": see above\n", same, "",
         " see above\n"},
        {"LF, a symbol after the run", "\n", "The value:\n", "* 🙂\n", same, "", " 🙂\n"},
        {"escaped in JSON", "\\n", "{\"data\": \"", "\", \"next\": 1}\n", same},
        {"percent-encoded", "%0A", "see https://x.example/?d=", "&next=1 end\n",
         [](const std::string& m) { return each_byte(m, "%{:02X}"); }, "see ", " end\n"},
    };
    for (const auto& [enc_name, encode, group] : encodings) {
        // 0: two lines, the last ending in the run's padding where it has any.
        for (std::size_t columns : {0u, 8u, 12u, 17u, 24u, 76u}) {
            for (const auto& mark : marks) {
                for (const auto& br : breaks) {
                    for (bool with_key : {true, false}) {
                        const std::string run = encode(with_key ? std::string(kKey) : stranger);
                        const std::size_t half = (run.size() / group + 1) / 2 * group;
                        const std::size_t width =
                            std::max(group, (columns ? columns : half) / group * group);
                        std::string body;
                        for (std::size_t i = 0; i < run.size(); i += width)
                            body +=
                                (i ? br.brk : std::string()) + br.mark(mark) + run.substr(i, width);
                        const std::string text = br.before + body + br.after;
                        SCOPED_TRACE(fmt::format("{}, width {}, mark '{}', {}, {}", enc_name, width,
                                                 mark, br.name, with_key ? "key" : "no key"));
                        EXPECT_EQ(holds_known_secret(text), with_key) << text;
                        auto red = redact_known_secrets(text);
                        if (!with_key) {
                            EXPECT_FALSE(red) << *red;
                            continue;
                        }
                        ASSERT_TRUE(red) << text;
                        EXPECT_FALSE(holds_known_secret(*red)) << *red;
                        EXPECT_TRUE(
                            red->starts_with(br.kept_before.empty() ? br.before : br.kept_before))
                            << *red;
                        EXPECT_TRUE(
                            red->ends_with(br.kept_after.empty() ? br.after : br.kept_after))
                            << *red;
                        EXPECT_EQ(std::count(red->begin(), red->end(), '\n'),
                                  std::count(text.begin(), text.end(), '\n'));
                    }
                }
            }
        }
    }
}

// A wrapped run's last line, however short, is read with the run whatever follows it when the
// lines before it hold too little of the key to be known alone.
TEST_F(KnownSecrets, AShortLastLineBeforeAnyMarkIsReadWithItsRun) {
    const std::string run = base64("x" + std::string(kKey));
    for (const char* after : {":", "*", ": then more", "|x", "\u3002"}) {
        for (std::size_t last : {8u, 12u}) {
            const std::string text =
                "  " + run.substr(0, 24) + "\n  " + run.substr(24, last) + after + "\n";
            SCOPED_TRACE(text);
            EXPECT_TRUE(holds_known_secret(text));
            auto red = redact_known_secrets(text);
            ASSERT_TRUE(red);
            EXPECT_EQ(red->find(run.substr(0, 24)), std::string::npos) << *red;
            EXPECT_TRUE(red->ends_with(std::string(after) + "\n")) << *red;
        }
    }
}

// Text that holds less than a piece, or none of it, is left as it is, whatever it looks like.
TEST_F(KnownSecrets, HarmlessTextStays) {
    const std::string k = kKey;
    const std::string texts[] = {
        "plain words and an identifier_of_some_length = 42",
        k.substr(10, 15),
        base64("nothing secret in here at all"),
        hex("nothing secret in here at all"),
        "https://example.com/?q=sk-other-value%20x",
        between_each("harmless-value-here", "\u200b"),
        full_width("Ｆull width and not a key"),
        "<p>Fish &amp; chips &lt;3 &#8212; caf&eacute; &#x2014; &quot;quoted&quot;</p>",
        R"({"name": "caf\u00e9 \u2014 na\u00efve \u0073\u006b\u002d", "p": "C:\\temp\\x41"})",
        "link/ether 00:1a:2b:3c:4d:5e brd ff:ff:ff:ff:ff:ff 01-23-45-67-89-ab",
        "versions 1.2.3.4, 10.0.19045.3803, libfoo-2.10.4-r1, a.b.c.d.e.f.g.h.i.j.k",
        "- [x] one; - [ ] two =-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=",
        base32("nothing secret in here at all"),
        rot13("nothing secret in here at all"),
        each_byte("nothing secret in here", "{:02x}", ":"),
        tag_letters("nothing secret in here"),
        hex(utf16("nothing secret in here", true)),
        each_byte("nothing secret in here", "%u{:04x}"),
        base32hex("nothing secret in here at all"),
    };
    for (const auto& t : texts) {
        EXPECT_FALSE(holds_known_secret(t)) << t;
        EXPECT_FALSE(redact_known_secrets(t)) << t;
    }
}

// The public prefix goes with the piece; the text of a line around it stays.
TEST_F(KnownSecrets, RedactionKeepsItsSurroundings) {
    auto red = redact_known_secrets(std::string("export ZKEY='") + kKey + "' # set\n");
    ASSERT_TRUE(red);
    EXPECT_EQ(*red, "export ZKEY='[redacted: ZORVINTA_API_KEY]' # set\n");
    auto wrapped_run = redact_known_secrets("x:\n" + wrapped(base64(std::string(kKey) + kKey), 20));
    ASSERT_TRUE(wrapped_run);
    EXPECT_TRUE(wrapped_run->starts_with("x:\n[redacted: ZORVINTA_API_KEY]\n")) << *wrapped_run;
}

// A text the check cannot read to the end counts as holding a key: encoded deeper than the
// recognizer reads, the run is refused and redacted whole, with the text around it kept. Ordinary
// text of every kind the check decodes, a few megabytes of it, is read to the end and stays.
TEST_F(KnownSecrets, WhatCannotBeReadToTheEndCountsAsASecret) {
    std::string deep = "nothing secret in here at all";
    for (int i = 0; i < 8; ++i) deep = base64(deep);
    const std::string text = "a: 1\nblob: " + deep + "\n# b: 2\n";
    EXPECT_TRUE(holds_known_secret(text));
    auto red = redact_known_secrets(text);
    ASSERT_TRUE(red);
    EXPECT_EQ(*red,
              "a: 1\nblob: [redacted: text the secret check could not read to the end]\n# b: 2\n");
    EXPECT_FALSE(holds_known_secret(*red));

    // Once the check has met what it cannot read, what follows counts as unread, short escaped
    // lines too: a key percent-encoded and wrapped at five columns after a run encoded too deep
    // to read is taken out, not left between the lines.
    auto percent = [](std::string_view t) {
        std::string out;
        for (unsigned char c : t) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
        return out;
    };
    std::string too_deep = "x";
    for (int i = 0; i < 4; ++i) too_deep = base64(percent(too_deep));
    const std::string encoded = percent("sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8");
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 5) wrapped += "\n" + encoded.substr(i, 5);
    auto cut = redact_known_secrets(too_deep + wrapped);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->find("%4E%"), std::string::npos) << *cut;  // the "N" of CANARY

    std::string ordinary;
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (int line = 0; ordinary.size() < (std::size_t(2) << 20); ++line) {
        std::string bytes;
        for (int b = 0; b < 20; ++b) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            bytes += static_cast<char>(x & 0xff);
        }
        ordinary += hex(bytes) + " " + base64(bytes + bytes + bytes) + " " + base32(bytes) + " " +
                    base64(base64(hex(bytes))) + " %u0041%41 \\x41 &#65;\n";
    }
    EXPECT_FALSE(holds_known_secret(ordinary));
}

// Binary data as ordinary files carry it (long runs of zero bytes, base64 of it wrapped, indented
// under a YAML block, commented or quoted) is read to its end and left as it is; the key among it,
// as written nearby or encoded inside the data, is still taken out, and nothing is taken out as
// unread.
TEST_F(KnownSecrets, BinaryDataIsReadToItsEnd) {
    std::uint64_t x = 0x2545f4914f6cdd1du;
    auto binary = [&](std::size_t n, std::string_view inside = {}) {
        std::string out;
        while (out.size() < n) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            if (x % 7 == 0)
                out.append(64 + x % 512, '\0');
            else
                out += static_cast<char>(x & 0xff);
            if (!inside.empty() && out.size() > n / 2) {
                out += inside;
                inside = {};
            }
        }
        return out;
    };
    auto lines = [](std::string_view text, std::string_view mark) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); i += 76)
            out += std::string(mark) + std::string(text.substr(i, 76)) + "\n";
        return out;
    };
    auto config_map = [&](std::string_view inside) {
        return "apiVersion: v1\nkind: ConfigMap\nbinaryData:\n  firmware.bin: |\n" +
               lines(base64(binary(200000, inside)), "    ");
    };
    struct Case {
        const char* name;
        std::function<std::string(std::string_view)> make;  // the data, with `inside` in it
    };
    const std::vector<Case> cases = {
        {"a ConfigMap's binaryData", config_map},
        {"a blob behind '# '", [&](auto in) { return lines(base64(binary(150000, in)), "# "); }},
        {"a blob behind '> '", [&](auto in) { return lines(base64(binary(150000, in)), "> "); }},
        {"a blob wrapped at bare breaks",
         [&](auto in) { return lines(base64(binary(300000, in)), ""); }},
        {"zero bytes in base64",
         [&](auto in) { return lines(base64(std::string(90000, '\0') + std::string(in)), ""); }},
        {"lines of '# AAAAAAAAAA'",
         [&](auto in) {
             std::string out;
             for (int i = 0; i < 20000; ++i) out += "# AAAAAAAAAA\n";
             return out + (in.empty() ? "" : "# " + base64(in) + "\n");
         }},
        {"one long line of 'A'",
         [&](auto in) { return std::string(200000, 'A') + (in.empty() ? "" : " " + base64(in)); }},
    };
    const std::string unread = "could not read to the end";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = c.make({});
        EXPECT_FALSE(holds_known_secret(data));
        EXPECT_FALSE(redact_known_secrets(data));
        for (const std::string& with : {std::string("key: ") + kKey + "\n" + data,
                                        c.make(std::string("KEY=") + kKey + "\n")}) {
            EXPECT_TRUE(holds_known_secret(with));
            auto red = redact_known_secrets(with);
            ASSERT_TRUE(red);
            EXPECT_EQ(red->find(unread), std::string::npos);
            EXPECT_FALSE(holds_known_secret(*red));
        }
    }
}

// A long blob behind a comment's mark, one of whose lines is marked again with what could be the
// blob's own characters ("# //", the line two characters shorter): the key whose encoding goes on
// across that line is found, though only the reading that takes that mark out holds it whole.
TEST_F(KnownSecrets, AKeyAcrossALineOfABlobMarkedAgainIsFound) {
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    auto noise = [&](std::size_t n) {
        std::string out;
        while (out.size() < n) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            out += static_cast<char>(x & 0xff);
        }
        return out;
    };
    // The key's body cut in two halves shorter than a piece, at the start of line 200.
    const std::string key = kKey;
    constexpr std::size_t kLine = 200, kBytesPerLine = 57;
    const std::string data =
        noise(kLine * kBytesPerLine - (4 + 3 + 15)) + "KEY=" + key + "\n" + noise(30000);
    const std::string blob = base64(data);
    for (const std::string mark : {"# ", "> ", "    "}) {
        for (std::size_t again : {kLine, kLine + 40}) {
            std::string text;
            for (std::size_t i = 0, line = 0; i < blob.size(); ++line) {
                const std::size_t width = line == again ? 74 : 76;
                text += mark + (line == again ? "//" : "") + blob.substr(i, width) + "\n";
                i += width;
            }
            SCOPED_TRACE(fmt::format("mark '{}', line {} marked again", mark, again));
            EXPECT_TRUE(holds_known_secret(text));
            auto red = redact_known_secrets(text);
            ASSERT_TRUE(red);
            EXPECT_FALSE(holds_known_secret(*red));
            EXPECT_EQ(red->find("could not read to the end"), std::string::npos);
        }
    }
}

// A redacted run ends where its encoding ends: the line after it (a file name in grep's answer, a
// word) is kept whole, however much it looks like more of the run.
TEST_F(KnownSecrets, ARedactedRunTakesNothingOfTheNextLine) {
    const std::string key = kKey;
    for (const std::string& run :
         {key, base64(key), base64(key).substr(0, 30), hex(key), "r0," + base64(key)}) {
        for (const std::string& next :
             {"notes.txt:1:match", "b.txt", "QUJDREVGR0hJSktM.txt:2:x", "a", "word and more"}) {
            const std::string text = run + "\n" + next + "\n";
            SCOPED_TRACE(text);
            auto red = redact_known_secrets(text);
            ASSERT_TRUE(red);
            EXPECT_TRUE(red->ends_with("]\n" + next + "\n")) << *red;
        }
    }
    // A line the key's encoding goes on into is the run's: its last characters are taken out
    // with the rest, not left for the next line's sake.
    const std::string run = base64(std::string(30, 'x') + key);
    const std::string split = run.substr(0, run.size() - 10) + "\n" + run.substr(run.size() - 10) +
                              "\nnotes.txt:1:match\n";
    auto red = redact_known_secrets(split);
    ASSERT_TRUE(red);
    EXPECT_EQ(red->find(run.substr(run.size() - 10)), std::string::npos) << *red;
    EXPECT_TRUE(red->ends_with("]\nnotes.txt:1:match\n")) << *red;
}

// Encoded runs are read as far as the shortest secret needs: a secret of ten characters is
// still found in every encoding the check reads, while a longer one alone leaves identifiers of
// code too short to encode a piece of it unread.
TEST_F(KnownSecrets, AShortSecretIsReadInEveryEncoding) {
    const std::string short_one = "Xq7Lm2Pz9K";
    remember_secret(short_one, "short");
    for (const std::string& form : {short_one, base64(short_one), hex(short_one), base32(short_one),
                                    "x=" + base64(base64(short_one)) + ";"}) {
        EXPECT_TRUE(holds_known_secret(form)) << form;
        auto red = redact_known_secrets(form);
        ASSERT_TRUE(red) << form;
        EXPECT_FALSE(holds_known_secret(*red)) << *red;
    }
    forget_secrets();
}

}  // namespace
}  // namespace zv::platform

namespace zv::platform {
namespace {

// Esc during a redaction: nothing more is decoded once the flag is raised, so what was left to
// read is taken out as unread (a large text stops at once, not after reading it all); the same
// text redacts to its key's name without one.
TEST_F(KnownSecrets, ARaisedCancelEndsTheReading) {
    std::string blob;
    for (int i = 0; i < 2000; ++i) blob += "line " + std::to_string(i) + " of the attachment\n";
    blob += "api_key = " + std::string(kKey) + "\n";
    std::string text = "attachment:\n";
    const std::string b64 = base64(blob);
    for (std::size_t i = 0; i < b64.size(); i += 76) text += b64.substr(i, 76) + "\n";
    const auto whole = redact_known_secrets(text);
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->find("[redacted: ZORVINTA_API_KEY]"), std::string::npos);
    CancelFlag esc;
    esc.cancel();
    const auto cut = redact_known_secrets(text, &esc);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->find("[redacted: ZORVINTA_API_KEY]"), std::string::npos) << *cut;
    EXPECT_NE(cut->find("could not read to the end"), std::string::npos);
}

// A redaction ends in a text the check finds clean, whatever the first pass left: a diff whose
// base64 lines hold the key percent-encoded among other bytes, the key at any place of them.
// (Where the key's encoding stands across the "+" that starts each line, it is not found at all:
// a diff's marks are not read as a wrap's.)
TEST_F(KnownSecrets, ARedactedTextHoldsNothingTheCheckFinds) {
    std::string percent;
    for (unsigned char c : std::string(kKey)) percent += fmt::format("%{:02X}", c);
    std::size_t found = 0;
    for (std::size_t lead = 0; lead < 120; lead += 7) {
        std::string bytes(lead, 'x');
        bytes += "\nAPI_KEY=" + percent + "\n" + std::string(200, 'y');
        const std::string b64 = base64(bytes);
        std::string text = "diff --git a/f b/f\n@@ -0,0 +1,9 @@\n";
        for (std::size_t i = 0; i < b64.size(); i += 76) text += "+" + b64.substr(i, 76) + "\n";
        SCOPED_TRACE(lead);
        const auto red = redact_known_secrets(text);
        EXPECT_EQ(red.has_value(), holds_known_secret(text));
        if (!red) continue;
        ++found;
        EXPECT_FALSE(holds_known_secret(*red)) << *red;
        EXPECT_TRUE(red->starts_with("diff --git a/f b/f\n@@ -0,0 +1,9 @@\n")) << *red;
    }
    EXPECT_GT(found, 12u);
}

// A pin holds the secrets known when it was made for its thread and for a copy made on another
// (a helper of the same walk), without asking the sources at every check; the checks made outside
// it, and on its thread after it, see what was learned meanwhile.
TEST_F(KnownSecrets, APinHoldsItsSetWhileItLives) {
    const std::string later = "ghp_LEARNEDlater0123456789abcdefABCDEF";
    // The source stays for the rest of the process: it counts into a static.
    static std::atomic<int> asked{0};
    add_secret_source([] { ++asked; });
    const auto before = known_secrets_generation();
    {
        const PinnedSecrets pin;
        const int asked_at_pin = asked.load();
        remember_secret(later, "token");
        EXPECT_TRUE(holds_known_secret(std::string("x ") + kKey));
        EXPECT_FALSE(holds_known_secret("x " + later));
        EXPECT_EQ(known_secrets_generation(), before);
        bool helper_saw = true, outside_saw = false;
        std::thread([&] {
            const PinnedSecrets on_helper(pin);
            helper_saw = holds_known_secret("x " + later);
        }).join();
        std::thread([&] { outside_saw = holds_known_secret("x " + later); }).join();
        EXPECT_FALSE(helper_saw);
        EXPECT_TRUE(outside_saw);
        const int asked_outside = asked.load();
        for (int i = 0; i < 100; ++i) holds_known_secret("nothing here");
        EXPECT_EQ(asked, asked_outside);
        EXPECT_GT(asked_outside, asked_at_pin);  // the thread outside the pin asked
    }
    EXPECT_TRUE(holds_known_secret("x " + later));
    EXPECT_NE(known_secrets_generation(), before);
}

}  // namespace
}  // namespace zv::platform
