/*
 * Moves progress up a tree of reporters and carries stop requests into the running work. A value
 * enters through setProgress or an observed ITK event, is stored if the change is large enough,
 * and is summed with the other weighted shares. The sum becomes the child progress of the parent,
 * which filters it again, until the root emits it. Children are keyed by address, so a reporter
 * must leave its parent's map before it dies.
 */
#include "img/runtime/kelpalgorithm.h"

#include <algorithm>

#include <glog/logging.h>
#include <itkProcessObject.h>

#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"

namespace vorn {

using Reporter = KelpAlgorithmBaseWithProgressReporter;

Reporter::ExternalProgressCommand::~ExternalProgressCommand() = default;

void Reporter::ExternalProgressCommand::Execute(itk::Object* caller, const itk::EventObject& event)
{
  Execute(static_cast<const itk::Object*>(caller), event);
}

void Reporter::ExternalProgressCommand::Execute(const itk::Object* caller, const itk::EventObject& event)
{
  if (reporter == nullptr || !itk::ProgressEvent().CheckEvent(&event))
    return;
  const auto* process = dynamic_cast<const itk::ProcessObject*>(caller);
  if (process == nullptr)
    return;
  if (reporter->m_cancellationToken.stop_requested()) {
    // Tested first so that further events arriving before the filter stops do not log the abort
    // again.
    if (!process->GetAbortGenerateData()) {
      // The filter throws itk::ProcessAborted at its next progress update.
      const_cast<itk::ProcessObject*>(process)->AbortGenerateDataOn();
      LOG(INFO) << "abort external operation";
    }
    return;
  }
  const double x = std::clamp(static_cast<double>(process->GetProgress()), 0.0, 1.0);
  reporter->updateChildProgress(x, process);
}

Reporter::KelpAlgorithmBaseWithProgressReporter()
  : m_externalProgressObserver(std::make_unique<ExternalObserver>())
  , m_numProcessors(ZSystemInfo::instance().numProcessors)
{
  // The command holds a plain pointer back to this reporter, which the destructor has to clear.
  m_externalProgressObserver->command = ExternalProgressCommand::New();
  m_externalProgressObserver->command->reporter = this;
}

Reporter::~KelpAlgorithmBaseWithProgressReporter()
{
  // An ITK process may outlive this reporter and still hold the command.
  m_externalProgressObserver->command->reporter = nullptr;
  if (Reporter* parent = m_parent.data())
    parent->forgetReporter(this);
}

void Reporter::forgetReporter(const Reporter* child)
{
  // The share keeps its weight and last progress, so the totals do not change. It leaves the map:
  // a new child may be built at the same address and must get an entry of its own.
  auto it = m_children.find(child);
  if (it != m_children.end() && it->second.kind == ChildKind::Reporter) {
    // A child of weight 0.4 that stopped at 0.5 leaves 0.2 here for good, until clearChildren.
    m_goneShares.push_back(it->second.progress * it->second.weight);
    m_children.erase(it);
  }
}

void Reporter::setProgress(double x)
{
  if (m_cancellationToken.stop_requested())
    throw ZCancellationException();
  // Compared with the last stored value, so dropped small steps add up until one passes. With
  // m_scale 0.5 and a step of 0.01, going from 0.30 to 0.31 counts 0.005 and is dropped, while
  // 0.33 counts 0.015 and passes.
  if ((x - m_progress) * m_scale >= m_minimumStep || x == 1.0) {
    m_progress = x;
    reportProgress();
  }
}

void Reporter::setMinimumStep(double step)
{
  if (step == m_minimumStep)
    return;
  m_minimumStep = step;
  for (auto& [address, entry] : m_children) {
    // A child of weight 0.25 under a step of 0.01 gets 0.04, since that much of its own range
    // moves this total by 0.01. The cast back is valid because entries of this kind are stored
    // from a Reporter pointer and removed when the child is destroyed.
    if (entry.kind == ChildKind::Reporter)
      static_cast<Reporter*>(const_cast<void*>(address))->setMinimumStep(step / entry.weight);
  }
}

void Reporter::addChild(Reporter* child, double weight)
{
  VORN_CHECK(child != nullptr, "child");
  // A previous parent keeps the child's share frozen and stops calling into it.
  if (Reporter* previous = child->m_parent.data(); previous != nullptr && previous != this)
    previous->forgetReporter(child);
  // Adding a child again under the same parent replaces its entry, so its earlier progress drops
  // out of the total.
  m_children[child] = ChildEntry{weight, 0.0, ChildKind::Reporter};
  child->setMinimumStep(m_minimumStep / weight);
  if (child->m_cancellationToken != m_cancellationToken)
    child->m_cancellationToken = m_cancellationToken;
  child->m_parent = this;
}

void Reporter::addExternalChild(const itk::ProcessObject* process, double weight)
{
  VORN_CHECK(process != nullptr, "sender");
  m_children[process] = ChildEntry{weight, 0.0, ChildKind::External};
  VORN_CHECK(process, "process");
  VORN_CHECK(m_externalProgressObserver, "m_externalProgressObserver");
  VORN_CHECK(m_externalProgressObserver->command, "m_externalProgressObserver->command");
  // ITK's observer interface is not const; adding an observer does not change the filter's output.
  const_cast<itk::ProcessObject*>(process)->AddObserver(itk::ProgressEvent(),
                                                        m_externalProgressObserver->command.GetPointer());
}

void Reporter::clearChildren()
{
  // The children still point to this reporter; their later reports find no entry in
  // updateChildProgress and end there.
  m_children.clear();
  m_goneShares.clear();
}

void Reporter::updateChildProgress(double x, const void* child)
{
  auto it = m_children.find(child);
  if (it == m_children.end())
    return;
  ChildEntry& entry = it->second;
  if ((x - entry.progress) * entry.weight >= m_minimumStep || x == 1.0) {
    entry.progress = x;
    reportProgress();
  }
}

void Reporter::reportProgress()
{
  // Summed afresh each time rather than incremented. Own progress 0.5 at m_scale 0.2 plus a child
  // at 0.25 with weight 0.8 gives 0.1 + 0.2 = 0.3. Nothing normalises the weights, so callers must
  // choose them to add up to 1.
  double total = m_progress * m_scale;
  for (const auto& [address, entry] : m_children)
    total += entry.progress * entry.weight;
  for (double share : m_goneShares)
    total += share;
  if (Reporter* parent = m_parent.data()) {
    parent->updateChildProgress(total, this);
    return;
  }
  Q_EMIT progressChanged(total, this);
  Q_EMIT progressChanged(static_cast<int>(total * 100.0));
}

void Reporter::setCancellationToken(std::stop_token token)
{
  // Children already added keep the token they took in addChild, so set it before building the
  // tree.
  m_cancellationToken = std::move(token);
}

}  // namespace vorn
