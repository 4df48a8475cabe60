// libssl and libcrypto, loaded the first time the program needs them: a relay connection over
// wss://, the browser proxy's link to an https:// proxy, a digest (checkpoints, backups, the
// machine identity) or base64 (screenshots, the clipboard). Linking them costs every start the
// mapping and relocation of two large libraries that the first frame never calls (HTTPS goes
// through libcurl, itself opened on first use). The functions below carry OpenSSL's names and
// forward to the library opened with dlopen: they are hidden, so they are never exported from the
// program and the library's own calls never land here. When the library cannot be opened every call
// fails the way OpenSSL reports a failure (a null object, -1, 0); open_openssl_library() gives the
// reason, which is also logged once.
//
// The list is what the program calls, macros that expand to calls included
// (SSL_set_tlsext_host_name is SSL_ctrl): a function missing here fails the program's link.
#include "platform/openssl_library.hpp"

#include <mutex>

#include "platform/lazy_library.hpp"

#pragma GCC visibility push(hidden)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

// X(return type, name, parameters, arguments, what a failed call returns)
#define ZV_OPENSSL_FUNCTIONS(X)                                                                    \
    X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg), 0)          \
    X(size_t, BIO_ctrl_pending, (BIO * b), (b), 0)                                                 \
    X(int, BIO_free, (BIO * b), (b), 0)                                                            \
    X(int, BIO_new_bio_pair, (BIO * *b1, size_t w1, BIO * *b2, size_t w2), (b1, w1, b2, w2), 0)    \
    X(int, BIO_read, (BIO * b, void* data, int len), (b, data, len), -1)                           \
    X(int, BIO_write, (BIO * b, const void* data, int len), (b, data, len), -1)                    \
    X(void, CRYPTO_free, (void* p, const char* file, int line), (p, file, line), (void)0)          \
    X(void, ERR_clear_error, (void), (), (void)0)                                                  \
    X(unsigned long, ERR_get_error, (void), (), 0)                                                 \
    X(const char*, ERR_lib_error_string, (unsigned long e), (e), nullptr)                          \
    X(const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)                       \
    X(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n), -1)      \
    X(int, EVP_Digest,                                                                             \
      (const void* d, size_t n, unsigned char* md, unsigned int* len, const EVP_MD* t, ENGINE* e), \
      (d, n, md, len, t, e), 0)                                                                    \
    X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * c, unsigned char* md, unsigned int* len),             \
      (c, md, len), 0)                                                                             \
    X(int, EVP_DigestInit_ex, (EVP_MD_CTX * c, const EVP_MD* t, ENGINE* e), (c, t, e), 0)          \
    X(int, EVP_DigestUpdate, (EVP_MD_CTX * c, const void* d, size_t n), (c, d, n), 0)              \
    X(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n), -1)      \
    X(void, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c), (void)0)                                       \
    X(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)                                            \
    X(const EVP_MD*, EVP_sha256, (void), (), nullptr)                                              \
    X(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md),   \
      nullptr)                                                                                     \
    X(long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg), (c, cmd, larg, parg), 0)  \
    X(void, SSL_CTX_free, (SSL_CTX * c), (c), (void)0)                                             \
    X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * c), (c), nullptr)                  \
    X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* c, int i), (c, i), nullptr)                      \
    X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* c), (c), nullptr)                \
    X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m), nullptr)                                  \
    X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * c, void* u), (c, u), (void)0)       \
    X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * c), (c), 0)                                \
    X(int, SSL_CTX_set_ex_data, (SSL_CTX * c, int i, void* d), (c, i, d), 0)                       \
    X(uint64_t, SSL_CTX_set_options, (SSL_CTX * c, uint64_t o), (c, o), 0)                         \
    X(void, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb), (c, mode, cb), (void)0) \
    X(int, SSL_accept, (SSL * s), (s), -1)                                                         \
    X(int, SSL_connect, (SSL * s), (s), -1)                                                        \
    X(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg), 0)          \
    X(void, SSL_free, (SSL * s), (s), (void)0)                                                     \
    X(int, SSL_get_error, (const SSL* s, int ret), (s, ret), SSL_ERROR_SSL)                        \
    X(void*, SSL_get_ex_data, (const SSL* s, int i), (s, i), nullptr)                              \
    X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), (), -1)                                     \
    X(int, SSL_get_shutdown, (const SSL* s), (s), 0)                                               \
    X(int, SSL_get_verify_mode, (const SSL* s), (s), 0)                                            \
    X(SSL*, SSL_new, (SSL_CTX * c), (c), nullptr)                                                  \
    X(int, SSL_pending, (const SSL* s), (s), 0)                                                    \
    X(int, SSL_read, (SSL * s, void* buf, int n), (s, buf, n), -1)                                 \
    X(void, SSL_set_bio, (SSL * s, BIO * r, BIO * w), (s, r, w), (void)0)                          \
    X(int, SSL_set_fd, (SSL * s, int fd), (s, fd), 0)                                              \
    X(int, SSL_set1_host, (SSL * s, const char* host), (s, host), 0)                               \
    X(int, SSL_set_ex_data, (SSL * s, int i, void* d), (s, i, d), 0)                               \
    X(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb cb), (s, mode, cb), (void)0)         \
    X(int, SSL_shutdown, (SSL * s), (s), -1)                                                       \
    X(int, SSL_write, (SSL * s, const void* buf, int n), (s, buf, n), -1)                          \
    X(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)                                   \
    X(const SSL_METHOD*, TLS_method, (void), (), nullptr)                                          \
    X(const SSL_METHOD*, TLS_server_method, (void), (), nullptr)                                   \
    X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* c), (c), nullptr)             \
    X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* c), (c), 0)                      \
    X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* c, int i), (c, i), nullptr)        \
    X(int, X509_check_host, (X509 * x, const char* name, size_t len, unsigned flags, char** peer), \
      (x, name, len, flags, peer), -1)                                                             \
    X(int, X509_check_ip_asc, (X509 * x, const char* ip, unsigned flags), (x, ip, flags), -1)

