// A report written in pieces while it is made, replacing what the file held.
#include "fleetreport/report_file.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorlo::fleetreport {
namespace {

const Credentials kLogin{"guest", ""};

TEST(ReportFile, WritesPiecesInOrderOverWhatWasThere) {
  test::ScopedTempDir temp;
  const auto path = temp.path() / "fleet.json";
  test::writeFile(path, std::string(10000, 'x'));

  auto file = ReportFile::create(path.string(), kLogin);
  ASSERT_TRUE(file) << file.error().message();
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string piece = (*file)->freshPiece();
    piece.append(std::to_string(i))
        .append(1000, static_cast<char>('a' + i % 26));
    expected += piece;
    (*file)->write(std::move(piece));
  }
  ASSERT_TRUE((*file)->finish());
  EXPECT_EQ(test::readFile(path), expected);

  ASSERT_TRUE(writeReportFile(path.string(), kLogin, "whole"));
  EXPECT_EQ(test::readFile(path), "whole");
}

TEST(ReportFile, AFileThatCannotBeMadeIsAnError) {
  test::ScopedTempDir temp;
  const auto path = temp.path() / "no such folder" / "fleet.json";
  const auto file = ReportFile::create(path.string(), kLogin);
  EXPECT_FALSE(file);
  EXPECT_FALSE(writeReportFile(path.string(), kLogin, "x"));
}

}  // namespace
}  // namespace vorlo::fleetreport
