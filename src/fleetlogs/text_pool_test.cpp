#include "fleetlogs/text_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vorlo::fleetlogs {
namespace {

TEST(TextPool, HoldsEachTextOnceWhateverItWasReadFrom) {
  TextPool pool;
  std::string read = "pay-gateway";
  const std::string_view held = pool.intern(read);
  read.assign("something else");
  EXPECT_EQ(held, "pay-gateway");
  EXPECT_EQ(pool.intern("pay-gateway").data(), held.data());
  EXPECT_TRUE(pool.intern("").empty());
  // A name is held even when empty, and is a copy of its own.
  EXPECT_TRUE(pool.name("").held());
  EXPECT_EQ(pool.name("a.log"), pool.name("a.log"));
  const PooledText name = pool.name("pay-gateway");
  EXPECT_EQ(name, "pay-gateway");
  EXPECT_NE(name.data(), held.data());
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

TEST(TextPool, APooledTextIsFourBytesThatReadAsItsTextOnAnyThread) {
  static_assert(sizeof(PooledText) == 4);
  TextPool pool;
  const PooledText reason = pool.intern("checksum mismatch");
  EXPECT_EQ(reason, pool.intern(std::string("checksum ") + "mismatch"));
  EXPECT_EQ(reason.size(), 17U);
  EXPECT_FALSE(reason == pool.intern("checksum"));
  EXPECT_TRUE(PooledText().empty());
  EXPECT_EQ(PooledText("made by hand"), "made by hand");
  // Texts put in on other threads read the same once handed over.
  std::vector<PooledText> put(2000);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&pool, &put, t] {
        for (std::size_t i = t; i < put.size(); i += 4) {
          put[i] = pool.intern("v2." + std::to_string(i));
        }
      });
    }
  }
  for (std::size_t i = 0; i < put.size(); ++i) {
    EXPECT_EQ(put[i], "v2." + std::to_string(i));
  }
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
}  // namespace vorlo::fleetlogs
