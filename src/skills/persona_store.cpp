// Persona files on disk: listing, loading, saving, deleting, demotion and promotion from an agent
// definition, with the tab colour derived from the agent's name.
#include "skills/persona_store.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/locations.hpp"
#include "skills/prompt_generator.hpp"
#include "persistence/timestamp.hpp"
#include "platform/regular_file.hpp"
#include "runtime/log.hpp"
#include "runtime/siphash.hpp"
#include "runtime/unicode_class.hpp"
#include "runtime/utf8.hpp"
#include "skills/frontmatter.hpp"

namespace zv::core {

namespace fs = std::filesystem;
using types::PersonaDef;
using types::PersonaError;

namespace {

// Keeps each persona as one TOML file named after its id, and merges the built-in persona in from
// code. Loading, saving and deleting check the id before it becomes a path, since that check is
// what holds the path inside the folder. Files are read through parse_persona_file, whose errors
// are returned for a single load but only logged when the whole folder is listed. Promotion builds
// a persona from an agent definition and its generated prompts and then saves it; demotion loads
// the persona and then deletes its file.
constexpr std::string_view kLogTarget = "zorvinta_core::persona";

// Does not check the id; callers run is_valid_persona_id first, because a separator or ".." in it
// would lead out of dir.
fs::path persona_path(const fs::path& dir, std::string_view id) {
    return dir / (std::string(id) + ".toml");
}

// Links are followed, so one with no target counts as absent. So does a path whose status cannot
// be read.
bool exists_no_follow_error(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Counts code points, not bytes, so a character is not cut in half: three characters of "éclair"
// take four bytes. A byte that does not decode counts as one character.
std::string first_chars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < count && i < s.size(); ++k) {
        char32_t cp = 0;
        std::size_t n = decode_utf8(s, i, cp);
        i += n == 0 ? 1 : n;
    }
    return std::string(s.substr(0, i));
}

// The result goes into error messages, so a stem that is not valid UTF-8 is replaced.
std::string stem_or_unknown(const fs::path& path) {
    auto stem = path.stem().string();
    return stem.empty() || !is_valid_utf8(stem) ? std::string("unknown") : stem;
}

}  // namespace

fs::path personas_dir() {
    // Without a home folder the path becomes relative to the working directory.
    fs::path home = config::config_home().value_or(fs::path("."));
    return home / ".zorvinta" / "personas";
}

// Accepts letters and digits, beyond ASCII too, with '-' and '_'. Dots and slashes fail, so
// "my-agent_2" passes while "a.b" and "../x" do not. Empty or badly encoded ids fail as well.
bool is_valid_persona_id(std::string_view id) {
    if (id.empty()) return false;
    std::size_t i = 0;
    while (i < id.size()) {
        char32_t cp = 0;
        std::size_t n = decode_utf8(id, i, cp);
        if (n == 0) return false;
        if (cp != '-' && cp != '_' && !is_letter_or_digit(cp)) return false;
        i += n;
    }
    return true;
}

std::string capitalize_first(std::string_view text) {
    if (text.empty()) return {};
    char32_t cp = 0;
    std::size_t n = decode_utf8(text, 0, cp);
    // Text that starts with an undecodable byte is returned unchanged.
    if (n == 0) return std::string(text);
    return upper_full(cp) + std::string(text.substr(n));
}

// Derives the colour from the name alone, so a name keeps its colour. A hash of 1000 gives hue
// 280, saturation 0.67 and lightness 0.56, and ends as #a844da.
std::string persona_color(std::string_view name) {
    std::string bytes(name);
    // This byte is part of the hashed input; dropping it would change the derived colours.
    bytes.push_back('\xFF');
    std::uint64_t h = siphash13(bytes);
    double hue = static_cast<double>(h % 360);
    // The remainders keep saturation within 0.65 to 0.84 and lightness within 0.55 to 0.74, so no
    // name comes out near black, white or grey.
    double s = static_cast<double>((h / 360) % 20 + 65) / 100.0;
    double l = static_cast<double>((h / 720) % 20 + 55) / 100.0;
    // HSL to RGB: c is the span between the strongest and weakest channel, x the middle channel,
    // and m the amount added to all three to reach the lightness.
    double c = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
    double x = c * (1.0 - std::fabs(std::fmod(hue / 60.0, 2.0) - 1.0));
    double m = l - c / 2.0;
    double r = 0, g = 0, b = 0;
    // Each 60-degree sector decides which channel gets c and which gets x; the third stays 0 until
    // m is added.
    if (hue < 60)
        r = c, g = x;
    else if (hue < 120)
        r = x, g = c;
    else if (hue < 180)
        g = c, b = x;
    else if (hue < 240)
        g = x, b = c;
    else if (hue < 300)
        r = x, b = c;
    else
        r = c, b = x;
    auto channel = [&](double v) {
        double scaled = std::round((v + m) * 255.0);
        return static_cast<int>(std::clamp(scaled, 0.0, 255.0));
    };
    return fmt::format("#{:02x}{:02x}{:02x}", channel(r), channel(g), channel(b));
}

