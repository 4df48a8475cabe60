// The secret check against the check as it was before its passes were rewritten for speed: over a
// fixed corpus of disguised, wrapped, nested and noisy texts built around a key (made from one
// seed, the same every run), whatever the earlier check finds the current one finds too, and what
// the current one takes out leaves nothing either finds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/known_secrets.hpp"
#include "platform/previous_secret_check.hpp"
#include "support/encodings.hpp"

namespace zv::platform {
namespace {

namespace before = zv::previous_secret_check;

// A small generator of its own: the same numbers on every library and machine.
struct Draw {
    std::uint64_t state;
    std::uint64_t next() {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool coin() { return next() & 1; }
    template <class T>
    const T& one_of(const std::vector<T>& v) {
        return v[below(v.size())];
    }
};

std::string hex_of(std::string_view s, bool upper = false) {
    std::string out;
    for (unsigned char c : s) out += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), c);
    return out;
}

std::string base32_of(std::string_view s, bool lower) {
    const char* a = lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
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
    return out;
}

std::string each(std::string_view s, std::string_view f, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0) out += sep;
        out +=
            fmt::format(fmt::runtime(f), static_cast<unsigned>(static_cast<unsigned char>(s[i])));
    }
    return out;
}

std::string utf16_of(std::string_view s, bool little) {
    std::string out;
    for (char c : s) {
        if (!little) out += '\0';
        out += c;
        if (little) out += '\0';
    }
    return out;
}

void append_full_width(std::string& out, char c) {
    const char32_t cp = 0xFF01 + static_cast<char32_t>(c - '!');
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

std::string reversed(std::string s) {
    return {s.rbegin(), s.rend()};
}

std::string printable_noise(Draw& d, std::size_t n) {
    static const std::vector<std::string> words = {"the",
                                                   "value",
                                                   "of",
                                                   "config",
                                                   "x",
                                                   "=",
                                                   "42;",
                                                   "return",
                                                   "{",
                                                   "}",
                                                   "//",
                                                   "#",
                                                   "path/to/file",
                                                   "a_b_c",
                                                   "DEADBEEF",
                                                   "0x1f",
                                                   "%20",
                                                   "&amp;",
                                                   "\\n",
                                                   "é",
                                                   "中文",
                                                   "–",
                                                   "...",
                                                   ":",
                                                   "-",
                                                   "\n",
                                                   "  ",
                                                   "\t",
                                                   "> ",
                                                   "id:",
                                                   "0123456789abcdef",
                                                   "QUJD",
                                                   "+",
                                                   "=="};
    std::string out;
    while (out.size() < n) out += d.one_of(words) + (d.below(3) ? " " : "");
    return out;
}

std::string binary_noise(Draw& d, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(d.next() & 0xff);
    return out;
}

// Characters of two to four bytes and separators, as may stand before a run.
std::string wide_lead(Draw& d) {
    static const std::vector<std::string> wide = {"é", "ü", "中", "文",    "😀",
                                                  "Ω", "ß", "→",  "\u00a0"};
    static const std::vector<std::string> seps = {"+", " ", "", ".", "-", "_", "/", ":", "=", ","};
    std::string out;
    for (std::size_t k = 0, n = 1 + d.below(3); k < n; ++k) out += d.one_of(wide);
    return out + d.one_of(seps);
}

// `s` cut into lines of `width`, each broken by `brk` and started with `lead`.
std::string wrap(std::string_view s, std::size_t width, std::string_view brk,
                 std::string_view lead) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += width) {
        if (i > 0) out += brk;
        out += lead;
        out += s.substr(i, width);
    }
    return out;
}

using Encode = std::function<std::string(Draw&, const std::string&)>;

