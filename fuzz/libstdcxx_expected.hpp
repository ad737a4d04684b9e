// Force-included into every fuzz translation unit (clang with libstdc++).
//
// libstdc++ 12 offers <expected> only when __cpp_concepts reports C++20's
// final concepts (202002L), for the conditionally trivial special members
// (P0848). Clang 16 implements P0848 but still reports 201907L, because
// other parts of that paper set are missing, so the header hides
// std::expected although clang compiles it correctly. Raising the macro
// lets the fuzz build use the system's libstdc++, and with it Debian's
// Boost libraries and libFuzzer runtime, unchanged.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma clang diagnostic ignored "-Wmacro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#pragma clang diagnostic pop
