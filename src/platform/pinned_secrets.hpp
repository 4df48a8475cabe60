// Holds, on the thread that makes it and while it lives, the secrets known when it was made: the
// checks of known_secrets.hpp made on that thread answer against that set without asking the
// sources and the environment again. For a walk that judges thousands of files at once on several
// threads (a search of a tree): asked at every file, the sources' locks kept the threads queued on
// each other on a busy machine for longer than they spent reading. A copy pins the same set on the
// thread that makes it (a helper of the same walk); each must end on the thread that made it.
// What a source learns meanwhile counts from the next check made outside a pin.
#pragma once

#include <memory>

namespace zv::platform {

class PinnedSecrets {
  public:
    PinnedSecrets();
    PinnedSecrets(const PinnedSecrets& other);
    PinnedSecrets& operator=(const PinnedSecrets&) = delete;
    ~PinnedSecrets();

  private:
    std::shared_ptr<const void> pin_;
    const void* outer_ = nullptr;  // the pin this one stands in for on its thread
};

}  // namespace zv::platform
