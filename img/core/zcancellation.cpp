/*
 * Keeps one stop-token pointer per thread; scopes swap it and put the previous one back, so nested
 * scopes unwind like a stack.
 */
#include "img/core/zcancellation.h"

#include "img/core/zexception.h"

namespace vorn {

namespace {

// Default-constructed, it has no stop state, so stop_requested() stays false.
const std::stop_token g_neverStops;
thread_local const std::stop_token* t_current = nullptr;

}  // namespace

const std::stop_token& currentStopToken() noexcept
{
  return t_current != nullptr ? *t_current : g_neverStops;
}

bool cancellationRequested() noexcept
{
  return t_current != nullptr && t_current->stop_requested();
}

void throwIfCancelled()
{
  if (cancellationRequested()) [[unlikely]]
    throw ZCancellationException();
}

CancellationScope::CancellationScope(const std::stop_token& token) noexcept
  : m_previous(t_current)
{
  t_current = &token;
}

CancellationScope::~CancellationScope()
{
  t_current = m_previous;
}

}  // namespace vorn
