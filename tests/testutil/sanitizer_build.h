// Whether this test runs in a sanitizer build (make test-asan, make test-tsan), where the
// code under test runs several times slower. The compiler says so; nothing is configured.
// A test whose work itself, not a wait, would outlast ctest's limit there reads it to do
// less of the same work.
#pragma once

namespace qiv::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace qiv::testing
