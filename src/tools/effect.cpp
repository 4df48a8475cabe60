// The small readers tools share to declare their effect from a call's arguments.
#include <cctype>
#include <nlohmann/json.hpp>

#include "tools/effect_args.hpp"
#include "types/call_reading.hpp"

namespace zv::tools {

std::string effect_string_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string host_of_url(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url.substr(0, url.find('/')));
    auto rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

bool url_is_page_content(std::string_view url) {
    // Read as the browser reads an address: tabs and line breaks anywhere dropped, blanks and
    // control characters around it trimmed, the scheme in any letter case.
    std::string u;
    for (char ch : url)
        if (ch != '\t' && ch != '\n' && ch != '\r') u += ch;
    std::size_t first = 0;
    while (first < u.size() && static_cast<unsigned char>(u[first]) <= 0x20) ++first;
    u.erase(0, first);
    while (!u.empty() && static_cast<unsigned char>(u.back()) <= 0x20) u.pop_back();
    std::size_t colon = 0;
    while (colon < u.size() && (std::isalnum(static_cast<unsigned char>(u[colon])) ||
                                (colon > 0 && (u[colon] == '+' || u[colon] == '-' ||
                                               u[colon] == '.'))))
        ++colon;
    // No scheme: the browser finds no page for it.
    if (colon == 0 || colon >= u.size() || u[colon] != ':' ||
        !std::isalpha(static_cast<unsigned char>(u[0])))
        return false;
    std::string scheme = u.substr(0, colon);
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "http" || scheme == "https") return false;
    if (scheme == "about") {
        std::string rest = u.substr(colon + 1);
        for (auto& ch : rest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return !(rest == "blank" || rest.starts_with("blank#") || rest.starts_with("blank?"));
    }
    // data:, javascript:, blob:, file: (a file the model may have written) and every other.
    return true;
}

Effect reading_at(const nlohmann::json& args, const char* key) {
    auto path = effect_string_arg(args, key);
    return Effect::reading(path.empty() ? std::string(".") : path);
}

Effect editing_in_place(std::string_view tool, const nlohmann::json& args) {
    auto path = types::read_call(tool, args).path;
    if (path.empty()) return Effect::unknown_effect();
    Effect e = Effect::writing(path);
    e.reads.push_back(path);
    e.programs.push_back("git");  // the backup first asks git whether a commit cleared them
    return e;
}

}  // namespace zv::tools
