#include "img/core/kelpmetatag.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <QByteArray>
#include <QString>

#include "img/core/zexception.h"

namespace vorn {
namespace {

// Byte size of one value per TIFF 6.0 / BigTIFF field type; 0 marks codes that are no type.
// A constant table needs no run-time initialisation, so concurrent first uses are safe.
constexpr std::array<std::uint8_t, 19> kDataTypeSizes = {
  0,  // 0: none
  1,  // BYTE
  1,  // ASCII
  2,  // SHORT
  4,  // LONG
  8,  // RATIONAL (two LONG)
  1,  // SBYTE
  1,  // UNDEFINED
  2,  // SSHORT
  4,  // SLONG
  8,  // SRATIONAL (two SLONG)
  4,  // FLOAT
  8,  // DOUBLE
  4,  // IFD
  0,  // 14: none
  0,  // 15: none
  8,  // LONG8
  8,  // SLONG8
  8,  // IFD8
};

}  // namespace

KelpMetaTag::KelpMetaTag(std::string name, std::string_view text)
  : m_name(std::move(name))
{
  setText(text);
}

KelpMetaTag::KelpMetaTag(std::string name, std::shared_ptr<const std::string> text)
  : m_name(std::move(name))
{
  VORN_CHECK(text != nullptr);
  m_count = text->size() + 1;
  // c_str() ends in the closing zero.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->c_str());
  m_data = KelpTagBytes(std::move(text), bytes, static_cast<std::size_t>(m_count));
}

KelpMetaTag::KelpMetaTag(std::string name, const QString& text, std::int32_t tag)
  : m_name(std::move(name))
  , m_tag(tag)
{
  const QByteArray utf8 = text.toUtf8();
  setText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

KelpMetaTag::KelpMetaTag(std::string name, std::int32_t tag, std::uint16_t dataType, std::uint64_t count)
  : m_name(std::move(name))
  , m_tag(tag)
  , m_dataType(dataType)
  , m_count(count)
{
  resizeData();
}

void KelpMetaTag::setText(std::string_view bytes)
{
  m_dataType = 2;
  m_count = bytes.size() + 1;
  // The text and its closing zero, each byte written once: a long text is a large block.
  m_data =
    KelpTagBytes(AlignedBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), bytes.size() + 1));
  VORN_CHECK(dataArray()[m_count - 1] == 0);
}

void KelpMetaTag::resizeData()
{
  const std::size_t valueSize = dataTypeSize(m_dataType);
  // m_count may come straight from a file; a product past size_t must not wrap to a small buffer.
  VORN_CHECK(m_count <= std::numeric_limits<std::size_t>::max() / valueSize,
             fmt::format("tag {} count {} of type {} exceeds the addressable size", m_name, m_count, m_dataType));
  m_data.resize(static_cast<std::size_t>(m_count) * valueSize);
}

std::size_t KelpMetaTag::dataTypeSize(std::uint16_t dataType)
{
  if (dataType >= kDataTypeSizes.size() || kDataTypeSizes[dataType] == 0)
    throw ZException(fmt::format("Invalid DataType {}", dataType));
  return kDataTypeSizes[dataType];
}

}  // namespace vorn
