/*
 * Exercises a tree of progress reporters in which children, ITK process objects among them, pass
 * weighted progress up to a root that emits it. The root's total is its own progress times its
 * scale plus each child's progress times its weight. A minimum step holds back small advances, and
 * a cancellation token handed down the same tree makes setProgress() throw. Reporter records the
 * emitted fractions and percents, which the tests compare with hand-worked sums, also after
 * parents or children have been destroyed.
 */
#include "img/runtime/kelpalgorithm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <itkImage.h>
#include <itkMedianImageFilter.h>
#include <itkProcessObject.h>

#include <memory>
#include <stop_token>
#include <vector>

#include "img/core/zexception.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A reporter whose protected state a test may set, recording what its root emits.
class Reporter : public KelpAlgorithmBaseWithProgressReporter
{
public:
  Reporter()
  {
    QObject::connect(this, qOverload<double, void*>(&KelpAlgorithmBaseWithProgressReporter::progressChanged),
                     [this](double x, void* sender) {
                       EXPECT_EQ(sender, this);
                       fractions.push_back(x);
                     });
    QObject::connect(this, qOverload<int>(&KelpAlgorithmBaseWithProgressReporter::progressChanged), [this](int p) {
      // The fraction comes first.
      EXPECT_EQ(fractions.size(), percents.size() + 1);
      percents.push_back(p);
    });
  }
  // Sets the share of the object's own progress in its total. With 0 the total comes from the
  // children alone.
  void setScale(double s) { m_scale = s; }
  double minimumStep() const { return m_minimumStep; }
  double progress() const { return m_progress; }
  std::vector<std::pair<double, int>> emitted() const
  {
    std::vector<std::pair<double, int>> out;
    for (std::size_t i = 0; i < percents.size(); ++i)
      out.emplace_back(fractions[i], percents[i]);
    return out;
  }

  std::vector<double> fractions;
  std::vector<int> percents;
};

// A process object that reports whatever progress a test gives it.
class ManualProcess : public itk::ProcessObject
{
public:
  using Self = ManualProcess;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
};

