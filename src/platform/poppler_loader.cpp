/*
 * Opens libpoppler-cpp at run time and fills one table of function pointers, through which the PDF
 * decoder makes its poppler calls. The table is filled on the first call to poppler_library and
 * handed out only if every function was found; otherwise callers get null. The deleters go through
 * the same table, so they rely on the library having loaded, which holds for any object it
 * created.
 */
#include "platform/poppler_loader.hpp"

#include <mutex>
#include <new>
#include <string>

#include "platform/lazy_library.hpp"

namespace zv::platform {

// The library's destructor entry ends the object without releasing its memory, so operator delete
// follows as a second step, as a plain delete expression would do.
void Poppler::Deleter::operator()(poppler::document* d) const {
    if (!d) return;
    poppler_library()->destroy_document(d);
    ::operator delete(static_cast<void*>(d));
}

void Poppler::Deleter::operator()(poppler::page* p) const {
    if (!p) return;
    poppler_library()->destroy_page(p);
    ::operator delete(static_cast<void*>(p));
}

const Poppler* poppler_library() {
    static Poppler loaded;
    static const Poppler* result = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string problem;
        void* lib = open_library({"libpoppler-cpp.so.0", "libpoppler-cpp.so"}, problem);
        if (lib) {
            // The library's own names (the C++ mangling of the functions declared above).
            Poppler& a = loaded;
            // The chain stops at the first name that is not found, which may leave the table
            // partly filled; result then stays null, so no caller sees it.
            bool ok =
                resolve(lib,
                        "_ZN7poppler24set_debug_error_functionEPFvRKNSt7__cxx1112basic_"
                        "stringIcSt11char_traitsIcESaIcEEEPvES8_",
                        a.set_debug_error_function) &&
                resolve(lib,
                        "_ZN7poppler8document18load_from_raw_dataEPKciRKNSt7__cxx1112basic_"
                        "stringIcSt11char_traitsIcESaIcEEESA_",
                        a.load_from_raw_data) &&
                resolve(lib, "_ZNK7poppler8document9is_lockedEv", a.is_locked) &&
                resolve(lib, "_ZNK7poppler8document5pagesEv", a.pages) &&
                resolve(lib, "_ZNK7poppler8document11create_pageEi", a.create_page) &&
                resolve(lib, "_ZNK7poppler4page4textERKNS_9rectangleIdEE", a.page_text) &&
                resolve(lib, "_ZN7poppler7ustringD1Ev", a.destroy_text) &&
                resolve(lib, "_ZNK7poppler7ustring7to_utf8Ev", a.to_utf8) &&
                resolve(lib, "_ZN7poppler8documentD1Ev", a.destroy_document) &&
                resolve(lib, "_ZN7poppler4pageD1Ev", a.destroy_page);
            if (ok) {
                result = &a;
                return;
            }
            problem = "libpoppler-cpp lacks a function this program calls";
        }
        // Reached both when the library did not open and when a name was missing. call_once makes
        // the outcome final: there is one report and no second attempt in this process.
        report_unavailable("zorvinta_tools::pdf_reader", "PDF reading", problem);
    });
    return result;
}

}  // namespace zv::platform
