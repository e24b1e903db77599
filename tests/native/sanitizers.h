// Which sanitizer the tests were built with.  AddressSanitizer and
// ThreadSanitizer reserve terabytes of address space for their shadow
// memory, so a test that caps the address space cannot run under them.
#ifndef TARVIK_TESTS_SANITIZERS_H
#define TARVIK_TESTS_SANITIZERS_H

#if defined(__has_feature)
#define TARVIK_HAS_FEATURE(x) __has_feature(x)
#else
#define TARVIK_HAS_FEATURE(x) 0
#endif

namespace sanitizers {

#if defined(__SANITIZE_ADDRESS__) || TARVIK_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddress = true;
#else
inline constexpr bool kAddress = false;
#endif

#if defined(__SANITIZE_THREAD__) || TARVIK_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThread = true;
#else
inline constexpr bool kThread = false;
#endif

// True when the address space may not be capped with RLIMIT_AS.
inline constexpr bool kShadowMemory = kAddress || kThread;

}  // namespace sanitizers

#endif  // TARVIK_TESTS_SANITIZERS_H
