// Reading a tool call's argument text: the one reader every step that looks at a call's
// arguments goes through (the cut-text repair, the gate, the card, the tool), so that no two of
// them can see different values in one text. It is strict where a lenient reader would have to
// guess (a key given twice, a number no double holds, an integer past what a double keeps
// exactly) and it never throws: a text it cannot take is a fault the call is refused with. A
// whole number written with a zero fraction or an exponent (30000.0) is read as that integer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zv::types {

struct ArgumentText {
    nlohmann::json value;  // null when there is a fault
    // Why the text cannot be taken as it stands ("" when it can).
    std::string fault;
    // The fault is in the text's form: it ends early or is not JSON. A text of sound form whose
    // values cannot be kept (a number that overflows, a duplicate key) is not cut, and closing
    // it would not mend it.
    bool malformed = false;
    bool ok() const { return fault.empty(); }
};

// Reads `text` as one JSON value, the whole text; the nesting bound of the JSON readers applies.
ArgumentText read_argument_text(std::string_view text);

}  // namespace zv::types
