// CORVANE_EXPORT marks what libcorvane.so shows its users.
//
// The library is compiled with hidden visibility, so only the declarations
// marked here (classes with out-of-line members, free functions) reach the
// shared library's dynamic symbol table; everything else stays internal and
// may change without breaking programs linked against an earlier build.
//
//   class CORVANE_EXPORT ConfigAPI { ... };
//   CORVANE_EXPORT std::string FormatGoDuration(std::chrono::nanoseconds d);
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define CORVANE_EXPORT __attribute__((visibility("default")))
#else
#define CORVANE_EXPORT
#endif
