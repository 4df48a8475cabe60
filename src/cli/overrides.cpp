// The 13 options in their table order, each replacing one configuration field.
#include "cli/overrides.hpp"

#include "config/config.hpp"

namespace zv::cli {

void apply_cli_overrides(config::Config& c, const Cli& cli) {
    if (cli.provider) c.provider = *cli.provider;
    if (cli.api_key) c.api_key = *cli.api_key;
    if (cli.base_url) c.base_url = *cli.base_url;
    if (cli.max_tokens) c.max_tokens = *cli.max_tokens;
    if (cli.search_provider) c.search_provider = *cli.search_provider;
    if (cli.search_base_url) c.search_base_url = *cli.search_base_url;
    if (cli.proxy_url) c.proxy_url = *cli.proxy_url;
    if (cli.primary_models) c.primary_models = split_primary_models(*cli.primary_models);
    if (cli.secondary_model) c.secondary_model = *cli.secondary_model;
    if (cli.secondary_provider) c.secondary_provider = *cli.secondary_provider;
    if (cli.secondary_api_key) c.secondary_api_key = *cli.secondary_api_key;
    if (cli.secondary_base_url) c.secondary_base_url = *cli.secondary_base_url;
    if (cli.secondary_max_tokens) c.secondary_max_tokens = *cli.secondary_max_tokens;
}

}  // namespace zv::cli
