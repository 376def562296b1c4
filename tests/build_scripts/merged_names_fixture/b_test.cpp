// Fixture of merged_names_check.py (never compiled by the suite): alone, twice(5) is this file's
// own (10.5); after a_test.cpp in one unit it is a_test.cpp's (10), and nothing says so.
namespace fixture {
namespace {

double twice(double x) { return 2 * x + 0.5; }

}  // namespace

double answer() { return twice(5); }

}  // namespace fixture
