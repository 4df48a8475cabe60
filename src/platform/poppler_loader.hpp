// libpoppler-cpp, opened the first time a PDF is read. Linked, it maps some thirty libraries (fonts,
// images, colour, NSS …) before main runs; the start-up needs none of them. Its C++ functions are
// called through the pointers below: each member function takes its object as the first argument.
#pragma once

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace zv::platform {

struct Poppler {
    void (*set_debug_error_function)(poppler::debug_func, void* closure);
    poppler::document* (*load_from_raw_data)(const char* data, int length,
                                             const std::string& owner_password,
                                             const std::string& user_password);
    bool (*is_locked)(const poppler::document*);
    int (*pages)(const poppler::document*);
    poppler::page* (*create_page)(const poppler::document*, int index);
    // page::text. Its result's destructor is the library's own, so the text is made in raw
    // memory `out` (the returned address) and destroyed with destroy_text.
    poppler::ustring* (*page_text)(void* out, const poppler::page*, const poppler::rectf& area);
    void (*destroy_text)(poppler::ustring*);
    poppler::byte_array (*to_utf8)(const poppler::ustring*);
    void (*destroy_document)(poppler::document*);  // the destructor; the memory stays
    void (*destroy_page)(poppler::page*);

    // Destroys and frees what load_from_raw_data and create_page return.
    struct Deleter {
        void operator()(poppler::document* d) const;
        void operator()(poppler::page* p) const;
    };
};

// The library, or nullptr when it cannot be opened or lacks a function (the reason is logged once).
const Poppler* poppler_library();

}  // namespace zv::platform
