// Fixture of merged_names_check.py (never compiled by the suite): a helper that, in one merged unit
// with b_test.cpp, b_test.cpp's call picks instead of its own (5 is an int).
namespace fixture {
namespace {

int twice(int x) { return 2 * x; }

}  // namespace
}  // namespace fixture
