// Progress reporting and cancellation for algorithms: a tree of weighted reporters whose root
// emits the progress signals, a cancellation token shared down the tree, and the bridge that lets
// ITK filters join the tree.
#pragma once

#include <cstddef>
#include <map>
#include <vector>
#include <memory>
#include <stop_token>

#include <itkCommand.h>
#include <QObject>
#include <QPointer>

namespace itk {
class ProcessObject;
}

namespace vorn {

// The base of the algorithms that neither report progress nor can be cancelled.
class KelpAlgorithmBase
{
public:
  virtual ~KelpAlgorithmBase() = default;
};

// The base of every algorithm that reports progress and can be cancelled. A parent hands a
// weighted share of its range to each child (another reporter or an ITK process); a child's
// progress flows up, and only the root emits progressChanged. Once the token shared by the tree
// reports a stop request, the next setProgress throws ZCancellationException and every ITK child
// is aborted at its next progress event. The reporter holds no lock: one reporting thread at a time.
class KelpAlgorithmBaseWithProgressReporter : public QObject
{
  Q_OBJECT

public:
  // Forwards an ITK process's progress events into a reporter and aborts the process once the
  // reporter's token is cancelled. Ignores everything once detached from its reporter.
  class ExternalProgressCommand : public itk::Command
  {
  public:
    using Self = ExternalProgressCommand;
    using Superclass = itk::Command;
    using Pointer = itk::SmartPointer<Self>;
    using ConstPointer = itk::SmartPointer<const Self>;
    itkNewMacro(Self);

    void Execute(itk::Object* caller, const itk::EventObject& event) override;
    void Execute(const itk::Object* caller, const itk::EventObject& event) override;

    KelpAlgorithmBaseWithProgressReporter* reporter = nullptr;

  protected:
    ExternalProgressCommand() = default;
    ~ExternalProgressCommand() override;
  };

  KelpAlgorithmBaseWithProgressReporter();
  ~KelpAlgorithmBaseWithProgressReporter() override;

  // Reports the reporter's own progress x (a fraction). Changes smaller than the minimum step
  // (after weighting by the scale) are dropped; 1.0 always passes. Throws ZCancellationException,
  // storing nothing, once cancellation was requested.
  void setProgress(double x);

  // Sets the smallest weighted change that is passed on; children get step / weight, so the same
  // absolute step applies throughout the tree.
  void setMinimumStep(double step);

  // Makes child report into this reporter with the given weight of this reporter's total. The
  // child takes this reporter's cancellation token.
  void addChild(KelpAlgorithmBaseWithProgressReporter* child, double weight);

  // Observes the progress events of an ITK process, counted with the given weight. Throws
  // ZException for a null process.
  void addExternalChild(const itk::ProcessObject* process, double weight);

  // Forgets every child; their later reports are ignored.
  void clearChildren();

  // Progress x of the child (reporter or ITK process) at address child; unknown children are ignored.
  void updateChildProgress(double x, const void* child);

  // Recomputes the total and passes it to the parent, or emits it when this is the root.
  void reportProgress();

  bool hasParent() const { return !m_parent.isNull(); }

  // The token the tree observes for cancellation; children added later take a copy. An empty
  // token never reports cancellation. Usually set on the root only.
  void setCancellationToken(std::stop_token token);
  const std::stop_token& cancellationToken() const { return m_cancellationToken; }

Q_SIGNALS:
  // Total of the root in percent, truncated toward zero.
  void progressChanged(int percent);
  // Total of the root as a fraction, and the emitting reporter.
  void progressChanged(double progress, void* sender);

protected:
  struct ExternalObserver
  {
    ExternalProgressCommand::Pointer command;
  };

  enum class ChildKind
  {
    Reporter,
    External
  };

  struct ChildEntry
  {
    double weight = 0.0;
    double progress = 0.0;
    ChildKind kind = ChildKind::Reporter;
  };

  // Stops calling into child (destroyed or moved to another parent); its share stays counted.
  void forgetReporter(const KelpAlgorithmBaseWithProgressReporter* child);

  std::unique_ptr<ExternalObserver> m_externalProgressObserver;
  std::map<const void*, ChildEntry> m_children;
  // The last weighted progress of children destroyed (or moved) before clearChildren, in the
  // order they went.
  std::vector<double> m_goneShares;
  // Weight of the reporter's own progress in its total; an algorithm that hands part of its range
  // to children lowers it.
  double m_scale = 1.0;
  double m_progress = 0.0;
  double m_minimumStep = 0.01;
  // Guarded: a parent destroyed first leaves this reporter without one instead of dangling.
  QPointer<KelpAlgorithmBaseWithProgressReporter> m_parent;
  std::size_t m_numProcessors;
  std::stop_token m_cancellationToken;
};

}  // namespace vorn
