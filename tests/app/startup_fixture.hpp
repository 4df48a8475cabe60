// What the start-up tests share: an environment variable set for one test, the log lines written
// meanwhile, and a terminal whose size cannot be read.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "runtime/log.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "tui/fake_terminal.hpp"

namespace zv::test {

class SizelessTerminal : public FakeTerminal {
  public:
    Result<tui::TermSize> size() override { return err("cannot read the terminal size"); }
};

}  // namespace zv::test
