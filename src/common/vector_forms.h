// Whether the vectorised kernels build AVX2 forms beside their baseline form.
//
// A vectorised source takes the decision from here and nowhere else:
// - `VESSA_CLONES` marks a function built twice (GCC's and Clang's
//   target_clones), the AVX2 clone or the baseline one picked when the
//   module is loaded; it is empty where the forms are not built.
// - `VESSA_AVX2_FORMS` is 1 where they are built; code written for AVX2
//   alone (`VESSA_AVX2_TARGET`, chosen at run time by
//   __builtin_cpu_supports) stands inside `#if VESSA_AVX2_FORMS`.
// Each such source is listed in VESSA_CLONED_SOURCES in CMakeLists.txt, which
// the test build rebuilds with VESSA_NO_CLONES so that the C++ tests also run
// the baseline form on a processor with AVX2; .ci/check_clone_sources fails
// for a source that uses these macros and is not listed.
//
// The forms are built only when every one of these holds:
// - x86-64: AVX2 is the one extension there are forms for.
// - The compiler has target_clones (`__has_attribute`): GCC from 6, Clang
//   from 14; an older Clang would only warn and build the one form.
// - An ELF object loaded by glibc: a set of clones is an ifunc, which the
//   dynamic loader resolves when it relocates the module; musl's loader and
//   the Mach-O and PE formats have no ifuncs.
// - No address, thread or memory sanitizer: the resolvers would run while
//   the module is relocated, before the sanitizer's runtime is set up, and a
//   sanitized build is meant to check the baseline form (which is why it
//   builds no separate baseline kernels). GCC says so by __SANITIZE_*__,
//   Clang only through __has_feature.
// - Not VESSA_NO_CLONES: the baseline kernels of the test build.
#pragma once

// glibc's __GLIBC__ comes with its first header.
#include <climits>

#if defined(__has_attribute)
#if __has_attribute(target_clones)
#define VESSA_HAS_TARGET_CLONES 1
#endif
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VESSA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESSA_SANITIZED 1
#endif

#if defined(__x86_64__) && defined(VESSA_HAS_TARGET_CLONES) && defined(__ELF__) && \
    defined(__GLIBC__) && !defined(VESSA_SANITIZED) && !defined(VESSA_NO_CLONES)
#define VESSA_AVX2_FORMS 1
#define VESSA_CLONES __attribute__((target_clones("avx2", "default")))
#define VESSA_AVX2_TARGET __attribute__((target("avx2")))
#else
#define VESSA_AVX2_FORMS 0
#define VESSA_CLONES
#endif