// Persona definitions are a few prompts; more than this is not one.
constexpr std::size_t kPersonaFileLimit = 1024 * 1024;

// The record's id comes from the text, not from the file name. I/O and encoding failures become Io
// errors, and bad TOML becomes a Parse error that carries the file's stem.
PersonaResult<PersonaDef> parse_persona_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return err(PersonaError::io(std::make_error_code(std::errc::is_a_directory)));
    // A persona file is read only as a regular file inside the personas folder, bounded.
    platform::ReadOptions options;
    options.within = path.parent_path();
    auto read = platform::read_regular_file(path, kPersonaFileLimit, nullptr, options);
    if (!read)
        return err(
            PersonaError::io(std::error_code(read.error().error_number, std::generic_category())));
    std::string text = std::move(read).value();
    // Checked before parsing because parse errors quote a line of the text.
    if (!is_valid_utf8(text))
        return err(PersonaError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    auto parsed = types::persona_from_toml(text);
    if (!parsed) return err(PersonaError::parse(stem_or_unknown(path), parsed.error()));
    return std::move(parsed).value();
}

// A missing folder yields an empty list, since no persona has been saved yet. The records come in
// directory order, which is unspecified.
PersonaResult<std::vector<PersonaDef>> load_persona_files(const fs::path& dir) {
    std::vector<PersonaDef> out;
    std::error_code ec;
    if (fs::status(dir, ec).type() == fs::file_type::not_found || ec) return out;
    fs::directory_iterator it(dir, ec);
    if (ec) return err(PersonaError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            // One entry that cannot be read must not hide every other persona.
            log::get(kLogTarget)
                .warn("Skipping an unreadable entry in {}: {}", skills::path_text(dir),
                      ec.message());
            ec.clear();
            break;
        }
        const auto& path = it->path();
        // The comparison is case-sensitive, so "x.TOML" is passed over.
        if (path.extension() != ".toml") continue;
        auto p = parse_persona_file(path);
        if (!p) {
            // A broken file is logged and left out, so the remaining personas still load.
            log::get(kLogTarget)
                .warn("Failed to parse persona file {}: {}", skills::path_text(path),
                      p.error().display());
            continue;
        }
        out.push_back(std::move(p).value());
    }
    return out;
}

PersonaResult<std::vector<PersonaDef>> list_personas(const fs::path& dir) {
    auto files = load_persona_files(dir);
    if (!files) return err(files.error());
    auto list = std::move(files).value();
    // The built-in persona goes last, and is present even when the folder does not exist.
    list.push_back(types::builtin_coder_persona());
    return list;
}

PersonaResult<std::vector<types::PersonaTabInfo>> persona_tab_infos(const fs::path& dir) {
    auto list = list_personas(dir);
    if (!list) return err(list.error());
    std::vector<types::PersonaTabInfo> rows;
    rows.reserve(list->size());
    for (const auto& p : *list) rows.push_back(types::tab_info_from_persona(p));
    return rows;
}

// Has three outcomes: a record, an empty optional when there is no such persona, and an error when
// its file exists but cannot be read or parsed.
PersonaResult<std::optional<PersonaDef>> load_persona(const fs::path& dir, std::string_view id) {
    // Answered before the disk is looked at, so a coder.toml in the folder cannot replace the
    // built-in persona here.
    if (types::is_builtin_persona_id(id)) return std::optional(types::builtin_coder_persona());
    // An id that breaks the id rule could name a file outside the folder ("../agents/x").
    if (!is_valid_persona_id(id)) return std::optional<PersonaDef>();
    auto path = persona_path(dir, id);
    if (!exists_no_follow_error(path)) return std::optional<PersonaDef>();
    auto p = parse_persona_file(path);
    if (!p) return err(p.error());
    return std::optional(std::move(p).value());
}

