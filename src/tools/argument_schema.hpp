// A call's arguments read against the schema its tool offers the model: what the card shows is
// what the tool reads, or the call is refused naming the argument.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zv::tools {

// Why `args` cannot run as a built-in tool's card shows them, or nothing: a key the tool does not
// read (its schema's properties, and for the file tools every path key), or a value of another
// type than its schema gives (a whole number written with a fraction, a text where a list is
// read), outside its choices (`enum`) or its bounds (`minimum`, `maximum`). Lists and objects
// are read item by item. A null stands for an argument left out, unless the argument is required.
std::optional<std::string> schema_fault(std::string_view tool, const nlohmann::json& schema,
                                        const nlohmann::json& args);

// `schema` as it is offered to the model: every object of it that names its properties says
// `additionalProperties: false` (unless it says otherwise), since schema_fault refuses any other
// key there. Only for a tool whose calls schema_fault reads.
nlohmann::json offered_schema(nlohmann::json schema);

}  // namespace zv::tools
