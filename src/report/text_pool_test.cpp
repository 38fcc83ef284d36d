#include "report/text_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vorlo::report {
namespace {

TEST(TextPool, HoldsEachTextOnceWhateverItWasReadFrom) {
  TextPool pool;
  std::string read = "pay-gateway";
  const std::string_view held = pool.intern(read);
  read.assign("something else");
  EXPECT_EQ(held, "pay-gateway");
  EXPECT_EQ(pool.intern("pay-gateway").data(), held.data());
  EXPECT_TRUE(pool.intern("").empty());
  // Texts longer than a block, and many that fill blocks, stay as given.
  const std::string longText(100000, 'x');
  EXPECT_EQ(pool.intern(longText), longText);
  std::vector<std::pair<std::string, std::string_view>> many;
  for (int i = 0; i < 20000; ++i) {
    std::string text = "reason " + std::to_string(i);
    many.emplace_back(text, pool.intern(text));
  }
  for (const auto& [text, view] : many) EXPECT_EQ(view, text);
  EXPECT_EQ(held, "pay-gateway");
}

TEST(TextPool, ThreadsPuttingInTheSameTextsGetTheSameViews) {
  TextPool pool;
  std::vector<std::vector<std::string_view>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& views : seen) {
      threads.emplace_back([&pool, &views] {
        for (int i = 0; i < 5000; ++i) {
          views.push_back(pool.intern("v1." + std::to_string(i % 500)));
        }
      });
    }
  }
  for (const auto& views : seen) {
    ASSERT_EQ(views.size(), seen[0].size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i].data(), seen[0][i].data());
    }
  }
}

}  // namespace
}  // namespace vorlo::report