// Overwrites an existing file of the same id. Only the id is checked; the other fields are written
// as given.
Status<PersonaError> save_persona(const fs::path& dir, const PersonaDef& persona) {
    if (types::is_builtin_persona_id(persona.id)) return err(PersonaError::cannot_modify_builtin());
    if (!is_valid_persona_id(persona.id)) return err(PersonaError::invalid_id(persona.id));
    auto text = types::persona_to_toml(persona);
    // Receives the errno of a failed write, from which the Io error is built.
    int e = 0;
    auto w = skills::write_file_atomic(persona_path(dir, persona.id), text, false, &e);
    if (!w) return err(PersonaError::io(std::error_code(e, std::generic_category())));
    return ok();
}

Status<PersonaError> delete_persona_file(const fs::path& dir, std::string_view id) {
    if (types::is_builtin_persona_id(id)) return err(PersonaError::cannot_modify_builtin());
    // No file can have been saved under such an id, so it is reported as not found.
    if (!is_valid_persona_id(id)) return err(PersonaError::not_found(std::string(id)));
    auto path = persona_path(dir, id);
    std::error_code ec;
    // Looks at the link itself, so a link without a target can still be deleted although
    // load_persona treats it as absent.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec)
        return err(PersonaError::not_found(std::string(id)));
    // remove returns false with no error code when the file vanished after the check above; that
    // case is reported as a missing file.
    if (!fs::remove(path, ec) || ec)
        return err(
            PersonaError::io(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    return ok();
}

// Loads first, so a file that does not parse returns its error and stays on disk, whereas
// delete_persona_file would remove it unread.
Status<PersonaError> demote_persona(const fs::path& dir, std::string_view id) {
    auto loaded = load_persona(dir, id);
    if (!loaded) return err(loaded.error());
    if (!*loaded) return err(PersonaError::not_found(std::string(id)));
    if (types::is_builtin_persona_id((*loaded)->id))
        return err(PersonaError::cannot_demote_builtin());
    return delete_persona_file(dir, id);
}

PersonaResult<PersonaDef> promote_agent_to_persona(const fs::path& dir, std::string_view agent_name,
                                                   const AgentLoader& load_agent) {
    // The agent name becomes a file name: check it before anything is opened.
    if (!is_valid_persona_id(agent_name)) {
        return err(PersonaError::parse(
            std::string(agent_name),
            fmt::format("Invalid agent name '{}': must be alphanumeric with hyphens/underscores",
                        agent_name)));
    }
    auto agent = load_agent(agent_name);
    // The outer result carries a loader failure; the optional inside it is empty when there is no
    // such agent.
    if (!agent) return err(PersonaError::parse(std::string(agent_name), agent.error()));
    if (!*agent) return err(PersonaError::agent_not_found(std::string(agent_name)));
    // Refers into `agent`, which must stay alive until the fields have been copied.
    const PersonaSource& a = **agent;

    auto generated = generate_persona_prompts(a);
    PersonaDef p;
    // A fresh id each time, so promoting the same agent twice adds a second persona and does not
    // overwrite the first.
    p.id = persistence::new_uuid();
    p.name = capitalize_first(a.name);
    p.description = a.description;
    p.source_agent = std::string(agent_name);
    p.domain_label = capitalize_first(generated.domain_label);
    p.domain_priority = 4;
    p.domain_description = generated.domain_description;
    p.tool_whitelist = a.tools;
    p.model = a.model;
    p.color = persona_color(a.name);
    // Taken from the name as written, without a capital: "reviewer" gives "rev".
    p.tab_label = first_chars(a.name, 3);
    p.default_mode = types::InteractionMode::Act;
    p.system_prompt_plan = std::move(generated.plan);
    p.system_prompt_ask = std::move(generated.ask);
    p.system_prompt_act = std::move(generated.act);
    p.system_prompt_yolo = std::move(generated.yolo);
    // Milliseconds since the Unix epoch as decimal text. Both stamps share one reading of the
    // clock, so they are equal on a new persona.
    p.created_at = std::to_string(persistence::now_unix_ms());
    p.updated_at = p.created_at;
    // The record is returned only once it has been written.
    auto saved = save_persona(dir, p);
    if (!saved) return err(saved.error());
    return p;
}

}  // namespace zv::core
