// libcurl, loaded the first time a request needs it. Linking it pulls in some thirty shared
// libraries (TLS, LDAP, Kerberos, SSH …) whose mapping costs more than the rest of the start-up,
// and the interface draws its first frame long before any request is made. The functions below
// carry libcurl's names and forward to the library opened with dlopen; they are not exported from
// the program, so the library's own calls never land here. When the library cannot be opened every
// call fails the way libcurl reports a failure, and the reason is logged once.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "runtime/log.hpp"

namespace {

// Each call into libcurl goes through this table of function pointers, which api fills the first
// time any forwarder runs. The forwarders further down ask api for it on entry, then either pass
// their arguments on or return an error code, a null or a fixed text. Taking each slot's type from
// the header's own declaration keeps slot and library function in step. The table is handed out
// complete or not at all, so a forwarder tests one pointer and not its own slot. A new forwarder
// needs a slot here and a resolve line in api.
struct Api {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_pause) easy_pause = nullptr;
    decltype(&curl_share_init) share_init = nullptr;
    decltype(&curl_share_setopt) share_setopt = nullptr;
    decltype(&curl_share_cleanup) share_cleanup = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_setopt) multi_setopt = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_strerror) url_strerror = nullptr;
};

// F is deduced from the slot, so the untyped address dlsym returns gets that function's exact
// pointer type. A missing symbol leaves the slot null and returns false, which stops the chain of
// lookups in api.
template <class F>
bool resolve(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

// The loaded library, or nullptr when it cannot be opened or lacks a function we call.
const Api* api() {
    static Api loaded;
    // Set only after every lookup has succeeded, so a half-filled table is not visible to callers.
    static const Api* result = nullptr;
    static std::once_flag once;
    // Threads that arrive during the first load wait here for its outcome. A failure is kept as
    // well: later calls get nullptr at once, with no second attempt and no second log line.
    std::call_once(once, [] {
        std::string problem;
        void* lib = nullptr;
        for (const char* soname : {"libcurl.so.4", "libcurl.so"}) {
            // RTLD_NOW makes an unresolvable function symbol fail here, where the next name can be
            // tried, and not in the middle of a request. RTLD_LOCAL keeps the library's symbols
            // from serving objects loaded later.
            lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
            if (lib) break;
            // The text is copied because dlerror's buffer may be overwritten by a later call. If
            // both names fail, the reason for the second is the one logged.
            if (const char* e = dlerror()) problem = e;
        }
        if (lib) {
            Api& a = loaded;
            // The chain stops at the first missing name and leaves the slots after it null; that
            // does no harm because result then stays null too.
            bool ok = resolve(lib, "curl_global_init", a.global_init) &&
                      resolve(lib, "curl_free", a.free) &&
                      resolve(lib, "curl_slist_append", a.slist_append) &&
                      resolve(lib, "curl_slist_free_all", a.slist_free_all) &&
                      resolve(lib, "curl_easy_init", a.easy_init) &&
                      resolve(lib, "curl_easy_setopt", a.easy_setopt) &&
                      resolve(lib, "curl_easy_getinfo", a.easy_getinfo) &&
                      resolve(lib, "curl_easy_cleanup", a.easy_cleanup) &&
                      resolve(lib, "curl_easy_strerror", a.easy_strerror) &&
                      resolve(lib, "curl_easy_pause", a.easy_pause) &&
                      resolve(lib, "curl_share_init", a.share_init) &&
                      resolve(lib, "curl_share_setopt", a.share_setopt) &&
                      resolve(lib, "curl_share_cleanup", a.share_cleanup) &&
                      resolve(lib, "curl_multi_init", a.multi_init) &&
                      resolve(lib, "curl_multi_setopt", a.multi_setopt) &&
                      resolve(lib, "curl_multi_add_handle", a.multi_add_handle) &&
                      resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
                      resolve(lib, "curl_multi_perform", a.multi_perform) &&
                      resolve(lib, "curl_multi_poll", a.multi_poll) &&
                      resolve(lib, "curl_multi_info_read", a.multi_info_read) &&
                      resolve(lib, "curl_multi_cleanup", a.multi_cleanup) &&
                      resolve(lib, "curl_url", a.url) && resolve(lib, "curl_url_set", a.url_set) &&
                      resolve(lib, "curl_url_get", a.url_get) &&
                      resolve(lib, "curl_url_cleanup", a.url_cleanup) &&
                      resolve(lib, "curl_url_strerror", a.url_strerror);
            if (ok) {
                result = &a;
                // Leaves only the lambda, skipping the error log below.
                return;
            }
            // Replaces any text left from a failed first name, since a library was opened after
            // all.
            problem = "libcurl lacks a function this program calls";
        }
        zv::log::get("zorvinta_platform::http").error("HTTP is unavailable: {}", problem);
    });
    return result;
}

// Every option of the three setopt calls takes one argument whose type the option's number range
// gives: long, object pointer, function pointer, curl_off_t, then blob pointer.
template <class Handle, class Code, class Option>
Code forward_option(Code (*f)(Handle*, Option, ...), Handle* h, Option option, va_list ap) {
    // A va_list cannot be handed to a function that takes "...", so the argument must be read with
    // its right type and passed again. CURLOPT_TIMEOUT is 13, below 10000, and is read as a long;
    // CURLOPT_URL is 10002 and is read as an object pointer; CURLOPT_WRITEFUNCTION is 20011 and is
    // read as a function pointer. Callers must therefore pass a real long for the first range, not
    // an int.
    const long o = static_cast<long>(option);
    if (o < CURLOPTTYPE_OBJECTPOINT) return f(h, option, va_arg(ap, long));
    if (o < CURLOPTTYPE_FUNCTIONPOINT) return f(h, option, va_arg(ap, void*));
    if (o < CURLOPTTYPE_OFF_T) return f(h, option, va_arg(ap, void (*)()));
    if (o < CURLOPTTYPE_BLOB) return f(h, option, va_arg(ap, curl_off_t));
    return f(h, option, va_arg(ap, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    auto* a = api();
    return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

// Strings libcurl allocated must go back to its own allocator. Without the library none can have
// come from it, so there is nothing to release.
void curl_free(void* p) {
    if (auto* a = api()) a->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    auto* a = api();
    return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (auto* a = api()) a->slist_free_all(list);
}

CURL* curl_easy_init() {
    auto* a = api();
    return a ? a->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    auto* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    // The result is kept in a variable so that va_end runs before the return.
    CURLcode rc = forward_option(a->easy_setopt, curl, option, ap);
    va_end(ap);
    return rc;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    auto* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    // Callers pass a long*, a char** or another pointer depending on info; only the address is
    // forwarded, and libcurl writes through it. When the library is absent the target is left
    // unwritten.
    void* out = va_arg(ap, void*);
    va_end(ap);
    return a->easy_getinfo(curl, info, out);
}

void curl_easy_cleanup(CURL* curl) {
    if (auto* a = api()) a->easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
    auto* a = api();
    // The fallback is a string literal, so callers get printable text even without the library,
    // and must not free it.
    return a ? a->easy_strerror(code) : "libcurl could not be loaded";
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
    auto* a = api();
    return a ? a->easy_pause(curl, bitmask) : CURLE_FAILED_INIT;
}

CURLSH* curl_share_init() {
    auto* a = api();
    return a ? a->share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    auto* a = api();
    if (!a) return CURLSHE_NOT_BUILT_IN;
    va_list ap;
    va_start(ap, option);
    CURLSHcode rc;
    // Share options are numbered 1, 2, 3 and so on, without the type ranges, so forward_option
    // would read every one of them as a long. The type is chosen by name instead.
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE:
            rc = a->share_setopt(share, option, va_arg(ap, int));  // a curl_lock_data
            break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC:
            rc = a->share_setopt(share, option, va_arg(ap, void (*)()));
            break;
        default:
            // CURLSHOPT_USERDATA, the pointer given back to the lock callbacks, comes through
            // here.
            rc = a->share_setopt(share, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    auto* a = api();
    return a ? a->share_cleanup(share) : CURLSHE_INVALID;
}

CURLM* curl_multi_init() {
    auto* a = api();
    return a ? a->multi_init() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    auto* a = api();
    if (!a) return CURLM_BAD_HANDLE;
    va_list ap;
    va_start(ap, option);
    // Multi options share the number ranges of the easy ones: CURLMOPT_MAXCONNECTS is 6, a long,
    // and CURLMOPT_SOCKETFUNCTION is 20001, a function pointer.
    CURLMcode rc = forward_option(a->multi_setopt, multi, option, ap);
    va_end(ap);
    return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    auto* a = api();
    return a ? a->multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    auto* a = api();
    return a ? a->multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    auto* a = api();
    // On the failure path running is not written, so the code must be checked before the count is
    // read.
    return a ? a->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned n, int timeout_ms, int* ret) {
    auto* a = api();
    // Without the library this returns at once and does not wait timeout_ms; a loop that ignored
    // the code would spin.
    return a ? a->multi_poll(multi, extra, n, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    auto* a = api();
    // Null is also libcurl's answer for an empty message queue, so a draining loop simply ends;
    // left is not written in that case.
    return a ? a->multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    auto* a = api();
    return a ? a->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLU* curl_url() {
    auto* a = api();
    return a ? a->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    auto* a = api();
    return a ? a->url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    auto* a = api();
    // On success the string stored in part belongs to the caller and is released with curl_free.
    // When the library is absent, part is left as it was.
    return a ? a->url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* u) {
    if (auto* a = api()) a->url_cleanup(u);
}

const char* curl_url_strerror(CURLUcode code) {
    auto* a = api();
    return a ? a->url_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
