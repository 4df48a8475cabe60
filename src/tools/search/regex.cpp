// The PCRE2 wrapper. The compiled code is shared and immutable; match data is made per call, so
// one Regex can be used from several threads.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tools/search/regex.hpp"

#include <pcre2.h>

namespace zv::tools {

// Compiles a pattern into PCRE2 code and turns the library's return codes and offset vector into
// Match values or error texts. compile() fills a Code, adds a match context when the options ask
// for limits, and hands it to the Regex as const state. find() runs one match against that state,
// and find_all() and is_match() are built on it. Code owns both PCRE2 handles; either can still be
// null when it is destroyed, as after a failed compile, hence the checks.
struct Regex::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* limits = nullptr;
    ~Code() {
        if (limits) pcre2_match_context_free(limits);
        if (code) pcre2_code_free(code);
    }
};

namespace {
std::string pcre_message(int rc) {
    PCRE2_UCHAR buf[256];
    // Serves the positive codes of pcre2_compile and the negative ones of pcre2_match alike. A
    // negative n means an unknown code or a text too long for buf, so the bare number is reported.
    int n = pcre2_get_error_message(rc, buf, sizeof buf);
    return n < 0 ? "regex error " + std::to_string(rc) : std::string(reinterpret_cast<char*>(buf));
}
}  // namespace

Result<Regex, std::string> Regex::compile(std::string_view pattern, Options opts) {
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (opts.case_insensitive) flags |= PCRE2_CASELESS;
    if (opts.multiline) flags |= PCRE2_MULTILINE;
    if (opts.dot_all) flags |= PCRE2_DOTALL;
    int errcode = 0;
    PCRE2_SIZE erroff = 0;
    auto code = std::make_shared<Code>();
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                               &errcode, &erroff, nullptr);
    if (!code->code) return err(pcre_message(errcode) + " at offset " + std::to_string(erroff));
    pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);  // without JIT it still works, slower
    if (opts.untrusted) {
        code->limits = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(code->limits, REGEX_MATCH_LIMIT);
        pcre2_set_depth_limit(code->limits, REGEX_DEPTH_LIMIT);
    }
    Regex r;
    r.code_ = std::move(code);
    r.untrusted_ = opts.untrusted;
    return r;
}

Result<std::optional<Regex::Match>, std::string> Regex::find(std::string_view subject,
                                                             std::size_t from) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    // limits stays null unless the pattern was compiled as untrusted; PCRE2 then applies its
    // default limits.
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         from, 0, md.get(), code_->limits);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
    if (rc < 0) return err(pcre_message(rc));
    auto* ov = pcre2_get_ovector_pointer(md.get());
    uint32_t pairs = pcre2_get_ovector_count(md.get());
    Match m;
    m.start = ov[0];
    m.end = ov[1];
    // Pair 0 is the whole match, so group i lands in groups[i - 1]. (a)|(b) on "b" gives nullopt,
    // then 0 to 1.
    for (uint32_t i = 1; i < pairs; ++i) {
        if (ov[2 * i] == PCRE2_UNSET)
            m.groups.emplace_back(std::nullopt);
        else
            m.groups.emplace_back(std::make_pair(ov[2 * i], ov[2 * i + 1]));
    }
    return std::optional<Match>(std::move(m));
}

Result<std::vector<Regex::Match>, std::string> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t at = 0;
    // The bound includes size() so that an empty match at the very end is found: x* on "ab"
    // matches at 0, 1 and 2, then at becomes 3 and the loop ends.
    while (at <= subject.size()) {
        auto r = find(subject, at);
        if (!r) return err(r.error());
        if (!r.value()) break;
        Match m = std::move(*r.value());
        std::size_t next = m.end;
        if (m.end == m.start) {
            // An empty match: step over one whole character.
            next = m.end + 1;
            while (next < subject.size() &&
                   (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
                ++next;
        }
        out.push_back(std::move(m));
        at = next;
    }
    return out;
}

bool Regex::is_match(std::string_view subject) const {
    // A match error, such as a hit limit, also reads as false; find() tells the two apart.
    auto r = find(subject);
    return r.ok() && r.value().has_value();
}

}  // namespace zv::tools
