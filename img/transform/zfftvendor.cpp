// The FFT's vendor engine on FFTW3 (double precision): its 1-D transforms as the line kernel of
// the passes, with a small cache of plans. FFTW's own multi-dimensional plans are not used: made
// with FFTW_ESTIMATE they walk the columns of a large plane without blocking and take two to three
// times as long as the tiled passes, and measuring better plans takes seconds.
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <fftw3.h>
#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/transform/zfft_p.h"

namespace vorn::detail {

namespace {

enum class PlanKind
{
  realForward,
  realInverse,
  forward,
  inverse
};

using Plan = std::shared_ptr<fftw_plan_s>;

// FFTW's planner is not reentrant, and the thread count it plans with is one process-wide
// setting: the planner is made thread-safe once (which also guards it against other users of
// FFTW in the process), and every plan is made under one lock that sets the count first.
// Executing plans needs no lock.
class PlanCache
{
public:
  static PlanCache& instance()
  {
    static PlanCache cache;
    return cache;
  }

  // A single-threaded 1-D plan of the kind and length, made on the given arrays (64-byte aligned,
  // as every array it is later executed on; in == out for the complex kinds) when not cached.
  Plan get(PlanKind kind, std::size_t n, void* in, void* out)
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_plans.begin(); it != m_plans.end(); ++it) {
      if (it->kind == kind && it->n == n) {
        m_plans.splice(m_plans.begin(), m_plans, it);
        return m_plans.front().plan;
      }
    }
    fftw_plan_with_nthreads(1);
    const fftw_iodim64 dim{static_cast<std::ptrdiff_t>(n), 1, 1};
    fftw_plan plan = nullptr;
    switch (kind) {
      case PlanKind::realForward:
        plan = fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, static_cast<double*>(in), static_cast<fftw_complex*>(out),
                                        FFTW_ESTIMATE);
        break;
      case PlanKind::realInverse:
        plan = fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, static_cast<fftw_complex*>(in), static_cast<double*>(out),
                                        FFTW_ESTIMATE);
        break;
      case PlanKind::forward:
      case PlanKind::inverse:
        plan =
          fftw_plan_guru64_dft(1, &dim, 0, nullptr, static_cast<fftw_complex*>(in), static_cast<fftw_complex*>(out),
                               kind == PlanKind::forward ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
        break;
    }
    if (!plan)
      throw ZException(fmt::format("FFTW could not plan a transform of length {}", n));
    m_plans.push_front({kind, n, Plan(plan, [](fftw_plan p) { fftw_destroy_plan(p); })});
    if (m_plans.size() > kCapacity)
      m_plans.pop_back();  // a plan still in use lives on in its users' handles
    return m_plans.front().plan;
  }

private:
  static constexpr std::size_t kCapacity = 32;

  struct Entry
  {
    PlanKind kind;
    std::size_t n;
    Plan plan;
  };

  PlanCache()
  {
    if (!fftw_init_threads())
      throw ZException("FFTW could not initialise its threads");
    fftw_make_planner_thread_safe();
  }

  std::mutex m_mutex;
  std::list<Entry> m_plans;  // most recently used first
};

// The line kernel: FFTW's 1-D transforms on 64-byte-aligned arrays (the alignment FFTW's
// new-array execution requires to match the planning arrays').
class FftwLineKernel
{
public:
  FftwLineKernel(std::size_t nx, std::size_t maxLength)
    : m_reals(static_cast<double*>(alignedAllocate(nx * sizeof(double))))
    , m_coefficients(static_cast<FftComplex*>(alignedAllocate(maxLength * sizeof(FftComplex))))
  {
  }

  double* reals() { return m_reals.get(); }
  FftComplex* coefficients() { return m_coefficients.get(); }

  void forwardReal(std::size_t n)
  {
    fftw_execute_dft_r2c(plan(PlanKind::realForward, n, m_reals.get(), m_coefficients.get()), m_reals.get(),
                         complexOf(m_coefficients.get()));
  }
  void inverseReal(std::size_t n)
  {
    fftw_execute_dft_c2r(plan(PlanKind::realInverse, n, m_coefficients.get(), m_reals.get()),
                         complexOf(m_coefficients.get()), m_reals.get());
  }
  void forward(FftComplex* line, std::size_t n)
  {
    fftw_execute_dft(plan(PlanKind::forward, n, line, line), complexOf(line), complexOf(line));
  }
  void inverse(FftComplex* line, std::size_t n)
  {
    fftw_execute_dft(plan(PlanKind::inverse, n, line, line), complexOf(line), complexOf(line));
  }

private:
  static fftw_complex* complexOf(FftComplex* p) { return reinterpret_cast<fftw_complex*>(p); }

  // The plan of the kind and length, looked up once per kernel.
  fftw_plan plan(PlanKind kind, std::size_t n, void* in, void* out)
  {
    for (const Held& h : m_held)
      if (h.kind == kind && h.n == n)
        return h.plan.get();
    m_held.push_back({kind, n, PlanCache::instance().get(kind, n, in, out)});
    return m_held.back().plan.get();
  }

  struct Held
  {
    PlanKind kind;
    std::size_t n;
    Plan plan;
  };

  std::unique_ptr<double[], AlignedDeleter> m_reals;
  std::unique_ptr<FftComplex[], AlignedDeleter> m_coefficients;
  std::vector<Held> m_held;
};

}  // namespace

void fftwForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t usedHeight,
                        std::size_t usedDepth, unsigned threads)
{
  const FftPasses passes(nx, ny, nz, threads);
  passes.forward([&] { return FftwLineKernel(nx, passes.w); }, data, usedHeight, usedDepth);
}

void fftwInverseInPlace(FftComplex* spectrum, std::size_t nx, std::size_t ny, std::size_t nz, double* out,
                        std::size_t outWidth, std::size_t outHeight, std::size_t outDepth, double scale,
                        unsigned threads)
{
  const FftPasses passes(nx, ny, nz, threads);
  passes.inverse([&] { return FftwLineKernel(nx, passes.w); }, spectrum, spectrum, out, outWidth, outHeight, outDepth,
                 scale);
}

}  // namespace vorn::detail
