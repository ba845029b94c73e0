// The names under which the parameterised tests are listed (and which the
// test runner records) must be the same in every run: a parameter printed
// as its raw bytes shows pointers and padding, which change from run to run.
#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(TestNames, ParametersPrintAsText) {
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *all.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (test.value_param() == nullptr) continue;
      EXPECT_EQ(std::string(test.value_param()).find("-byte object <"), std::string::npos)
          << test.test_suite_name() << "." << test.name() << " is listed with " << test.value_param();
    }
  }
}

}  // namespace
}  // namespace vorn
