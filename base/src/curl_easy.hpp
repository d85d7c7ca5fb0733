#pragma once
// libcurl handles as owned values, for the outgoing clients of base.

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace base::curl {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init is not thread-safe; the first call anywhere does it once.
inline void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace base::curl
