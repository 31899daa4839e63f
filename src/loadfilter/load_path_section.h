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
