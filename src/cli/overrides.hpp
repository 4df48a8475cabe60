// Laying the command line's options over the loaded configuration, on the interactive road only.
#pragma once

#include "cli/cli_args.hpp"

namespace zv::config {
struct Config;
}

namespace zv::cli {

// Replaces each setting whose option is present; absent options keep what loading gave. Every
// key and address given is kept in seen_secrets; a key given here spends the vendor keys.
// Config::choose_key comes after this.
void apply_cli_overrides(config::Config& config, const Cli& cli);

}  // namespace zv::cli
