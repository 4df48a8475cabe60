// libgumbo, loaded the first time HTML is parsed: the web tools need it, the start-up does not.
// The functions below carry gumbo's names and forward to the library opened with dlopen; they are
// not exported from the program. When the library cannot be opened a parse returns no output
// (callers then fall back to plain text) and the reason is logged once.
#include <gumbo.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/lazy_library.hpp"

namespace {

struct Api {
    decltype(&gumbo_parse_with_options) parse_with_options = nullptr;
    decltype(&gumbo_destroy_output) destroy_output = nullptr;
    decltype(&gumbo_get_attribute) get_attribute = nullptr;
    decltype(&gumbo_normalized_tagname) normalized_tagname = nullptr;
    decltype(&gumbo_tag_from_original_text) tag_from_original_text = nullptr;
};

const Api* api() {
    static Api loaded;
    static const Api* result = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        using zv::platform::resolve;
        std::string problem;
        if (void* lib = zv::platform::open_library({"libgumbo.so.1", "libgumbo.so"}, problem)) {
            Api& a = loaded;
            if (resolve(lib, "gumbo_parse_with_options", a.parse_with_options) &&
                resolve(lib, "gumbo_destroy_output", a.destroy_output) &&
                resolve(lib, "gumbo_get_attribute", a.get_attribute) &&
                resolve(lib, "gumbo_normalized_tagname", a.normalized_tagname) &&
                resolve(lib, "gumbo_tag_from_original_text", a.tag_from_original_text)) {
                result = &a;
                return;
            }
            problem = "libgumbo lacks a function this program calls";
        }
        zv::platform::report_unavailable("zorvinta_platform::html", "HTML parsing", problem);
    });
    return result;
}

void* allocate(void*, size_t size) {
    return std::malloc(size);
}

void deallocate(void*, void* ptr) {
    std::free(ptr);
}

}  // namespace

extern "C" {

// The library's defaults (malloc and free, tab stop 8, no error limit, a whole document), which
// the library's own table also holds.
const GumboOptions kGumboDefaultOptions = {
    .allocator = &allocate,
    .deallocator = &deallocate,
    .userdata = nullptr,
    .tab_stop = 8,
    .stop_on_first_error = false,
    .max_errors = -1,
    .fragment_context = GUMBO_TAG_LAST,
    .fragment_namespace = GUMBO_NAMESPACE_HTML,
};

GumboOutput* gumbo_parse_with_options(const GumboOptions* options, const char* buffer,
                                      size_t buffer_length) {
    auto* a = api();
    return a ? a->parse_with_options(options, buffer, buffer_length) : nullptr;
}

void gumbo_destroy_output(const GumboOptions* options, GumboOutput* output) {
    if (auto* a = api()) a->destroy_output(options, output);
}

GumboAttribute* gumbo_get_attribute(const GumboVector* attrs, const char* name) {
    auto* a = api();
    return a ? a->get_attribute(attrs, name) : nullptr;
}

const char* gumbo_normalized_tagname(GumboTag tag) {
    auto* a = api();
    return a ? a->normalized_tagname(tag) : "";
}

void gumbo_tag_from_original_text(GumboStringPiece* text) {
    if (auto* a = api()) a->tag_from_original_text(text);
}

}  // extern "C"
