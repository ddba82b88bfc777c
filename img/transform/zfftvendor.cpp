// The FFT's vendor engine on FFTW3 (double precision, threaded): in-place r2c and c2r through
// the guru64 interface (no 32-bit limit on lengths or strides), with a small plan cache.
#include <climits>
#include <list>
#include <memory>
#include <mutex>

#include <fftw3.h>
#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/transform/zfft_p.h"

namespace vorn::detail {

namespace {

enum class Direction { forward, inverse };

struct PlanKey
{
  Direction direction;
  std::size_t nx, ny, nz;
  unsigned threads;
  bool operator==(const PlanKey&) const = default;
};

using Plan = std::shared_ptr<fftw_plan_s>;

// FFTW's planner is not reentrant, and the thread count it plans with is one global setting: the
// threads library is initialised and the planner made thread-safe once, and every plan is made
// under one lock that sets the count first. Executing plans needs no lock.
class PlanCache
{
public:
  static PlanCache& instance()
  {
    static PlanCache cache;
    return cache;
  }

  // A plan for the key, made on `data` (only its alignment matters later: every block of the
  // library is 64-byte aligned) when not cached.
  Plan get(const PlanKey& key, void* data)
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_plans.begin(); it != m_plans.end(); ++it) {
      if (it->first == key) {
        m_plans.splice(m_plans.begin(), m_plans, it);
        return m_plans.front().second;
      }
    }
    Plan plan = make(key, data);
    m_plans.emplace_front(key, plan);
    if (m_plans.size() > kCapacity)
      m_plans.pop_back();  // a plan still executing elsewhere lives on in its caller's handle
    return plan;
  }

private:
  static constexpr std::size_t kCapacity = 16;

  PlanCache()
  {
    if (!fftw_init_threads())
      throw ZException("FFTW could not initialise its threads");
    fftw_make_planner_thread_safe();
  }

  static Plan make(const PlanKey& key, void* data)
  {
    const auto w = static_cast<std::ptrdiff_t>(key.nx / 2 + 1);
    const auto nx = static_cast<std::ptrdiff_t>(key.nx);
    const auto ny = static_cast<std::ptrdiff_t>(key.ny);
    const auto nz = static_cast<std::ptrdiff_t>(key.nz);
    // Strides of the real side in doubles (rows padded to 2 w), of the complex side in elements.
    const fftw_iodim64 realToComplex[3] = {{nz, 2 * w * ny, w * ny}, {ny, 2 * w, w}, {nx, 1, 1}};
    const fftw_iodim64 complexToReal[3] = {{nz, w * ny, 2 * w * ny}, {ny, w, 2 * w}, {nx, 1, 1}};
    fftw_plan_with_nthreads(static_cast<int>(std::min<unsigned>(key.threads, INT_MAX)));
    fftw_plan plan = nullptr;
    if (key.direction == Direction::forward)
      plan = fftw_plan_guru64_dft_r2c(3, realToComplex, 0, nullptr, static_cast<double*>(data),
                                      static_cast<fftw_complex*>(data), FFTW_ESTIMATE);
    else
      plan = fftw_plan_guru64_dft_c2r(3, complexToReal, 0, nullptr, static_cast<fftw_complex*>(data),
                                      static_cast<double*>(data), FFTW_ESTIMATE);
    if (!plan)
      throw ZException(fmt::format("FFTW could not plan the {} transform of {} x {} x {} on {} threads",
                                   key.direction == Direction::forward ? "forward" : "inverse", key.nx, key.ny,
                                   key.nz, key.threads));
    return Plan(plan, [](fftw_plan p) { fftw_destroy_plan(p); });
  }

  std::mutex m_mutex;
  std::list<std::pair<PlanKey, Plan>> m_plans;  // most recently used first
};

}  // namespace

void fftwForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, unsigned threads)
{
  const Plan plan = PlanCache::instance().get({Direction::forward, nx, ny, nz, threads}, data);
  fftw_execute_dft_r2c(plan.get(), data, reinterpret_cast<fftw_complex*>(data));
}

void fftwInverseInPlace(std::complex<double>* data, std::size_t nx, std::size_t ny, std::size_t nz, unsigned threads)
{
  const Plan plan = PlanCache::instance().get({Direction::inverse, nx, ny, nz, threads}, data);
  fftw_execute_dft_c2r(plan.get(), reinterpret_cast<fftw_complex*>(data), reinterpret_cast<double*>(data));
}

}  // namespace vorn::detail
