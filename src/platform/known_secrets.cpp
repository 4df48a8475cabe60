// The process-wide set of secret values and the search for them in outgoing text.
#include "platform/known_secrets.hpp"

#include <algorithm>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "platform/child_env.hpp"
#include "runtime/ascii_text.hpp"

namespace zv::platform {
namespace {

constexpr std::size_t kShortest = 8;

std::mutex secrets_mu;  // guards secrets()
std::vector<std::string>& secrets() {
    static std::vector<std::string> values;
    return values;
}

std::vector<std::string> environment_secrets() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = kv.substr(0, eq);
        auto value = kv.substr(eq + 1);
        if (value.size() < kShortest) continue;
        if (name.ends_with("_API_KEY") || is_secret_variable(name, value))
            out.emplace_back(value);
    }
    return out;
}

}  // namespace

void remember_secret(std::string_view value) {
    if (value.size() < kShortest) return;
    std::lock_guard lk(secrets_mu);
    auto& v = secrets();
    if (std::find(v.begin(), v.end(), value) == v.end()) v.emplace_back(value);
}

void forget_secrets() {
    std::lock_guard lk(secrets_mu);
    secrets().clear();
}

bool holds_known_secret(std::string_view text) {
    std::vector<std::string> values = environment_secrets();
    {
        std::lock_guard lk(secrets_mu);
        values.insert(values.end(), secrets().begin(), secrets().end());
    }
    if (values.empty()) return false;
    std::string once = percent_decoded(text, false);
    std::string once_plus = percent_decoded(text, true);
    std::string twice = percent_decoded(once, true);
    for (const auto& v : values)
        for (std::string_view form : {text, std::string_view(once), std::string_view(once_plus),
                                      std::string_view(twice)})
            if (form.find(v) != std::string_view::npos) return true;
    return false;
}

}  // namespace zv::platform
