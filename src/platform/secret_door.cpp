// The secret check in place and over JSON values, with a memory of texts found clean.
#include "platform/secret_door.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/known_secrets.hpp"
#include "platform/os_error.hpp"
#include "runtime/log.hpp"
#include "runtime/siphash.hpp"

namespace zv::platform {
namespace {

// A conversation of a long session is a few thousand texts; past this the memory starts again.
constexpr std::size_t kRememberedTexts = std::size_t(1) << 16;

struct CleanTexts {
    std::mutex mu;  // guards everything below
    std::array<std::uint64_t, 2> key{};
    bool keyed = false;
    std::uint64_t generation = 0;
    std::unordered_set<std::uint64_t> hashes;
};

CleanTexts& clean_texts() {
    static CleanTexts c;
    return c;
}

// The hash under the process's own random key, so that no text can be made to collide with a
// clean one on purpose; nothing when the system gives no random bytes (getrandom failing for
// another reason than a signal): the text is then checked every time, not remembered.
std::optional<std::uint64_t> keyed_hash(CleanTexts& c, std::string_view text) {
    if (!c.keyed) {
        std::size_t got = 0;
        auto* p = reinterpret_cast<unsigned char*>(c.key.data());
        while (got < sizeof(c.key)) {
            auto n = ::getrandom(p + got, sizeof(c.key) - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            zv::log::get("zorvinta_platform::secrets")
                .warn("No random key for the memory of clean texts ({}): each text is checked",
                      n < 0 ? sys_error(errno) : std::string("no bytes"));
            return std::nullopt;
        }
        c.keyed = true;
    }
    return siphash(text, c.key[0], c.key[1], 2, 4);
}

}  // namespace

bool redact_in_place(std::string& text) {
    auto clean = redact_known_secrets(text);
    if (!clean) return false;
    text = std::move(*clean);
    return true;
}

bool redact_json_texts(nlohmann::json& value) {
    if (value.is_string()) return redact_in_place(value.get_ref<std::string&>());
    bool changed = false;
    if (value.is_array()) {
        for (auto& item : value) changed |= redact_json_texts(item);
        return changed;
    }
    if (!value.is_object()) return false;
    bool key_changed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        changed |= redact_json_texts(it.value());
        if (holds_known_secret(it.key())) key_changed = true;
    }
    if (!key_changed) return changed;
    nlohmann::json rebuilt = nlohmann::json::object();
    for (auto& [k, v] : value.items()) {
        std::string name = k;
        redact_in_place(name);
        std::string unique = name;
        for (int n = 2; rebuilt.contains(unique); ++n)
            unique = name + " (" + std::to_string(n) + ")";
        rebuilt[unique] = std::move(v);
    }
    value = std::move(rebuilt);
    return true;
}

bool holds_known_secret_remembered(std::string_view text) {
    if (!knows_secrets()) return false;
    auto& c = clean_texts();
    const auto generation = known_secrets_generation();
    std::uint64_t h = 0;
    {
        std::lock_guard lk(c.mu);
        if (c.generation != generation) {
            c.hashes.clear();
            c.generation = generation;
        }
        const auto hashed = keyed_hash(c, text);
        if (!hashed) return holds_known_secret(text);
        h = *hashed;
        if (c.hashes.count(h)) return false;
    }
    if (holds_known_secret(text)) return true;
    std::lock_guard lk(c.mu);
    if (c.generation != generation) return false;
    if (c.hashes.size() >= kRememberedTexts) c.hashes.clear();
    c.hashes.insert(h);
    return false;
}

}  // namespace zv::platform
