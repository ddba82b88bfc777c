// Fixed seeds for k-means fits: the seeding hook is a plain function, so the seeds of one fit are
// handed out to its attempts in turn from one table, and fits with fixed seeds run one at a time.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <Eigen/Core>

namespace vorn::test {

struct KmeansSeedTable
{
  std::mutex inUse;
  std::vector<Eigen::MatrixXd> seeds;
  std::atomic<std::size_t> next{0};

  static KmeansSeedTable& instance()
  {
    static KmeansSeedTable table;
    return table;
  }
};

template <class K>
void seedInTurn(const K&, Eigen::MatrixXd& centroids)
{
  KmeansSeedTable& table = KmeansSeedTable::instance();
  centroids = table.seeds[table.next++ % table.seeds.size()];
}

// Gives kmeans's attempts the seeds in turn while it lives (seeds must not be empty).
template <class K>
class FixedKmeansSeeds
{
public:
  FixedKmeansSeeds(K& kmeans, std::vector<Eigen::MatrixXd> seeds)
    : m_lock(KmeansSeedTable::instance().inUse)
  {
    KmeansSeedTable& table = KmeansSeedTable::instance();
    table.seeds = std::move(seeds);
    table.next = 0;
    kmeans.m_initCentroids = &seedInTurn<K>;
  }

private:
  std::lock_guard<std::mutex> m_lock;
};

}  // namespace vorn::test
