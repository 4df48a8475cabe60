// The catalogue of skills in the project's and the user's skills folders, and the skills index
// that goes into the model's system prompt. Every call sees the folders as they are: what was read
// is kept only while the folders are watched and nothing in them changed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "skills/frontmatter.hpp"

namespace zv::skills {

struct SkillError {
    enum class Kind { Io, InvalidName, AlreadyExists, Frontmatter, NoWorkspaceRoot, NotFound };
    Kind kind = Kind::Io;
    std::string text;  // the system's error, the name, or the front matter error's text
    std::string display() const;
};

class SkillStore {
  public:
    // `base_dir` is the per-user folder (…/.zorvinta); the project folder is under the root.
    SkillStore(std::filesystem::path base_dir, std::optional<std::filesystem::path> workspace_root,
               bool skip_builtins);

    std::vector<std::pair<std::filesystem::path, SkillScope>> skill_dirs() const;
    Result<std::filesystem::path, SkillError> skill_dir_for_scope(SkillScope scope) const;

    std::vector<Skill> load_all() const;
    std::optional<Skill> find(std::string_view name) const;
    Result<std::filesystem::path, SkillError> install(std::string_view name, SkillScope scope,
                                                      std::string_view text) const;
    Status<SkillError> remove(std::string_view name) const;
    // Changes only the flag line in the file of the skill the index lists under that name; a
    // failed write is logged and returned.
    Status<SkillError> set_daily_disabled(std::string_view name, bool flag) const;

    std::string index_all() const;
    std::string index_daily() const;

    const std::filesystem::path& base_dir() const { return base_dir_; }

    // What the last reading of the folders found, shared by copies of the store.
    class Kept;

  private:
    // Every skill as load_all orders them, shared with the parse cache.
    std::vector<std::shared_ptr<const Skill>> load_shared() const;
    std::vector<std::shared_ptr<const Skill>> scan() const;
    std::string index_kept(bool daily) const;

    std::filesystem::path base_dir_;
    std::optional<std::filesystem::path> workspace_root_;
    bool skip_builtins_;
    std::shared_ptr<Kept> kept_;
};

std::vector<Skill> builtin_skills();
std::string skills_index(const std::vector<Skill>& skills);

// The store the engine and the command line use: the profile folder's .zorvinta (the text ~
// when there is none), the given project root, built-in skills off.
SkillStore default_skill_store(std::optional<std::filesystem::path> workspace_root);

}  // namespace zv::skills
