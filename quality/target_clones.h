// Functions built for several instruction sets, the best chosen when the program loads (GCC's
// target_clones, resolved through an ifunc). Under ThreadSanitizer the resolver runs before the
// sanitizer's runtime is set up and crashes the program at load, so that build takes the plain
// version only.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QUORV_TARGET_CLONES(...)
#else
#define QUORV_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
