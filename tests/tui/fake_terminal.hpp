// A scripted terminal for tests: records every command, serves queued events and fails the step
// it is told to fail.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tui/terminal.hpp"

namespace zv::test {

// Holds its whole state in public fields, so a test sets the size, the queued events and the step
// that should fail, runs the code under test, then reads what was recorded. Mode changes and
// commands go through one helper that either returns an error or logs the step, so the log lists
// successful steps in call order. Output bytes gather in a separate string, and input is taken
// from the front of the queue.
class FakeTerminal : public tui::TerminalBackend {
  public:
    std::vector<std::string> log;  // "raw on", "raw off", command names, "write"
    // Compared with the text that would be logged, such as "raw on" or "mouse off", or with
    // "poll". The step fails on each call while this is set; unset matches nothing.
    std::optional<std::string> fail_step;
    std::deque<tui::TermEvent> events;
    std::string written;
    tui::TermSize term_size{80, 24};
    bool raw = false;

    Status<> enable_raw_mode() override {
        return step("raw on", [&] { raw = true; });
    }
    Status<> disable_raw_mode() override {
        return step("raw off", [&] { raw = false; });
    }
    Status<> execute(tui::TermCommand c) override {
        return step(name(c), [] {});
    }
    Status<> write(std::string_view b) override {
        written.append(b);
        return ok();
    }
    Result<tui::TermSize> size() override { return term_size; }
    Result<bool> poll(std::chrono::milliseconds) override {
        if (fail_step == "poll") return err("poll failed");
        // The timeout is ignored, so an empty queue answers false at once and tests never wait.
        return !events.empty();
    }
    // No event queued: the input is empty now.
    std::optional<std::chrono::steady_clock::time_point> input_quiet_since() const override {
        if (!events.empty()) return std::nullopt;
        return std::chrono::steady_clock::now();
    }
    Result<tui::TermEvent> read() override {
        // Needs a queued event, since front() on an empty deque is undefined; call it after poll()
        // has returned true.
        tui::TermEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }

    static std::string name(tui::TermCommand c) {
        switch (c) {
            case tui::TermCommand::EnterAltScreen:
                return "enter alt";
            case tui::TermCommand::LeaveAltScreen:
                return "leave alt";
            case tui::TermCommand::HideCursor:
                return "hide cursor";
            case tui::TermCommand::ShowCursor:
                return "show cursor";
            case tui::TermCommand::EnableMouse:
                return "mouse on";
            case tui::TermCommand::DisableMouse:
                return "mouse off";
            case tui::TermCommand::EnablePaste:
                return "paste on";
            case tui::TermCommand::DisablePaste:
                return "paste off";
            case tui::TermCommand::Flush:
                return "flush";
        }
        return "?";
    }

  private:
    template <class F>
    Status<> step(const std::string& what, F&& f) {
        // Returning before the log entry and before f() means a failed "raw off" leaves raw true
        // and no trace in the log.
        if (fail_step == what) return err(what + " failed");
        log.push_back(what);
        f();
        return ok();
    }
};

}  // namespace zv::test
