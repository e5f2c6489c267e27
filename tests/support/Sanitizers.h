#pragma once
// Whether this build runs under AddressSanitizer (make test-sanitize), which
// slows every thread several times over: a test that holds real-time work to
// a deadline of a few milliseconds allows for that or leaves it out there.

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}
