// Snapshot ids, reference forms and the snapshot text. Field widths count code points.
#include "tools/browser/browser_snapshot.hpp"

namespace zv::tools {

namespace {

// Every byte that is not a UTF-8 continuation byte (10xxxxxx) adds one, so "é", two bytes long,
// counts as 1. Nothing is decoded or validated.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Pads but never cuts: a text already at or over the width goes in whole, with no spaces, and
// shifts the rest of its line.
void padded(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    for (std::size_t n = code_points(text); n < width; ++n) out += ' ';
}

std::string_view role_icon(std::string_view role) {
    if (role == "button" || role == "link") return "\U0001F518";
    if (role == "textbox" || role == "searchbox") return "\U0001F4DD";
    if (role == "checkbox" || role == "radio" || role == "switch") return "\u2611\uFE0F";
    if (role == "combobox" || role == "listbox") return "\U0001F4CB";
    if (role == "tab") return "\U0001F4D1";
    if (role == "menuitem") return "\U0001F4CE";
    return "\u25CF";
}

}  // namespace

std::vector<SnapshotElement> assign_snapshot_refs(std::vector<RawSnapshotElement> raw) {
    std::vector<SnapshotElement> out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto& r = raw[i];
        SnapshotElement e;
        e.ref_id = "e" + std::to_string(i);
        // The forms must be built before the move below, which may leave the role, name and
        // selector of `r` empty. An element 3 with role "link" and name "Home" gets "e3",
        // "role:link:Home" and its selector.
        e.ref_forms = {e.ref_id, "role:" + r.role + ":" + r.name, r.selector};
        // Assigns only the base part, so `ref_id` and `ref_forms` set above survive.
        static_cast<RawSnapshotElement&>(e) = std::move(r);
        out.push_back(std::move(e));
    }
    return out;
}

std::string format_snapshot(std::string_view label, std::string_view url, std::string_view title,
                            const std::vector<SnapshotElement>& elements) {
    std::string out;
    out.reserve(4096);
    out += "\u2500\u2500 Snapshot (";
    out += label;
    out += ") \u2500\u2500\nURL: ";
    out += url;
    out += "\nTitle: ";
    out += title;
    out += '\n';
    out += std::to_string(elements.size());
    out += " interactive elements\n\n";
    for (const auto& e : elements) {
        padded(out, e.ref_id, 6);
        out += ' ';
        out += role_icon(e.role);
        out += ' ';
        padded(out, e.role, 12);
        out += ' ';
        padded(out, e.name.empty() ? std::string_view("(no label)") : std::string_view(e.name), 50);
        out += " [ref=";
        out += e.ref_forms.size() > 0 ? e.ref_forms[0] : e.ref_id;
        out += ", ref=";
        if (e.ref_forms.size() > 1) out += e.ref_forms[1];
        out += ']';
        // At most one marker is printed, and the order decides which: a disabled checkbox shows
        // only [disabled]. An unset `checked` equals neither true nor false, so only elements
        // without a checked state reach the value.
        if (e.disabled) {
            out += " [disabled]";
        } else if (e.checked == true) {
            out += " [\u2713]";
        } else if (e.checked == false) {
            out += " [\u2717]";
        } else if (!e.value.empty()) {
            out += " [value=";
            out += e.value;
            out += ']';
        }
        out += '\n';
    }
    // Nothing is dropped here: all elements given were printed above, and the notice is added from
    // 200 elements up.
    if (elements.size() >= MAX_SNAPSHOT_ELEMENTS) {
        out += "\n\u26A0\uFE0F  Snapshot truncated at ";
        out += std::to_string(MAX_SNAPSHOT_ELEMENTS);
        out += " elements.\n";
    }
    return out;
}

}  // namespace zv::tools
