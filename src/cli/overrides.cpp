// The 13 options in their table order, each replacing one configuration field.
#include "cli/overrides.hpp"

#include "config/config.hpp"

namespace zv::cli {

// Works in two passes over the same parsed options: the first notes keys and addresses under their
// option names, the second overwrites fields. Both read from `cli`, so a configured value that
// gets replaced is not noted here.
void apply_cli_overrides(config::Config& c, const Cli& cli) {
    auto seen = [&](const char* name, const std::optional<std::string>& v, bool address) {
        // An option given as empty text is not recorded, yet the assignments below test presence
        // alone: an empty proxy address adds no entry here but still blanks c.proxy_url.
        if (v && !v->empty()) c.seen_secrets.push_back({name, *v, address});
    };
    seen("--api-key", cli.api_key, false);
    seen("--secondary-api-key", cli.secondary_api_key, false);
    seen("--base-url", cli.base_url, true);
    seen("--search-base-url", cli.search_base_url, true);
    seen("--proxy-url", cli.proxy_url, true);
    seen("--secondary-base-url", cli.secondary_base_url, true);
    if (cli.provider) c.provider = *cli.provider;
    if (cli.api_key) {
        // A key given for this run is the one used, whatever the vendor variables hold.
        c.api_key = *cli.api_key;
        c.vendor_keys.clear();
    }
    if (cli.base_url) c.base_url = *cli.base_url;
    if (cli.max_tokens) c.max_tokens = *cli.max_tokens;
    if (cli.search_provider) c.search_provider = *cli.search_provider;
    if (cli.search_base_url) c.search_base_url = *cli.search_base_url;
    if (cli.proxy_url) c.proxy_url = *cli.proxy_url;
    // The split result replaces the configured models as a whole; nothing is appended to them.
    if (cli.primary_models) c.primary_models = split_primary_models(*cli.primary_models);
    if (cli.secondary_model) c.secondary_model = *cli.secondary_model;
    if (cli.secondary_provider) c.secondary_provider = *cli.secondary_provider;
    // Unlike the primary key, this one leaves vendor_keys as they are.
    if (cli.secondary_api_key) c.secondary_api_key = *cli.secondary_api_key;
    if (cli.secondary_base_url) c.secondary_base_url = *cli.secondary_base_url;
    if (cli.secondary_max_tokens) c.secondary_max_tokens = *cli.secondary_max_tokens;
}

}  // namespace zv::cli
