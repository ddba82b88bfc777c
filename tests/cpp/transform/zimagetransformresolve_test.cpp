// Transform resolution: the tree it builds, what each image receives, its log lines and its
// errors. Random graphs are checked against SciPy's spanning tree in
// tests/python/test_zimagetransformresolve.py.
#include "img/transform/zimagetransformresolve.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/transform/zimagecompositetransform.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Ownership stays with the test, which passes the resolver raw pointers. Each test declares its
// transforms before the resolver, so they outlive it.
std::unique_ptr<ZImageTransform> translation(double x, double y)
{
  auto t = std::make_unique<ZImageTranslation2DTransform>();
  t->setParameters(std::vector<double>{x, y});
  return t;
}

// The point is taken by value because the transform overwrites it in place. It needs as many
// coordinates as the transform reads: two for a 2-D transform, three as soon as a 3-D member is
// involved.
std::vector<double> mapped(const ZImageTransform& t, std::vector<double> p)
{
  t.transformCoordinates(p.data());
  return p;
}

// The resolver's INFO lines among the records.
std::vector<std::string> resolveLines(const test::LogCapture& log)
{
  // Lines from other sources are dropped by severity and file name. If the resolver's source file
  // were renamed, nothing would match and the checks for an empty list would pass without testing
  // anything.
  std::vector<std::string> lines;
  for (const auto& r : log.records())
    if (r.severity == google::GLOG_INFO && r.file == "zimagetransformresolve.cpp")
      lines.push_back(r.text);
  return lines;
}

// Keys come out in the map's iteration order, so the ElementsAre checks also require ascending
// image indices, whatever the order of the set calls.
std::vector<std::uint64_t> keys(const ZImageTransformMap& m)
{
  std::vector<std::uint64_t> k;
  for (const auto& entry : m)
    k.push_back(entry.first);
  return k;
}

TEST(ZImageTransformResolve, KnownImagesWithoutPairsKeepTheirTransformsSilently)
{
  const auto known = translation(3, 4);
  ZImageTransformResolve one;
  one.setImageTransform(5, known.get());
  // The capture starts before the first resolve and lives to the end of the test, so the final
  // check for silence covers both resolvers.
  test::LogCapture log;
  const ZImageTransformMap single = one.resolve();
  ASSERT_THAT(keys(single), ElementsAre(5u));
  // A cast to a reference throws when the type does not match, so a result that is not a composite
  // fails the test here.
  const auto& composite = dynamic_cast<const ZImageCompositeTransform&>(*single.at(5));
  ASSERT_EQ(composite.transforms().size(), 1u);
  EXPECT_NE(composite.transforms()[0].get(), known.get());  // a copy
  EXPECT_EQ(mapped(composite, {1, 1}), (std::vector<double>{4, 5}));

  // Nothing joins 3 and 7, and without pairs nothing asks for it.
  const auto other = translation(0, 1);
  ZImageTransformResolve two;
  two.setImageTransform(7, other.get());
  two.setImageTransform(3, known.get());
  EXPECT_THAT(keys(two.resolve()), ElementsAre(3u, 7u));
  EXPECT_THAT(resolveLines(log), IsEmpty());
}