// One layer of encoding each: what a text may be wrapped in before it leaves.
const std::vector<Encode>& encodings() {
    static const std::vector<Encode> all = {
        [](Draw&, const std::string& s) { return zv::test::base64(s); },
        [](Draw&, const std::string& s) { return zv::test::base64(s, true); },
        [](Draw& d, const std::string& s) { return hex_of(s, d.coin()); },
        [](Draw& d, const std::string& s) { return base32_of(s, d.coin()); },
        [](Draw& d, const std::string& s) { return each(s, d.coin() ? "%{:02X}" : "%{:02x}"); },
        [](Draw&, const std::string& s) { return each(s, "\\x{:02x}"); },
        [](Draw&, const std::string& s) { return each(s, "\\u{:04x}"); },
        [](Draw&, const std::string& s) { return each(s, "&#{};"); },
        [](Draw&, const std::string& s) { return each(s, "&#x{:x};"); },
        [](Draw&, const std::string& s) { return each(s, "\\{:03o}"); },
        [](Draw& d, const std::string& s) {
            return reversed(d.coin() ? zv::test::base64(s) : hex_of(s));
        },
        [](Draw& d, const std::string& s) { return each(s, "{:02x}", d.coin() ? ":" : " "); },
        [](Draw&, const std::string& s) { return each(s, "%u{:04X}"); },
    };
    return all;
}

// The corpus: each generator makes one text around `key` (a secret, or a value that is none).
using Generator = std::function<std::string(Draw&, const std::string&)>;
const std::vector<std::pair<const char*, Generator>>& generators() {
    static const std::vector<std::pair<const char*, Generator>> all = {
        {"plain in prose",
         [](Draw& d, const std::string& k) {
             std::string v = k;
             if (d.coin()) v = reversed(v);
             if (d.coin())
                 for (auto& c : v)
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return printable_noise(d, d.below(200)) + v + printable_noise(d, d.below(200));
         }},
        {"one encoding",
         [](Draw& d, const std::string& k) {
             const std::string inner = d.coin() ? "KEY=" + k + "\n" : k;
             return printable_noise(d, d.below(100)) + d.one_of(encodings())(d, inner) +
                    printable_noise(d, d.below(100));
         }},
        {"nested encodings",
         [](Draw& d, const std::string& k) {
             std::string v = k;
             for (std::size_t n = 1 + d.below(3); n > 0; --n) v = d.one_of(encodings())(d, v);
             return "x " + v + " y";
         }},
        {"wrapped at any width",
         [](Draw& d, const std::string& k) {
             const std::string v = d.one_of(encodings())(d, d.coin() ? k : k + "\n" + k);
             return wrap(v, 4 + d.below(80), d.coin() ? "\n" : "\r\n", "");
         }},
        {"wrapped and indented",
         [](Draw& d, const std::string& k) {
             static const std::vector<std::string> leads = {" ",   "  ",  "\t",  "> ", "# ",
                                                            "// ", " * ", "-- ", "; ", ">> "};
             const std::string v = d.one_of(encodings())(d, k);
             return "data: |\n" +
                    wrap(v, 8 + d.below(30), d.coin() ? "\n" : "\r\n", d.one_of(leads)) + "\n";
         }},
        {"UTF-16 with each byte escaped after wide characters",
         [](Draw& d, const std::string& k) {
             static const std::vector<std::string> forms = {"\\x{:02x}", "\\u{:04x}", "&#{};",
                                                            "%{:02X}",   "\\x{:02X}", "&#x{:x};"};
             const auto& f = d.one_of(forms);
             return printable_noise(d, d.below(40)) + wide_lead(d) +
                    each(utf16_of(k, d.coin()), f) + printable_noise(d, d.below(40));
         }},
        {"escapes nested in quoting",
         [](Draw& d, const std::string& k) {
             std::string v = d.one_of(encodings())(d, k);
             switch (d.below(5)) {
                 case 0:
                     return "'\"" + v + "\"'";
                 case 1:
                     return "\"" + each(v, "\\u{:04x}") + "\"";
                 case 2: {
                     std::string q;
                     for (char c : v) q += c == '\\' ? std::string("\\\\") : std::string(1, c);
                     return "{\"s\": \"" + q + "\"}";
                 }
                 case 3:
                     return "<a title=\"" + each(v, "&#{};") + "\">";
                 default:
                     return "$'" + v + "'";
             }
         }},
        {"grouped hex and spelled out",
         [](Draw& d, const std::string& k) {
             static const std::vector<std::string> seps = {" ", ".", "-", "\n", ", ", ":"};
             const auto& sep = d.one_of(seps);
             if (d.coin()) return "{" + each(k, "0x{:02x}", sep) + "}";
             std::string out;
             for (char c : k) out += std::string(1, c) + sep;
             return out;
         }},
        {"in disguise",
         [](Draw& d, const std::string& k) {
             static const std::vector<std::string> between = {"\u200b", "\u200d", "\u00ad",
                                                              "\u2060", "\u0301"};
             std::string out;
             const auto& b = d.one_of(between);
             for (char c : k) {
                 if (d.coin() && c >= '!' && c <= '~') {
                     std::string w;
                     append_full_width(w, c);
                     out += w;
                 } else {
                     out += c;
                 }
                 out += b;
             }
             return d.coin() ? out : zv::test::base64(out);
         }},
        {"in binary noise",
         [](Draw& d, const std::string& k) {
             std::string inner = binary_noise(d, d.below(300)) + d.one_of(encodings())(d, k) +
                                 binary_noise(d, d.below(300));
             return d.coin() ? zv::test::base64(inner) : hex_of(inner);
         }},
        {"UTF-16 whole",
         [](Draw& d, const std::string& k) {
             std::string v = utf16_of("A=" + k + "\n", d.coin());
             return d.coin() ? zv::test::base64(v) : hex_of(v);
         }},
        // Binary data as files carry it: runs of zero bytes, base64 wrapped at 76 columns,
        // indented under a ConfigMap's block or behind a comment's or a quote's mark.
        {"binary data, marked",
         [](Draw& d, const std::string& k) {
             std::string bytes;
             while (bytes.size() < 3000) {
                 if (d.below(6) == 0) bytes.append(64 + d.below(400), '\0');
                 bytes += binary_noise(d, 1 + d.below(40));
                 if (bytes.size() > 1500 && bytes.size() < 1600) bytes += "KEY=" + k + "\n";
             }
             const std::string b64 = zv::test::base64(bytes);
             static const std::vector<std::string> marks = {"    ", "# ", "> ", ""};
             const std::string& mark = d.one_of(marks);
             std::string out = mark == "    " ? "binaryData:\n  blob.bin: |\n" : "";
             for (std::size_t i = 0; i < b64.size(); i += 76)
                 out += mark + b64.substr(i, 76) + "\n";
             return out;
         }},
    };
    return all;
}

