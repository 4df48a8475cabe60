// Which programming language a file name says.
#include "tools/search/source_language.hpp"

#include <string>
#include <unordered_map>

namespace zv::tools {
// Maps a path to a language in two steps: the extension is cut from the last path component, then
// looked up in a fixed table. The name ".." is refused outright because its last dot stands at 1,
// past the dot-file test that catches ".". A name ending in a dot yields an empty extension rather
// than none, and the table has no entry for it.
std::optional<std::string_view> file_extension(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<SourceLanguage> language_for_path(std::string_view path) {
    auto ext = file_extension(path);
    if (!ext) return std::nullopt;
    // Built on the first call and kept; the string_view keys stay valid because they view string
    // literals.
    static const std::unordered_map<std::string_view, SourceLanguage> table = {
        {"rs", SourceLanguage::Rust},
        {"py", SourceLanguage::Python},
        {"js", SourceLanguage::JavaScript},
        {"mjs", SourceLanguage::JavaScript},
        {"cjs", SourceLanguage::JavaScript},
        {"ts", SourceLanguage::TypeScript},
        {"tsx", SourceLanguage::Tsx},
        {"gd", SourceLanguage::GdScript},
        {"go", SourceLanguage::Go},
        {"java", SourceLanguage::Java},
        {"c", SourceLanguage::C},
        {"h", SourceLanguage::C},
        {"cc", SourceLanguage::Cpp},
        {"cpp", SourceLanguage::Cpp},
        {"cxx", SourceLanguage::Cpp},
        {"hpp", SourceLanguage::Cpp},
        {"hxx", SourceLanguage::Cpp}};
    auto it = table.find(*ext);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

}  // namespace zv::tools
