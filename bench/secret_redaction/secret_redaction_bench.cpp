// The cost of taking a key out of a large encoded text against the cost of finding it: for each
// form (keyed_forms.hpp), the key at the start, in the middle and at the end, at 100 KB and 1 MB,
// the check's time and the redaction's (the best of a few runs, CPU time of this thread), their
// ratio and whether it is within the target.
// Target: redaction within 3 times the check's time, whatever the form, the place and the size
// (the cost of both linear in the text's length).
// Measured (one core of a loaded 8-core machine, best of 5; the same forms at commit 8cd1eba and
// at 7ba9af1 in the closing note of the change that added this bench): every row within 3 times,
// 1 MB in about 35-60 ms for either.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "keyed_forms.hpp"
#include "platform/known_secrets.hpp"

namespace {

constexpr const char* kKey = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
constexpr double kTarget = 3.0;

double thread_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
double best_ms(F f, int runs) {
    double best = 1e18;
    for (int r = 0; r < runs; ++r) {
        const double t0 = thread_ms();
        f();
        best = std::min(best, thread_ms() - t0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zv::bench;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ::setenv("ZORVINTA_API_KEY", kKey, 1);
    std::printf("targets: redaction within %.0fx the check's time on each row (CPU ms, best of %d)\n",
                kTarget, runs);
    std::printf("%-7s %-7s %6s %10s %10s %7s %4s %s\n", "form", "key at", "size", "check_ms",
                "redact_ms", "ratio", "met", "clean after");
    bool all = true;
    for (std::size_t size : {std::size_t(100) << 10, std::size_t(1) << 20}) {
        for (KeyedForm form : {KeyedForm::Pem, KeyedForm::Mime, KeyedForm::Diff, KeyedForm::Wrapped}) {
            for (KeyAt at : {KeyAt::Start, KeyAt::Middle, KeyAt::End}) {
                const std::string text = keyed_text(form, at, size, kKey);
                bool found = false;
                const double check =
                    best_ms([&] { found = zv::platform::holds_known_secret(text); }, runs);
                std::optional<std::string> red;
                const double redact =
                    best_ms([&] { red = zv::platform::redact_known_secrets(text); }, runs);
                const bool clean = red && !zv::platform::holds_known_secret(*red);
                const double ratio = redact / std::max(check, 0.001);
                const bool met = found && clean && ratio <= kTarget;
                all = all && met;
                std::printf("%-7s %-7s %5zuK %10.2f %10.2f %7.2f %4s %s\n", form_name(form),
                            at_name(at), size >> 10, check, redact, ratio, met ? "yes" : "no",
                            !found ? "NOT FOUND" : clean ? "yes" : "no");
            }
        }
    }
    std::printf("all rows within the target: %s\n", all ? "yes" : "no");
    return 0;
}