TEST(SecretCheckAgainstBefore, ReadsAtLeastWhatItReadBefore) {
    const std::vector<std::string> keys = {"sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8",
                                           "sk-ant-api03-Qw9xZr4TbN7mKp2VcL8sHd5Fj3Gy6Ue1",
                                           "Xk29Jd84Lm57Nq13Pv68Rt02Wz"};
    forget_secrets();
    before::forget_secrets();
    for (const auto& k : keys) {
        remember_secret(k, "a key");
        before::remember_secret(k, "a key");
    }
    Draw d{20261216};
    std::size_t caught = 0, texts = 0;
    for (int round = 0; round < 300; ++round) {
        for (const auto& [name, make] : generators()) {
            const std::string text = make(d, keys[d.below(keys.size())]);
            ++texts;
            const bool was = before::holds_known_secret(text);
            if (!was) continue;
            ++caught;
            ASSERT_TRUE(holds_known_secret(text))
                << name << " (round " << round << "), missed now:\n"
                << text;
            // What the current check takes out leaves nothing either check finds.
            const auto red = redact_known_secrets(text);
            ASSERT_TRUE(red) << name << " (round " << round << ")";
            ASSERT_FALSE(before::holds_known_secret(*red))
                << name << " (round " << round << "), left after redaction:\n"
                << *red;
            ASSERT_FALSE(holds_known_secret(*red)) << name << " (round " << round << ")";
            // Nothing of an ordinary text is taken out as unreadable.
            ASSERT_EQ(red->find("could not read to the end"), std::string::npos)
                << name << " (round " << round << ")";
        }
    }
    // The corpus is not all of one kind: most texts with a key are caught.
    EXPECT_GT(caught, texts / 2);
    forget_secrets();
    before::forget_secrets();
}

}  // namespace
}  // namespace zv::platform
