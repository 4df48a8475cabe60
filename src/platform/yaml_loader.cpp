#include "platform/yaml_loader.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/lazy_library.hpp"
#include "runtime/markup_depth.hpp"

#ifndef ZV_YAML_MODULE_BUILD_DIR
#define ZV_YAML_MODULE_BUILD_DIR ""
#endif

namespace zv::platform {
namespace {

// The program's own folder, from the kernel's link (never from the environment).
std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

YamlDocumentsFn entry_point(std::string& problem) {
    static YamlDocumentsFn fn = nullptr;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        // Installed: <prefix>/lib/zorvinta next to <prefix>/bin; in the build tree: where the
        // build put it.
        std::vector<std::string> candidates;
        if (auto dir = program_dir(); !dir.empty())
            candidates.push_back((dir.parent_path() / "lib/zorvinta" / kYamlModuleName).string());
        if (*ZV_YAML_MODULE_BUILD_DIR)
            candidates.push_back(std::string(ZV_YAML_MODULE_BUILD_DIR) + "/" + kYamlModuleName);
        std::string why = "the module " + std::string(kYamlModuleName) + " is not installed";
        for (const auto& path : candidates) {
            if (::access(path.c_str(), F_OK) != 0) continue;
            void* lib = open_library({path.c_str()}, why);
            if (!lib) continue;
            if (resolve(lib, kYamlEntryPoint, fn)) return;
            why = path + " lacks " + kYamlEntryPoint;
        }
        failure = why;
        report_unavailable("zorvinta_skills::store", "YAML reading", failure);
    });
    if (!fn) problem = failure;
    return fn;
}

}  // namespace

Result<std::vector<YamlDocument>, std::string> yaml_documents(const std::string& text) {
    // Block and flow collections past the bound are refused: the reader descends once per level.
    if (yaml_nests_too_deep(text)) return err(json_too_deep_message("the YAML"));
    std::string problem;
    auto fn = entry_point(problem);
    if (!fn) return err("YAML support cannot be loaded: " + problem);
    std::vector<YamlDocument> docs;
    std::string error;
    if (!fn(text, docs, error)) return err(std::move(error));
    return docs;
}

}  // namespace zv::platform