struct TriangleCase
{
  const char* name;
  bool reversedPair;  // (1, 2) stored as (2, 1)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TriangleCase. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const TriangleCase& c, std::ostream* os)
{
  *os << c.name;
}

class ResolveTriangleTest : public ::testing::TestWithParam<TriangleCase>
{};

// Known image 0 with pairs (0, 1) 2.5, (1, 2) 1.5 and (0, 2) 5.5: the tree is (1, 2) and (0, 1);
// image 2 is image 0's transform followed by (0, 1) and (1, 2), or the inverse of (2, 1).
TEST_P(ResolveTriangleTest, TreeOrderTransformsAndLines)
{
  // The offsets make each route recognisable. Through the tree, image 2 lands at (100 + 1, 10);
  // through the direct pair (0, 2) it would land at (1100, 1000).
  const auto t0 = translation(100, 0);
  const auto t01 = translation(1, 0);
  const auto t12 = GetParam().reversedPair ? translation(0, -10) : translation(0, 10);
  const auto t02 = translation(1000, 1000);
  ZImageTransformResolve r;
  r.setImageTransform(0, t0.get());
  // A pair (i, j) places image j by applying image i's transform first and the pair's transform
  // second. Walking a pair from j to i needs the inverse, which is why the reversed case stores
  // -10 to arrive at the same +10.
  r.setPairTransform(0, 1, t01.get(), 2.5);
  if (GetParam().reversedPair)
    r.setPairTransform(2, 1, t12.get(), 1.5);
  else
    r.setPairTransform(1, 2, t12.get(), 1.5);
  // Taken by rising cost, 1.5 and 2.5 already join all three images, so this pair would close a
  // cycle and is left out.
  r.setPairTransform(0, 2, t02.get(), 5.5);

  test::LogCapture log;
  const ZImageTransformMap result = r.resolve();
  ASSERT_THAT(keys(result), ElementsAre(0u, 1u, 2u));
  EXPECT_EQ(mapped(*result.at(0), {0, 0}), (std::vector<double>{100, 0}));
  EXPECT_EQ(mapped(*result.at(1), {0, 0}), (std::vector<double>{101, 0}));
  EXPECT_EQ(mapped(*result.at(2), {0, 0}), (std::vector<double>{101, 10}));
  for (const auto& [index, t] : result)
    EXPECT_EQ(dynamic_cast<const ZImageCompositeTransform&>(*t).transforms().size(), 1u) << index;
  // Image 1 is reported before image 2 although pair (1, 2) costs less, so the lines do not follow
  // the order in which the tree gained its pairs. The known image 0 has no line.
  EXPECT_THAT(resolveLines(log), ElementsAre("transform resolve summary:",
                                             "1 connects to 0 with cost 2.5, transform: " + result.at(1)->toString(),
                                             "2 connects to 1 with cost 1.5, transform: " + result.at(2)->toString()));
  // The resolver is unchanged: a second run gives the same.
  EXPECT_EQ(mapped(*r.resolve().at(2), {0, 0}), (std::vector<double>{101, 10}));
}

INSTANTIATE_TEST_SUITE_P(Pairs, ResolveTriangleTest,
                         ::testing::Values(TriangleCase{"stored", false}, TriangleCase{"reversed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Known images 0 and 4 are chained by an edge lighter than any pair: image 5 is placed from 4
// (3.5) although (0, 5) also exists, and the known image 4 gets no line of its own.
TEST(ZImageTransformResolve, KnownImagesFormOneGroup)
{
  const auto t0 = translation(0, 0);
  const auto t4 = translation(40, 0);
  const auto t05 = translation(0, 500);
  const auto t45 = translation(0, 5);
  ZImageTransformResolve r;
  // Image 4 is set before image 0 on purpose of the key check below, which expects ascending
  // order. Placing image 5 from image 0 would give (0, 500) instead of (40, 5).
  r.setImageTransform(4, t4.get());
  r.setImageTransform(0, t0.get());
  r.setPairTransform(0, 5, t05.get(), 10.5);
  r.setPairTransform(4, 5, t45.get(), 3.5);
  test::LogCapture log;
  const ZImageTransformMap result = r.resolve();
  ASSERT_THAT(keys(result), ElementsAre(0u, 4u, 5u));
  EXPECT_EQ(mapped(*result.at(5), {0, 0}), (std::vector<double>{40, 5}));
  EXPECT_EQ(mapped(*result.at(4), {0, 0}), (std::vector<double>{40, 0}));
  EXPECT_THAT(resolveLines(log), ElementsAre("transform resolve summary:",
                                             "5 connects to 4 with cost 3.5, transform: " + result.at(5)->toString()));
}

TEST(ZImageTransformResolve, PairsBetweenKnownImagesChangeNothing)
{
  const auto t0 = translation(1, 1);
  const auto t1 = translation(7, 7);
  // Applied to image 0, this would move image 1 to (-49, 1). Its cost is low, yet a known image
  // keeps the transform it was given.
  const auto t01 = translation(-50, 0);
  ZImageTransformResolve r;
  r.setImageTransform(0, t0.get());
  r.setImageTransform(1, t1.get());
  r.setPairTransform(0, 1, t01.get(), 0.25);
  const ZImageTransformMap result = r.resolve();
  EXPECT_EQ(mapped(*result.at(0), {0, 0}), (std::vector<double>{1, 1}));
  EXPECT_EQ(mapped(*result.at(1), {0, 0}), (std::vector<double>{7, 7}));
}

// The last call for two images wins, in its own order: (2, 1) with B and 0.7 replaces (1, 2).
TEST(ZImageTransformResolve, LastPairCallWins)
{
  const auto known = translation(0, 0);
  const auto a = translation(1, 0);
  const auto b = translation(0, 5);
  ZImageTransformResolve r;
  r.setImageTransform(1, known.get());
  r.setPairTransform(1, 2, a.get(), 0.5);
  // The later call replaces transform, direction and cost together, even though 0.7 is more than
  // 0.5. Image 2 is reached from image 1 against the stored direction, so (0, 5) is inverted to
  // (0, -5). Had the first call survived, image 2 would be at (1, 0).
  r.setPairTransform(2, 1, b.get(), 0.7);
  test::LogCapture log;
  const ZImageTransformMap result = r.resolve();
  EXPECT_EQ(mapped(*result.at(2), {0, 0}), (std::vector<double>{0, -5}));
  EXPECT_THAT(resolveLines(log), ElementsAre("transform resolve summary:",
                                             "2 connects to 1 with cost 0.7, transform: " + result.at(2)->toString()));
}

// Transforms that do not compose stay separate members; the line shows all of them.
TEST(ZImageTransformResolve, MixedDimensionsKeepSeveralMembers)
{
  const auto known = translation(1, 2);
  auto t3 = std::make_unique<ZImageTranslation3DTransform>();
  t3->setParameters(std::vector<double>{0, 0, 9});
  ZImageTransformResolve r;
  r.setImageTransform(0, known.get());
  r.setPairTransform(0, 1, t3.get(), 1.0);
  test::LogCapture log;
  const ZImageTransformMap result = r.resolve();
  EXPECT_EQ(dynamic_cast<const ZImageCompositeTransform&>(*result.at(1)).transforms().size(), 2u);
  // The 2-D member moves x and y and leaves z alone; the 3-D member then adds 9 to z.
  EXPECT_EQ(mapped(*result.at(1), {0, 0, 0}), (std::vector<double>{1, 2, 9}));
  EXPECT_THAT(resolveLines(log), ElementsAre("transform resolve summary:",
                                             "1 connects to 0 with cost 1, transform: " + result.at(1)->toString()));
}

TEST(ZImageTransformResolve, ErrorsComeBeforeAnyLine)
{
  const auto t = translation(0, 0);
  test::LogCapture log;

  // A pair alone gives no starting point, so at least one known image is required. The expected
  // text quotes the checked expression, so renaming that member changes the message.
  ZImageTransformResolve none;
  none.setPairTransform(0, 1, t.get(), 1.0);
  EXPECT_THAT(test::messageOf([&] { none.resolve(); }), HasSubstr("Check failed: !m_idxTransforms.empty() "));
  EXPECT_THAT(test::messageOf([&] { none.setImageTransform(0, nullptr); }), HasSubstr("Check failed: transform"));

  // Images 2 and 3 are joined to each other but not to the known image 0, so no path can place
  // them.
  ZImageTransformResolve split;
  split.setImageTransform(0, t.get());
  split.setPairTransform(0, 1, t.get(), 1.0);
  split.setPairTransform(2, 3, t.get(), 1.0);
  EXPECT_EQ(test::messageOf([&] { split.resolve(); }), "Transform resolve error: images are not fully connected");

  // A cost that is not finite would break Kruskal's order; the pair is named.
  for (const double cost : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()}) {
    // The finite pair (0, 1) comes first, so the message has to pick out the offending pair (1,
    // 2).
    ZImageTransformResolve bad;
    bad.setImageTransform(0, t.get());
    bad.setPairTransform(0, 1, t.get(), 1.0);
    bad.setPairTransform(1, 2, t.get(), cost);
    EXPECT_EQ(test::messageOf([&] { bad.resolve(); }),
              fmt::format("Transform resolve error: pair (1, 2) has the cost {}, which is not finite", cost));
  }
  // Even the summary heading must be absent, so all checks have to run before the first line is
  // logged.
  EXPECT_THAT(resolveLines(log), IsEmpty());
}

}  // namespace
}  // namespace vorn
