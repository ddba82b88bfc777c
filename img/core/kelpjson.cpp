// JSON of whole images: the info and every voxel value.
#include <algorithm>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "img/core/kelp.h"
#include "img/core/zjson.h"

namespace vorn {

template <VoxelValue T>
void kelpToJson(boost::json::value& jv, const Kelp& img)
{
  namespace json = boost::json;
  json::object obj(jv.storage());
  obj.emplace("info", json::value_from(img.info(), obj.storage()));
  const std::uint64_t n = img.info().timeVoxelNumber();
  const std::uint64_t times = img.isEmpty() ? 0 : img.info().numTimes;
  json::array data(n * times, json::value(), obj.storage());
  for (std::uint64_t t = 0; t < times; ++t) {
    const T* p = img.typedData<T>(t);
    json::value* out = data.data() + t * n;
    for (std::uint64_t k = 0; k < n; ++k) {
      if constexpr (isFloatVoxel<T>)
        out[k] = static_cast<double>(p[k]);
      else if constexpr (isSignedIntVoxel<T>)
        out[k] = static_cast<std::int64_t>(p[k]);
      else
        out[k] = static_cast<std::uint64_t>(p[k]);
    }
  }
  obj.emplace("data", std::move(data));
  jv = std::move(obj);
}

template <VoxelValue T>
Kelp tag_invoke_img_Impl(Kelp& img, const boost::json::value& jv)
{
  const auto& data = jsonArray(jsonAt(jsonObject(jv), "data"));
  const KelpInfo& info = img.info();
  const std::uint64_t n = img.isEmpty() ? 0 : info.timeVoxelNumber() * info.numTimes;
  // A longer array is read from its start; a shorter one cannot fill the image.
  if (data.size() < n)
    throwJsonError(JsonError::sizeMismatch);
  std::vector<T> values(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if constexpr (isFloatVoxel<T>)
      values[i] = static_cast<T>(jsonDouble(data[i]));
    else
      values[i] = jsonExact<T>(data[i]);
  }
  // The image was allocated from the info: one block of timeVoxelNumber voxels per time point.
  const std::uint64_t perTime = info.timeVoxelNumber();
  for (std::uint64_t t = 0; n != 0 && t < info.numTimes; ++t)
    std::copy_n(values.data() + t * perTime, perTime, img.typedData<T>(t));
  return std::move(img);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Kelp& img)
{
  dispatchVoxel(img.info(), [&](auto tag) { kelpToJson<typename decltype(tag)::type>(jv, img); });
}

Kelp tag_invoke(const boost::json::value_to_tag<Kelp>&, const boost::json::value& jv)
{
  const auto& form = jsonObject(jv);
  KelpInfo info = boost::json::value_to<KelpInfo>(jsonAt(form, "info"));
  // "data" must hold every voxel before the image takes its memory: a short form claiming a huge
  // image is refused without allocating it. A count beyond 64 bits no array can hold.
  const auto& data = jsonArray(jsonAt(form, "data"));
  if (!info.isEmpty()) {
    std::uint64_t voxels = 0;
    if (!checkedVoxelCount(info, voxels) || data.size() < voxels)
      throwJsonError(JsonError::sizeMismatch);
  }
  Kelp img(std::move(info));
  return dispatchVoxel(img.info(),
                       [&](auto tag) { return tag_invoke_img_Impl<typename decltype(tag)::type>(img, jv); });
}

#define VORN_KELP_JSON_INSTANCE_(T, Format, Bytes)                                                                     \
  template void kelpToJson<T>(boost::json::value&, const Kelp&);                                                       \
  template Kelp tag_invoke_img_Impl<T>(Kelp&, const boost::json::value&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_KELP_JSON_INSTANCE_)
#undef VORN_KELP_JSON_INSTANCE_

}  // namespace vorn