TEST(ProgressReporter, RootThrottlingAndPercent)
{
  struct Step
  {
    double x;
    bool emits;
    int percent;
  };
  struct Case
  {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
    {"below the step", {{0.005, false, 0}, {0.01, true, 1}}},
    {"dropped values do not accumulate", {{0.005, false, 0}, {0.009, false, 0}, {0.0199, true, 1}}},
    {"1.0 always", {{1.0, true, 100}, {1.0, true, 100}}},
    {"lower values dropped", {{0.5, true, 50}, {0.3, false, 0}, {0.505, false, 0}, {1.0, true, 100}}},
    {"truncated percent", {{0.999, true, 99}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reporter root;
    std::vector<std::pair<double, int>> expected;
    for (const auto& s : c.steps) {
      // The step is measured from the last accepted value: 0.3 after 0.5 is dropped without moving
      // it, so 0.505 is still only 0.005 ahead and is dropped too. 1.0 passes even when repeated.
      root.setProgress(s.x);
      if (s.emits)
        expected.emplace_back(s.x, s.percent);
    }
    EXPECT_EQ(root.emitted(), expected);
  }
}

TEST(ProgressReporter, WeightedChildrenReportThroughTheRoot)
{
  Reporter root;
  root.setScale(0.5);
  Reporter child;
  root.addChild(&child, 0.5);
  // The root's step of 0.01 divided by the weight 0.5, so one step of the child moves the root by
  // 0.01.
  EXPECT_DOUBLE_EQ(child.minimumStep(), 0.02);
  EXPECT_TRUE(child.hasParent());
  EXPECT_FALSE(root.hasParent());

  child.setProgress(0.5);
  EXPECT_THAT(root.emitted(), ElementsAre(Pair(0.25, 25)));
  EXPECT_TRUE(child.emitted().empty());

  child.setProgress(0.51);  // 0.01 of the child, under its step of 0.02
  // 0.5 * 0.5 from the root plus the child's accepted 0.5 * 0.5 gives 0.5; had 0.51 been taken,
  // the total would be 0.505.
  root.setProgress(0.5);
  EXPECT_THAT(root.emitted(), ElementsAre(Pair(0.25, 25), Pair(0.5, 50)));

  // Steps reach grandchildren scaled by each weight.
  Reporter grandchild;
  child.addChild(&grandchild, 0.25);
  EXPECT_DOUBLE_EQ(grandchild.minimumStep(), 0.08);
  // A new step is passed down the whole subtree: 0.1 / 0.5 = 0.2, then 0.2 / 0.25 = 0.8.
  root.setMinimumStep(0.1);
  EXPECT_DOUBLE_EQ(child.minimumStep(), 0.2);
  EXPECT_DOUBLE_EQ(grandchild.minimumStep(), 0.8);

  // Unknown senders and cleared children change nothing.
  root.updateChildProgress(1.0, &root.fractions);
  root.clearChildren();
  child.setProgress(1.0);
  EXPECT_EQ(root.emitted().size(), 2u);
}

TEST(ProgressReporter, ReportersDestroyedInAnyOrder)
{
  Reporter root;
  root.setScale(0.5);
  {
    Reporter child;
    root.addChild(&child, 0.5);
    child.setProgress(0.5);
  }
  // The gone child's share still counts; no call reaches it any more.
  root.setMinimumStep(0.05);
  root.setProgress(0.5);
  EXPECT_THAT(root.emitted(), ElementsAre(Pair(0.25, 25), Pair(0.5, 50)));

  Reporter orphan;
  {
    Reporter parent;
    parent.addChild(&orphan, 1.0);
  }
  // A destroyed parent must detach its child, which then emits as a root itself.
  EXPECT_FALSE(orphan.hasParent());
  orphan.setProgress(1.0);
  EXPECT_THAT(orphan.emitted(), ElementsAre(Pair(1.0, 100)));

  // A child moved to another parent is forgotten by the first one.
  Reporter first;
  Reporter second;
  {
    Reporter moved;
    first.addChild(&moved, 0.5);
    second.addChild(&moved, 0.5);
    moved.setProgress(1.0);
  }
  // The step is passed down to the children, so a pointer to the destroyed object left in first
  // would be used here.
  first.setMinimumStep(0.2);
  EXPECT_TRUE(first.emitted().empty());
  EXPECT_THAT(second.emitted(), ElementsAre(Pair(0.5, 50)));
}

// A child built where a destroyed one was (the same address) gets its own share; the destroyed
// child's share stays.
TEST(ProgressReporter, AChildAtTheAddressOfAGoneOneAddsItsOwnShare)
{
  Reporter root;
  root.setScale(0.2);
  // Raw storage lets the test fix the address. Objects made in it by placement new need the
  // explicit destructor calls, and alignas gives the buffer the alignment they require.
  alignas(Reporter) unsigned char storage[sizeof(Reporter)];
  auto* first = new (storage) Reporter;
  root.addChild(first, 0.4);
  first->setProgress(1.0);
  first->~Reporter();
  auto* second = new (storage) Reporter;
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  root.addChild(second, 0.4);
  second->setProgress(1.0);
  second->~Reporter();
  root.setProgress(1.0);
  ASSERT_FALSE(root.fractions.empty());
  // The root's own 1.0 * 0.2 plus 0.4 from each gone child. Telling children apart by address
  // alone would give 0.6.
  EXPECT_DOUBLE_EQ(root.fractions.back(), 0.4 + 0.4 + 0.2);
  // This drops the kept shares as well, so the total falls back to the root's own 0.2.
  root.clearChildren();
  root.setProgress(1.0);
  EXPECT_DOUBLE_EQ(root.fractions.back(), 0.2);
}

TEST(ProgressReporter, CancellationTokenIsSharedDownTheTree)
{
  std::stop_source source;
  Reporter root;
  root.setCancellationToken(source.get_token());
  Reporter child;
  root.addChild(&child, 0.5);
  Reporter lateChild;
  EXPECT_FALSE(lateChild.cancellationToken().stop_possible());
  child.setProgress(0.5);

  source.request_stop();
  // Although added after the stop, the child takes over the token and sees the request at once.
  child.addChild(&lateChild, 0.5);
  EXPECT_TRUE(lateChild.cancellationToken().stop_requested());
  for (Reporter* r : {&root, &child, &lateChild}) {
    // The throw must leave the stored progress as it was.
    const double before = r->progress();
    EXPECT_THROW(r->setProgress(1.0), ZCancellationException);
    EXPECT_EQ(r->progress(), before);
  }
  // The single pair comes from child.setProgress(0.5) before the stop; the throwing calls added
  // none.
  EXPECT_EQ(root.emitted().size(), 1u);

  // A reporter without a token never cancels.
  Reporter withoutToken;
  EXPECT_NO_THROW(withoutToken.setProgress(1.0));
}

TEST(ProgressReporter, ExternalProgressIsClamped)
{
  Reporter root;
  root.setScale(0.0);
  auto process = ManualProcess::New();
  root.addExternalChild(process, 1.0);
  struct Case
  {
    float progress;
    double reported;
  } cases[] = {{0.3f, 0.3}, {1.2f, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    process->UpdateProgress(c.progress);
    ASSERT_FALSE(root.fractions.empty());
    // 0.3f widened to double is not exactly 0.3, hence the tolerance.
    EXPECT_NEAR(root.fractions.back(), c.reported, 1e-6);
  }
  EXPECT_THAT([&] { root.addExternalChild(nullptr, 1.0); },
              ::testing::ThrowsMessage<ZException>(::testing::HasSubstr("Check failed: process != nullptr sender")));
}

TEST(ProgressReporter, CommandOutlivingItsReporterIsIgnored)
{
  auto process = ManualProcess::New();
  {
    Reporter root;
    root.addExternalChild(process, 1.0);
  }
  // The process outlives the root and still fires its progress event, which must no longer reach
  // the destroyed reporter.
  EXPECT_NO_THROW(process->UpdateProgress(0.5f));
}

using Image = itk::Image<float, 3>;

// Fills 24 * 20 * 16 = 7680 voxels with 1, 2, 3 and so on. Allocate() alone leaves them
// uninitialised, so the loop writes them all.
Image::Pointer smallImage()
{
  auto image = Image::New();
  Image::SizeType size{{24, 20, 16}};
  image->SetRegions(Image::RegionType(size));
  image->Allocate();
  float v = 0.0f;
  for (itk::ImageRegionIterator<Image> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
    it.Set(v += 1.0f);
  return image;
}

TEST(ProgressReporter, ItkFilterProgressReachesTheRoot)
{
  auto filter = itk::MedianImageFilter<Image, Image>::New();
  filter->SetInput(smallImage());
  // One work unit makes ITK's sequence of progress events deterministic.
  filter->SetNumberOfWorkUnits(1);
  Reporter root;
  root.setScale(0.0);
  root.addExternalChild(filter, 1.0);
  filter->Update();
  // Throttled to steps of at least 0.01; the last one lies within a step of the end.
  ASSERT_GE(root.fractions.size(), 40u);
  EXPECT_GT(root.fractions.back(), 0.98);
  EXPECT_LE(root.fractions.back(), 1.0);
  for (std::size_t i = 1; i < root.fractions.size(); ++i)
    EXPECT_GE(root.fractions[i] - root.fractions[i - 1], 0.01);
}

TEST(ProgressReporter, CancellationAbortsAnItkFilter)
{
  test::LogCapture capture;
  std::stop_source source;
  Reporter root;
  root.setCancellationToken(source.get_token());
  auto filter = itk::MedianImageFilter<Image, Image>::New();
  filter->SetInput(smallImage());
  root.addExternalChild(filter, 1.0);
  source.request_stop();
  // The stop precedes Update(), so the run is already cancelled when the filter first reports
  // progress. The abort leaves the filter as itk::ProcessAborted, not as ZCancellationException.
  EXPECT_THROW(filter->Update(), itk::ProcessAborted);
  EXPECT_TRUE(capture.contains(google::GLOG_INFO, "abort external operation"));
  EXPECT_TRUE(root.emitted().empty());
}

}  // namespace
}  // namespace vorn
