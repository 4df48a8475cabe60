// The small readers tools share to declare their effect from a call's arguments.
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
