#pragma once
// The code every load request runs, laid out together in one section of its
// own (merged into the module's code, in one run): a request comes between
// long stretches of the loader's own work, and then finds its code in a few
// cache lines and one page instead of spread over the whole image. No header
// of the platform here.
#if defined(_WIN32) && defined(__GNUC__)
#define QORN_LOAD_PATH __attribute__((section(".text$0qorn_load_path")))
#else
#define QORN_LOAD_PATH
#endif

// On the declaration of data the load path reads that another file of the
// module defines: read directly, not through the address the compiler would
// otherwise load first in case the linker must import it from a DLL (a
// load more, in a cache line of its own, at every read).
#if defined(_WIN32) && defined(__clang__)
#define QORN_LOAD_PATH_DATA __attribute__((visibility("hidden")))
#else
#define QORN_LOAD_PATH_DATA
#endif
