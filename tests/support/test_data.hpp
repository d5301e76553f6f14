#pragma once
// Where the tests' data files are (tests/data): the folder named by ZINTRA_TEST_DATA (CTest sets it
// for every test), else the one of the checkout the tests were built from (a test executable run by
// hand, CTest's test discovery). Only test_data.cpp has that folder compiled in, so the test units
// preprocess to the same text in every checkout and ccache shares them across checkouts.
#include <string>
#include <string_view>

namespace zintra_test_support {

// `relative` inside the test data folder: test_data_path("pyfmt/golden.json").
std::string test_data_path(std::string_view relative);

}  // namespace zintra_test_support
