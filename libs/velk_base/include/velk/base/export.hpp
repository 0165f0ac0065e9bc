#pragma once
// VELK_API marks what a library of the suite exports: its public classes and functions. The
// libraries are built with hidden visibility, so that a shared one exports that and nothing
// else (no code of its dependencies' headers, no internals); a static build defines VELK_STATIC,
// and the mark is then empty, so that a program linking the archives into a shared library of
// its own exports none of them. On ELF the same mark serves the library and its users.

#if defined(VELK_STATIC)
#define VELK_API
#else
#define VELK_API __attribute__((visibility("default")))
#endif
