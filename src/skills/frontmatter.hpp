// One skill file: the Markdown playbook, its optional YAML front matter, the record it yields and
// the text written when a skill file is rewritten.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace zv::skills {

enum class SkillScope : std::uint8_t { Project = 0, User = 1, Builtin = 2 };
enum class SkillRunAs : std::uint8_t { Inline = 0, Subagent = 1 };

struct SkillFrontmatter {
    std::optional<std::string> name;
    std::string description;
    std::string run_as = "inline";
    std::optional<std::string> allowed_tools;
    std::optional<std::string> model;
    bool daily_disabled = false;
};

struct Skill {
    std::string name;
    std::string description;
    std::string body;
    std::string path;
    SkillScope scope = SkillScope::Project;
    SkillRunAs run_as = SkillRunAs::Inline;
    std::optional<std::string> model;
    std::optional<std::vector<std::string>> allowed_tools;
    bool daily_disabled = false;
    // The files (or "built-in") of skills of the same name that this one hides.
    std::vector<std::string> hides;

    bool operator==(const Skill&) const = default;
};

struct FrontmatterError {
    enum class Kind { NoBlock, Yaml };
    Kind kind = Kind::NoBlock;
    std::string message;  // the YAML reader's message
    std::string display() const;
};

// 1 to 64 bytes of letters, digits, '-', '_' and '.', and not "." or ".." (which would address
// the skills folder itself or its parent).
bool is_valid_skill_name(std::string_view name);

Result<std::pair<SkillFrontmatter, std::string>, FrontmatterError> parse_frontmatter(
    std::string_view text);

// The text of a skill file: a regular file of at most SKILL_FILE_LIMIT bytes whose real path lies
// inside its skills folder (and, for a project's skill, that folder inside the project), so a
// link to a secret elsewhere is not read. The error says why in a few words.
inline constexpr std::size_t SKILL_FILE_LIMIT = 1024 * 1024;
Result<std::string, std::string> read_skill_text(const std::filesystem::path& path,
                                                 SkillScope scope);

// None when the file cannot be read or its front matter does not parse; such a file is named in
// one WARN line per file and change.
std::optional<Skill> parse_skill_file(const std::filesystem::path& path,
                                      std::string_view fallback_name, SkillScope scope);

// The same, kept while the file's identity, size and modification time (`st`, from the caller's
// stat of `path`) stay the same; null when the file does not parse. The index is built for every
// model round and must not read and parse every file each time.
std::shared_ptr<const Skill> cached_skill_file(const std::string& path,
                                               std::string_view fallback_name, SkillScope scope,
                                               const struct stat& st);

// A YAML scalar that reads back as `value`: plain when that is exact, else double-quoted.
std::string yaml_scalar(std::string_view value);

// The front matter and body of a rewritten skill file.
std::string skill_file_text(const Skill& skill);

// Writes `text` to `path` through the door for writes (platform/file_door), missing folders made;
// with `no_replace` an existing target is left alone and reported as EEXIST.
Status<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                      bool no_replace, int* err_no = nullptr);

// The path as text, with replacement characters where it is not valid UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace zv::skills
