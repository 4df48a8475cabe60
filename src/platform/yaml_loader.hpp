// YAML documents through yaml-cpp, opened the first time a document is read: only skill files
// with front matter need it. yaml-cpp is a C++ template library, so it is not called from here
// directly: a small module of this program (libzv_yaml.so, modules/yaml_module.cpp) links it and
// hands back what a reader of front matter looks at, the top of each document and its entries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace zv::platform {

// One node, without what it holds: a scalar's text and tag ("!" quoted, "?" plain, or the
// explicit tag), or only the kind of a collection.
struct YamlValue {
    enum class Kind { Null, Scalar, Sequence, Map };
    Kind kind = Kind::Null;
    std::string text;
    std::string tag;
};

// A document's top node and, for a mapping, its entries in file order (duplicates kept).
struct YamlDocument {
    YamlValue top;
    std::vector<std::pair<YamlValue, YamlValue>> entries;
};

// Every document of `text`; the parser's message when it is not YAML, or why the YAML support
// cannot be loaded.
Result<std::vector<YamlDocument>, std::string> yaml_documents(const std::string& text);

// The module's entry point (C linkage, so that dlsym finds it by this name).
extern "C" {
using YamlDocumentsFn = bool (*)(const std::string& text, std::vector<YamlDocument>& out,
                                 std::string& error);
}
inline constexpr const char* kYamlModuleName = "libzv_yaml.so";
inline constexpr const char* kYamlEntryPoint = "zv_yaml_documents_v1";

}  // namespace zv::platform
