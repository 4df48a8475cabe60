// The YAML module: yaml-cpp's reading of a text, reduced to what platform/yaml_loader.hpp hands
// on. Nothing is followed below the top node's entries, so aliases that nest or repeat cost no more
// than the text. No exception leaves the module.
#include <yaml-cpp/yaml.h>

#include "platform/yaml_loader.hpp"

namespace {

using zv::platform::YamlValue;

YamlValue shallow(const YAML::Node& n) {
    YamlValue v;
    switch (n.Type()) {
        case YAML::NodeType::Scalar:
            v.kind = YamlValue::Kind::Scalar;
            v.text = n.Scalar();
            v.tag = n.Tag();
            break;
        case YAML::NodeType::Sequence:
            v.kind = YamlValue::Kind::Sequence;
            break;
        case YAML::NodeType::Map:
            v.kind = YamlValue::Kind::Map;
            break;
        default:
            v.kind = YamlValue::Kind::Null;
            break;
    }
    return v;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool zv_yaml_documents_v1(
    const std::string& text, std::vector<zv::platform::YamlDocument>& out, std::string& error) {
    try {
        out.clear();
        for (const auto& doc : YAML::LoadAll(text)) {
            zv::platform::YamlDocument d;
            d.top = shallow(doc);
            if (doc.IsMap())
                for (const auto& kv : doc) d.entries.emplace_back(shallow(kv.first), shallow(kv.second));
            out.push_back(std::move(d));
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown YAML error";
    }
    return false;
}
