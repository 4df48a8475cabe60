// The outgoing check and the redaction of a tool result over 1 MB of ordinary text holding no
// secret (prose, code, HTML with entities, JSON with escapes, hashes, addresses, version numbers,
// a base64 blob), with a key known: both run on every request and every tool result; and the check
// over 4 MB of dense base64 (a one-line JSON blob), which read_file and grep judge whole.
// Targets, one core: 100 MB/s on ordinary text, 20 MB/s on dense base64 (bytes_per_second).
// Measured on a loaded 8-core machine (CPU time, median of 5): before the forms of character
// references, escapes, separated hex, one character at a time, base32 and ROT13 were read, about
// 53 ms each; with them, about 95 ms each. Fastest of ten on a busy machine: 58 ms (check) and
// 64 ms (redaction) before tag characters, UTF-16 texts, "%u" escapes and base32hex were read;
// about 79 ms each with them (13 MB/s), and 1 MB/s on dense base64. With byte classes from a table,
// hex and base32 looked for only inside base64 runs and decodings read again only where they could
// hold a written form: 42 MB/s on ordinary text and 5.4 MB/s on dense base64 (targets not met).
// With each decoded form looked for in a pass of its own free of branches noise mispredicts, runs
// found a run's length at a time and no copy of a blob made (median of 5, on a core of its own):
// 105-112 MB/s on ordinary text and 26-28 MB/s on dense base64. On this machine three of the eight
// cores run it at about 65 and 20 MB/s (their other thread busy): `taskset -c N` shows which.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/known_secrets.hpp"
#include "run_benchmarks.hpp"

namespace {

std::string ordinary_text() {
    const char* lines[] = {
        "The quick brown fox jumps over the lazy dog, and then it rests for a while.\n",
        "    for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight * 2;\n",
        "<p>Fish &amp; chips &lt;3 &#8212; caf&eacute; &#x2014; &quot;quoted&quot;</p>\n",
        R"({"name": "caf\u00e9 \u2014 na\u00efve", "path": "C:\\temp\\x", "n": "\x41\x42"})"
        "\n",
        "commit 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39 (HEAD -> main, origin/main)\n",
        "eth0: link/ether 00:1a:2b:3c:4d:5e brd ff:ff:ff:ff:ff:ff mtu 1500 version 1.2.3.4\n",
        "Requires: libfoo >= 2.10.4, libbar-dev (= 0.9.12-3ubuntu1), python3.11\n",
        "aGVsbG8gd29ybGQsIHRoaXMgaXMgYSBiYXNlNjQgYmxvYiBvZiBub3RoaW5nIGF0IGFsbCBzZWNyZXQ=\n",
        "GET /api/v1/items?q=hello%20world&sort=desc HTTP/1.1 200 OK 1532 bytes 0.012s\n",
        "- [x] item one, - [ ] item two; a.b.c.d e-f-g h:i:j =-=-=-=-=-=-=-=-=-=-=-=\n",
    };
    std::string text;
    while (text.size() < (1u << 20))
        for (const char* l : lines) text += l;
    return text;
}

void set_key() {
    ::setenv("ZORVINTA_API_KEY", "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8", 1);
}

void BM_OutgoingCheck(benchmark::State& state) {
    set_key();
    const std::string text = ordinary_text();
    for (auto _ : state) benchmark::DoNotOptimize(zv::platform::holds_known_secret(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutgoingCheck)->Unit(benchmark::kMillisecond);

void BM_OutgoingCheckDenseBase64(benchmark::State& state) {
    set_key();
    std::string text = "{\"blob\":\"";
    std::uint32_t x = 2463534242u;
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (text.size() < (4u << 20)) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        text += a[x % 64];
    }
    text += "\"}";
    for (auto _ : state) benchmark::DoNotOptimize(zv::platform::holds_known_secret(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutgoingCheckDenseBase64)->Unit(benchmark::kMillisecond);

void BM_Redaction(benchmark::State& state) {
    set_key();
    const std::string text = ordinary_text();
    for (auto _ : state) benchmark::DoNotOptimize(zv::platform::redact_known_secrets(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redaction)->Unit(benchmark::kMillisecond);

// The encoded data of ordinary files, 4 MB each: base64 wrapped at 76 columns as `base64` writes
// it, the same behind "# " and "> " (a commented or quoted blob), lines of "# AAAAAAAAAA", and a
// ConfigMap's binaryData (a binary with long runs of zero bytes, base64 indented under a "|"
// block). None holds a secret; each must be read to its end, no slower than the check before its
// wrapped runs were read across marked lines.
std::string binary_bytes(std::size_t n, bool zero_runs) {
    std::string out;
    std::uint32_t x = 2463534242u;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (zero_runs && x % 7 == 0)
            out.append(64 + x % 512, '\0');
        else
            out += static_cast<char>(x & 0xff);
    }
    out.resize(n);
    return out;
}

std::string base64_lines(std::string_view bytes, std::string_view mark, std::size_t width = 76) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        auto v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                 (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                 std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        for (int k = 18; k >= 0; k -= 6) flat += a[(v >> k) & 63];
    }
    std::string out;
    for (std::size_t at = 0; at < flat.size(); at += width) {
        out += mark;
        out += flat.substr(at, width);
        out += '\n';
    }
    return out;
}

enum class Corpus { Wrapped, Commented, Quoted, RunsOfA, ConfigMap };

std::string corpus(Corpus c) {
    constexpr std::size_t size = 4u << 20;
    switch (c) {
        case Corpus::Wrapped:
            return base64_lines(binary_bytes(size * 3 / 4 * 76 / 77, false), "");
        case Corpus::Commented:
            return base64_lines(binary_bytes(size * 3 / 4 * 76 / 79, false), "# ");
        case Corpus::Quoted:
            return base64_lines(binary_bytes(size * 3 / 4 * 76 / 79, true), "> ");
        case Corpus::RunsOfA: {
            std::string out;
            while (out.size() < size) out += "# AAAAAAAAAA\n";
            return out;
        }
        case Corpus::ConfigMap:
            return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: firmware\nbinaryData:\n"
                   "  blob.bin: |\n" +
                   base64_lines(binary_bytes(size * 3 / 4 * 76 / 81, true), "    ");
    }
    return {};
}

void BM_EncodedData(benchmark::State& state) {
    set_key();
    const std::string text = corpus(static_cast<Corpus>(state.range(0)));
    const bool redact = state.range(1) != 0;
    bool found = false;
    for (auto _ : state) {
        if (redact)
            found = zv::platform::redact_known_secrets(text).has_value();
        else
            found = zv::platform::holds_known_secret(text);
        benchmark::DoNotOptimize(found);
    }
    // 1: the check found something in data that holds no secret (it could not read it to the end).
    state.counters["refused"] = found ? 1 : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodedData)
    ->ArgNames({"corpus", "redact"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(argc, argv,
                          "one core: check and redaction at 100 MB/s or more on ordinary text, "
                          "the check at 20 MB/s or more on dense base64 (bytes_per_second)");
}
