// Which keys each operation of a tool reads: a tool with operations (an `operation`, a mode, a
// kind of question) reads a different set of its schema's keys for each, and a key the chosen one
// does not read is refused before the card, which would otherwise draw it as part of the act.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::tools {

// One row of the table: `tool`'s call whose `key` is `value` (or has no `key`, where `value` is
// the default) reads these keys and no others.
struct OperationReads {
    std::string_view tool;
    std::string_view key;
    std::string_view value;
    bool is_default = false;
    std::vector<std::string_view> reads;
};

// The whole table, in one place.
const std::vector<OperationReads>& operation_reads_table();

// Why `args` name a key their operation does not read ("'new_source' is not read by edit_mode
// 'delete', which reads: …"), or nothing. An operation the table does not know is left to the
// schema's choices; a null stands for a key left out, and a file tool's other path keys are its
// path.
std::optional<std::string> operation_key_fault(std::string_view tool, const nlohmann::json& args);

}  // namespace zv::tools
