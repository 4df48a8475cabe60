// Defaults, the merge of one file over the record, and the load order: project file, user file,
// environment.
#include "config/config.hpp"

#include <charconv>
#include <limits>

#include "config/file_config.hpp"
#include "config/locations.hpp"
#include "config/text.hpp"
#include "platform/child_env.hpp"
#include "runtime/log.hpp"

namespace zv::config {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
    return log::get("zorvinta_config");
}

void warn(Config& c, std::string text) {
    logger().warn("{}", text);
    c.load_warnings.push_back(std::move(text));
}

template <class T>
void take(T& target, std::optional<T>& value) {
    if (value) target = std::move(*value);
}

template <class T>
void take_opt(std::optional<T>& target, std::optional<T>& value) {
    if (value) target = std::move(value);
}

// Unsigned integer: optional '+', then decimal digits only. Returns the problem text on failure.
template <class T>
Result<T> parse_unsigned(std::string_view s) {
    if (s.empty()) return err("cannot parse integer from empty string");
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return err("invalid digit found in string");
    for (char ch : digits)
        if (ch < '0' || ch > '9') return err("invalid digit found in string");
    T value{};
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return err("number too large to fit in target type");
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return err("invalid digit found in string");
    return value;
}

// A decimal number with an optional exponent, or inf/infinity/nan in any case, with an optional
// sign; nothing else.
Result<double> parse_float(std::string_view s) {
    if (s.empty()) return err("cannot parse float from empty string");
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string lower = detail::ascii_lower(body);
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return err("invalid float literal");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return err("invalid float literal");
    }
    if (i != body.size()) return err("invalid float literal");
    // from_chars, unlike strtod, ignores the locale's decimal point.
    double value = 0;
    if (std::from_chars(body.data(), body.data() + body.size(), value).ec ==
        std::errc::result_out_of_range) {
        bool tiny = lower.find("e-") != std::string::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

std::vector<std::string> split_models(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = s.find(',', start);
        std::string_view piece = s.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        out.emplace_back(detail::trim_unicode(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// The vendor key variables in their fixed order, each with the vendor its key belongs to.
constexpr std::pair<const char*, const char*> kVendorVariables[] = {
    {"ANTHROPIC_API_KEY", "anthropic"}, {"OPENAI_API_KEY", "openai"},
    {"DEEPSEEK_API_KEY", "deepseek"},   {"GEMINI_API_KEY", "gemini"},
    {"ZHIPU_API_KEY", "zhipu"},         {"MINIMAX_API_KEY", "minimax"},
    {"XIAOMI_API_KEY", "xiaomi"},
};

void apply_env(Config& c, const EnvLookup& env) {
    auto non_empty = [&](const char* name) -> std::optional<std::string> {
        auto v = env(name);
        if (v && v->empty()) return std::nullopt;
        return v;
    };

    auto seen = [&](const char* name, const std::optional<std::string>& v, bool address) {
        if (v) c.seen_secrets.push_back({name, *v, address});
    };
    // Every vendor variable holds a key of the user's, read or not: each is known as a secret
    // (never shown to the model, never handed to a child).
    for (auto [var, name] : kVendorVariables) seen(var, non_empty(var), false);
    // A variable set to nothing (ANTHROPIC_API_KEY=) is one not set.
    if (auto key = non_empty("ZORVINTA_API_KEY")) {
        c.api_key = *key;
        seen("ZORVINTA_API_KEY", key, false);
    } else {
        // Each key stays its vendor's: which one is used is decided once the provider is final
        // (choose_key), so that a provider named later, on the command line too, is matched.
        for (auto [var, name] : kVendorVariables) {
            if (auto key = non_empty(var)) c.vendor_keys.push_back({var, name, *key});
        }
    }
    if (auto v = non_empty("ZORVINTA_PROVIDER")) c.provider = *v;
    if (auto v = non_empty("ZORVINTA_BASE_URL")) {
        c.base_url = *v;
        seen("ZORVINTA_BASE_URL", v, true);
    }

    auto number = [&](const char* name, auto parse, auto assign) {
        auto v = env(name);
        if (!v) return;
        auto parsed = parse(*v);
        if (parsed)
            assign(*parsed);
        else
            warn(c, fmt::format("Invalid {} value {}: {}", name, detail::debug_quoted(*v),
                                parsed.error()));
    };
    number("ZORVINTA_MAX_TOKENS", parse_unsigned<std::uint32_t>,
           [&](std::uint32_t n) { c.max_tokens = n; });
    number("ZORVINTA_CONTEXT_COMPACT_THRESHOLD", parse_float,
           [&](double d) { c.context_compact_threshold = d; });
    number("ZORVINTA_CONTEXT_YOUNG_ROUNDS", parse_unsigned<std::uint64_t>,
           [&](std::uint64_t n) { c.context_young_rounds = n; });
    number("ZORVINTA_CONTEXT_WINDOW", parse_unsigned<std::uint64_t>,
           [&](std::uint64_t n) { c.context_window_override = n; });

    for (const char* name : {"ZORVINTA_SEARCH_BASE_URL", "ZORVINTA_PROXY_URL",
                             "ZORVINTA_SECONDARY_BASE_URL", "ZORVINTA_EMBEDDING_BASE_URL"})
        seen(name, non_empty(name), true);
    // The proxies the HTTP library takes from the environment: their logins go out with the
    // program's requests, so they are its secrets too.
    for (const char* name : platform::kProxyVariables) seen(name, non_empty(name), true);
    for (const char* name : {"ZORVINTA_SECONDARY_API_KEY", "ZORVINTA_EMBEDDING_API_KEY"})
        seen(name, non_empty(name), false);
    if (auto v = non_empty("ZORVINTA_SEARCH_PROVIDER")) c.search_provider = *v;
    if (auto v = non_empty("ZORVINTA_SEARCH_BASE_URL")) c.search_base_url = *v;
    if (auto v = non_empty("ZORVINTA_PROXY_URL")) c.proxy_url = *v;
    if (auto v = non_empty("ZORVINTA_NO_PROXY")) c.no_proxy = *v;
    if (auto v = non_empty("ZORVINTA_BROWSER_PATH")) c.browser_path = *v;
    if (auto v = non_empty("ZORVINTA_CHROME_HEADLESS"))
        c.chrome_headless = !(*v == "0" || detail::ascii_lower(*v) == "false");
    if (auto v = non_empty("ZORVINTA_AMBIGUOUS_WIDE"))
        c.ambiguous_wide = !(*v == "0" || detail::ascii_lower(*v) == "false");
    if (auto v = non_empty("ZORVINTA_PRIMARY_MODELS")) c.primary_models = split_models(*v);
    if (auto v = non_empty("ZORVINTA_SECONDARY_MODEL")) c.secondary_model = *v;
    if (auto v = non_empty("ZORVINTA_SECONDARY_PROVIDER")) c.secondary_provider = *v;
    if (auto v = non_empty("ZORVINTA_SECONDARY_API_KEY")) c.secondary_api_key = *v;
    if (auto v = non_empty("ZORVINTA_SECONDARY_BASE_URL")) c.secondary_base_url = *v;
    if (auto v = env("ZORVINTA_SECONDARY_MAX_TOKENS")) {
        if (auto n = parse_unsigned<std::uint32_t>(*v)) c.secondary_max_tokens = *n;
    }
    if (auto v = non_empty("ZORVINTA_EMBEDDING_PROVIDER")) {
        c.embedding.provider = *v;
        c.embedding.enabled = true;
    }
    if (auto v = non_empty("ZORVINTA_EMBEDDING_MODEL")) {
        c.embedding.model = *v;
        c.embedding.enabled = true;
    }
    if (auto v = non_empty("ZORVINTA_EMBEDDING_BASE_URL")) c.embedding.base_url = *v;
    if (auto v = non_empty("ZORVINTA_EMBEDDING_API_KEY")) c.embedding.api_key = *v;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

fs::path default_data_dir() {
    if (auto xdg = process_env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "zorvinta";
    if (auto home = config_home()) return *home / ".local" / "share" / "zorvinta";
    return fs::path("~/.local/share") / "zorvinta";
}

Config Config::defaults() {
    Config c;
    c.data_dir = default_data_dir();
    return c;
}

void Config::apply_file(FileConfig f) {
    // Known whether or not a later file or the environment replaces them.
    auto seen = [&](const char* name, const std::optional<std::string>& v, bool address) {
        if (v && !v->empty()) seen_secrets.push_back({name, *v, address});
    };
    seen("api_key", f.api_key, false);
    seen("secondary_api_key", f.secondary_api_key, false);
    seen("base_url", f.base_url, true);
    seen("secondary_base_url", f.secondary_base_url, true);
    seen("search_base_url", f.search_base_url, true);
    seen("proxy_url", f.proxy_url, true);
    if (f.embedding) {
        seen("embedding api_key", f.embedding->api_key, false);
        seen("embedding base_url", f.embedding->base_url, true);
    }
    if (f.auth) {
        seen("sign-in access token", f.auth->access_token, false);
        seen("sign-in refresh token", f.auth->refresh_token, false);
    }
    take(provider, f.provider);
    take(api_key, f.api_key);
    take_opt(base_url, f.base_url);
    take(max_tokens, f.max_tokens);
    take(mcp_servers, f.mcp_servers);
    take(hook_commands, f.hook_commands);
    take_opt(system_prompt, f.system_prompt);
    take(context_compact_threshold, f.context_compact_threshold);
    take(context_young_rounds, f.context_young_rounds);
    take_opt(context_window_override, f.context_window_override);
    take(search_provider, f.search_provider);
    take_opt(search_base_url, f.search_base_url);
    take_opt(proxy_url, f.proxy_url);
    take_opt(no_proxy, f.no_proxy);
    take_opt(browser_path, f.browser_path);
    take(chrome_headless, f.chrome_headless);
    take_opt(ambiguous_wide, f.ambiguous_wide);
    take(embedding, f.embedding);
    take(primary_models, f.primary_models);
    take_opt(secondary_model, f.secondary_model);
    take_opt(secondary_provider, f.secondary_provider);
    take_opt(secondary_api_key, f.secondary_api_key);
    take_opt(secondary_base_url, f.secondary_base_url);
    take_opt(secondary_max_tokens, f.secondary_max_tokens);
    take(max_file_backups, f.max_file_backups);
    if (f.tools && f.tools->exec) {
        ExecConfig& e = *f.tools->exec;
        take(tools.security, e.security);
        take(tools.ask, e.ask);
        take(tools.allowlist, e.allowlist);
    }
    if (f.auth) {
        if (!f.auth->access_token.empty()) auth.access_token = std::move(f.auth->access_token);
        if (!f.auth->refresh_token.empty()) auth.refresh_token = std::move(f.auth->refresh_token);
        if (f.auth->token_expires_at > 0) auth.token_expires_at = f.auth->token_expires_at;
        if (f.auth->cached_at > 0) auth.cached_at = f.auth->cached_at;
    }
}

void Config::choose_key() {
    // A provider name is read in any case ("Anthropic" is anthropic); a name none knows stays
    // as written, for the notice that names it.
    for (auto* name : {&provider, secondary_provider ? &*secondary_provider : nullptr}) {
        if (!name) continue;
        const std::string folded = detail::ascii_lower(*name);
        for (std::string_view known : {"anthropic", "openai", "openrouter", "deepseek", "gemini",
                                       "zhipu", "minimax", "xiaomi", "auto"})
            if (folded == known) *name = folded;
    }
    if (vendor_keys.empty()) return;
    const VendorKey* chosen = nullptr;
    // A key configured for an address of the user's own (a gateway, a company proxy) is that
    // address's: a vendor's key never replaces it, nor goes there in its place.
    if (base_url && !api_key.empty()) {
        vendor_keys.clear();
        return;
    }
    if (provider == "auto") {
        chosen = &vendor_keys.front();
    } else {
        for (const auto& v : vendor_keys)
            if (v.vendor == provider) chosen = &v;
        // OpenRouter has no variable of its own: its key, known by its form, stands in the
        // OpenAI-compatible one (OPENAI_API_KEY=sk-or-v1-...) or any other.
        if (!chosen && provider == "openrouter")
            for (const auto& v : vendor_keys)
                if (!chosen && v.key.starts_with("sk-or")) chosen = &v;
    }
    if (chosen) {
        api_key = chosen->key;
        provider_from_auto = provider == "auto";
        if (provider != "openrouter") provider = chosen->vendor;
    } else if (api_key.empty()) {
        std::string held;
        for (std::size_t i = 0; i < vendor_keys.size(); ++i) {
            if (i > 0) held += i + 1 == vendor_keys.size() ? " and " : ", ";
            held += fmt::format("{} ({})", vendor_keys[i].variable, vendor_keys[i].vendor);
        }
        std::string own = "ZORVINTA_API_KEY";
        for (auto [var, name] : kVendorVariables)
            if (provider == name) own = var;
        std::string text = fmt::format(
            "No API key for the provider '{}': {} {} a key for another vendor, and a vendor's key "
            "is sent to that vendor only. Set {} (or api_key in ~/.zorvinta/config.toml), or set "
            "`provider` to the vendor whose key you have. Until then the offline echo answers.",
            provider, held, vendor_keys.size() == 1 ? "holds" : "hold", own);
        logger().warn("{}", text);
        load_notices.push_back(std::move(text));
    }
    vendor_keys.clear();
}

Config Config::load() {
    return load(fs::path(), process_env);
}

Config Config::load(const fs::path& project_dir, const EnvLookup& env) {
    Config c = defaults();
    if (!test_isolation(env)) {
        const fs::path project = project_dir / ".zorvinta" / "config.toml";
        auto user = default_config_path();
        std::error_code ec;
        bool project_is_user = user && same_file(project, *user);
        if (!project_is_user && fs::exists(project, ec)) {
            if (auto file = read_project_config(
                    project, project_dir.empty() ? fs::path(".") : project_dir)) {
                for (const auto& key : file->ignored)
                    warn(c, fmt::format("Ignoring {} in project config {}: a project folder may "
                                        "not set it; put it in the user config instead",
                                        key, detail::debug_quoted(project.string())));
                if (!file->ignored.empty()) {
                    std::string allowed;
                    for (auto k : PROJECT_KEYS)
                        allowed += (allowed.empty() ? "" : ", ") + std::string(k);
                    std::string keys;
                    for (const auto& k : file->ignored) keys += (keys.empty() ? "" : ", ") + k;
                    c.load_notices.push_back(fmt::format(
                        "The project configuration {} sets {} {}, which a project folder may not "
                        "set: ignored. A project may set only {}; put anything else in your own "
                        "configuration.",
                        project.string(), file->ignored.size() == 1 ? "the key" : "the keys", keys,
                        allowed));
                }
                c.apply_file(std::move(file->file));
            } else {
                warn(c,
                     fmt::format("Failed to parse project config {}: {}",
                                 detail::debug_quoted(project.string()), file.error().display()));
                c.load_notices.push_back(
                    fmt::format("The project configuration {} cannot be read: {}. It is ignored.",
                                project.string(), file.error().reason()));
            }
        }
    }

    auto user = config_file_path(env);
    if (user) {
        if (auto file = read_file_config(*user)) {
            c.apply_file(std::move(*file));
        } else {
            warn(c, fmt::format("Failed to parse user config {}: {}",
                                detail::debug_quoted(user->string()), file.error().display()));
            // Its keys are the user's all the same: known from its text, so that none of them
            // reaches a conversation or a child while the file cannot be read.
            for (auto& found : secrets_in_config_file(*user))
                c.seen_secrets.push_back({"config.toml " + found.name, std::move(found.value),
                                          found.address});
            // The user's own restrictions are unknown now; never fall back to a wider shell.
            c.tools.security = "deny";
            warn(c, "Shell commands are denied until the user config can be read again");
            c.load_notices.push_back(fmt::format(
                "The configuration {} cannot be read: {}. Using defaults; shell commands are "
                "denied until the file can be read.",
                user->string(), file.error().reason()));
        }
    } else if (!test_isolation(env) && !config_home()) {
        // Said, though nothing fails: without a home the user file and all kept beside it are out
        // of reach, and a user whose settings seem ignored finds the cause in the log.
        warn(c, "No home folder found: " + user.error().display());
    }

    apply_env(c, env);
    return c;
}

}  // namespace zv::config
