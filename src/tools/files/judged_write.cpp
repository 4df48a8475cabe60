// The file tools' whole-file replacement, made through the door for writes.
#include "tools/files/judged_write.hpp"

namespace zv::tools {

Status<std::string> replace_file_atomically(const std::filesystem::path& path,
                                            std::string_view content, const std::string* read) {
    platform::WriteRules rules;
    rules.expected = read;
    auto r = platform::FileReplacement::begin(path, rules);
    if (!r) return err(r.error());
    if (auto w = r->write(content); !w) return err(w.error());
    return r->commit();
}

}  // namespace zv::tools
