/*
 * Opens the shared libcurl at run time and fills a table of function pointers from it. The first
 * Load call does the work in the initialiser of a function-local static, so concurrent callers
 * wait for it and later ones get the same stored result, a failure included. The table is handed
 * out only when every symbol was found.
 */
#include "base/curl.h"

#include <dlfcn.h>

#include <type_traits>

namespace base::curl {

base::Result<const Library*> Load() {
  // The result lives on the heap and is never freed, so it stays valid for code that runs during
  // static destruction.
  static const base::Result<const Library*>* loaded = [] {
    auto fail = [](std::string_view what) {
      return new base::Result<const Library*>(base::Error::Format("cannot load libcurl: {}", what));
    };
    // Never closed: the functions stay in use until the process ends.
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return fail(::dlerror());
    auto* lib = new Library{};
    bool ok = true;
    // fn points at a field of the table, so removing one pointer from its type gives the exact
    // function pointer type for dlsym's untyped address. A miss only clears ok, and one check
    // after the last lookup covers them all.
    auto sym = [&](auto* fn, const char* name) {
      void* p = ::dlsym(h, name);
      if (p == nullptr) ok = false;
      *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(p);
    };
    sym(&lib->global_init, "curl_global_init");
    sym(&lib->free, "curl_free");
    sym(&lib->easy_init, "curl_easy_init");
    sym(&lib->easy_setopt, "curl_easy_setopt");
    sym(&lib->easy_perform, "curl_easy_perform");
    sym(&lib->easy_getinfo, "curl_easy_getinfo");
    sym(&lib->easy_pause, "curl_easy_pause");
    sym(&lib->easy_cleanup, "curl_easy_cleanup");
    sym(&lib->easy_strerror, "curl_easy_strerror");
    sym(&lib->multi_init, "curl_multi_init");
    sym(&lib->multi_add_handle, "curl_multi_add_handle");
    sym(&lib->multi_remove_handle, "curl_multi_remove_handle");
    sym(&lib->multi_perform, "curl_multi_perform");
    sym(&lib->multi_info_read, "curl_multi_info_read");
    sym(&lib->multi_poll, "curl_multi_poll");
    sym(&lib->multi_cleanup, "curl_multi_cleanup");
    sym(&lib->multi_strerror, "curl_multi_strerror");
    sym(&lib->slist_append, "curl_slist_append");
    sym(&lib->slist_free_all, "curl_slist_free_all");
    sym(&lib->url, "curl_url");
    sym(&lib->url_cleanup, "curl_url_cleanup");
    sym(&lib->url_set, "curl_url_set");
    sym(&lib->url_get, "curl_url_get");
    sym(&lib->url_strerror, "curl_url_strerror");
    // A table with even one null entry is dropped, so callers need not test single functions
    // before a call.
    if (!ok) {
      delete lib;
      return fail("a function is missing");
    }
    return new base::Result<const Library*>(lib);
  }();
  return *loaded;
}

}  // namespace base::curl
