# The build directory of each purpose, relative to the repository root. Sourced by the scripts;
# each purpose has one directory so that no two configure one tree differently.
build_test=build            # RelWithDebInfo with tests: scripts/test.sh, scripts/demo.sh
build_release=build-release # Release package: scripts/package.sh, tests/package
build_asan=build-asan       # clang-19 AddressSanitizer + UndefinedBehaviorSanitizer: scripts/sanitize.sh
build_tsan=build-tsan       # clang-19 ThreadSanitizer: scripts/sanitize.sh
build_fuzz=build-fuzz       # clang-19 libFuzzer targets: scripts/fuzz.sh
build_bench=build-bench     # benchmarks: scripts/bench.sh
