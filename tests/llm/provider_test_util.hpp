// What the provider tests share: a real HTTP client for the fake service, and a stream read to
// its end.
#pragma once

#include <memory>
#include <vector>

#include "llm/chat.hpp"
#include "platform/http_client.hpp"

namespace zv::llm::test {

inline std::shared_ptr<platform::HttpClient> http() {
    return *platform::HttpClient::create({});
}

inline std::vector<StreamItem> read_all(ChatStream& s) {
    std::vector<StreamItem> out;
    for (;;) {
        auto item = s.next();
        if (!item) return out;
        out.push_back(std::move(*item));
    }
}

}  // namespace zv::llm::test