namespace {

struct Api {
#define ZV_OPENSSL_SLOT(ret, name, params, args, failed) decltype(&::name) name = nullptr;
    ZV_OPENSSL_FUNCTIONS(ZV_OPENSSL_SLOT)
#undef ZV_OPENSSL_SLOT
};

struct Loaded {
    Api api;
    bool ok = false;
    std::string problem;
};

const Loaded& loaded() {
    static Loaded l;
    static std::once_flag once;
    std::call_once(once, [] {
        // libssl's handle also finds libcrypto's functions: it is among libssl's dependencies.
        void* lib = zv::platform::open_library({"libssl.so.3", "libssl.so"}, l.problem);
        if (lib) {
            l.ok = true;
#define ZV_OPENSSL_RESOLVE(ret, name, params, args, failed)       \
    if (l.ok && !zv::platform::resolve(lib, #name, l.api.name)) { \
        l.ok = false;                                             \
        l.problem = "the OpenSSL library lacks " #name;           \
    }
            ZV_OPENSSL_FUNCTIONS(ZV_OPENSSL_RESOLVE)
#undef ZV_OPENSSL_RESOLVE
        }
        if (!l.ok)
            zv::platform::report_unavailable("zorvinta_platform::openssl", "OpenSSL", l.problem);
    });
    return l;
}

const Api* api() {
    const Loaded& l = loaded();
    return l.ok ? &l.api : nullptr;
}

}  // namespace

extern "C" {
#define ZV_OPENSSL_FORWARD(ret, name, params, args, failed) \
    ret name params {                                       \
        const Api* a = api();                               \
        return a ? a->name args : failed;                   \
    }
ZV_OPENSSL_FUNCTIONS(ZV_OPENSSL_FORWARD)
#undef ZV_OPENSSL_FORWARD
}  // extern "C"

#pragma GCC visibility pop

namespace zv::platform {

bool open_openssl_library(std::string& problem) {
    const Loaded& l = loaded();
    if (!l.ok) problem = l.problem.empty() ? "the OpenSSL library cannot be opened" : l.problem;
    return l.ok;
}

}  // namespace zv::platform
