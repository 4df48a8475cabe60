// Whether any of a few places may have changed since they were first watched, told without
// looking at each of them again: what must look at many places on every call (the read guard, on
// every file a search reads) asks this first, and looks only when it cannot say no.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zv::platform {

class ChangeWatch {
  public:
    ChangeWatch();
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Watches `path` (absolute) as it is (a link is not followed): a file changed, replaced,
    // moved or removed; a folder's entries added, removed or renamed; and in each folder on the
    // way to it (and to where a link on the way leads), the entry that leads on. An absent path
    // is watched through the folders above it that exist, for what would bring it.
    void watch(const std::filesystem::path& path);

    // True only when every place could be watched, each lies on a local file system that reports
    // its changes, and nothing has happened since: no change to any of them and no mount added or
    // removed anywhere. Anything else (an event, a lost event, an error) answers false, and every
    // answer after it too.
    bool quiet();

    // True when quiet() answered true last and nothing has come since: no event waits to be
    // read and no mount changed. It only looks, so several threads may ask at once; false
    // means quiet() must be asked.
    bool nothing_new() const;

  private:
    struct Watched {
        bool every = false;                       // every event counts (a watched place itself)
        std::unordered_set<std::string> entries;  // else only those on these entries
    };
    bool add(const std::filesystem::path& at, std::uint32_t mask, const std::string* entry);
    void watch_way(const std::filesystem::path& path);

    std::unordered_map<int, Watched> watches_;
    int events_ = -1;  // the kernel's queue of changes to the watched places
    int mounts_ = -1;  // this process's mount table, which says when it changes
    bool sure_ = true;
};

}  // namespace zv::platform
