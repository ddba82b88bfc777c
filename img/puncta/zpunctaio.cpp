#include "img/puncta/zpunctaio.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zsaturate.h"
#include "img/core/zsysteminfo.h"
#include "img/core/ztextlines.h"

namespace vorn {

namespace {

// A comma-separated point format: its name in messages and its field counts.
struct CsvFormat
{
  const char* wrongLine;    // "Wrong Vaa3d Apo format: {}"
  const char* extraFields;  // "Potential error in Vaa3d Apo file: "
  std::size_t minFields;
  std::size_t maxFields;
};

constexpr CsvFormat kApo{"Wrong Vaa3d Apo format: {}", "Potential error in Vaa3d Apo file: ", 12, 18};
constexpr CsvFormat kMarker{"Wrong Vaa3d Marker format: {}", "Potential error in Vaa3d Marker file: ", 10, 10};

// What one punctum of a list takes: its record in a node of the list.
constexpr std::uint64_t kPunctumBytes = sizeof(ZPunctum) + 2 * sizeof(void*);

// Refuses a list of `count` puncta, counted before they are built, that would take more than half
// the memory limit (a small file of short lines can describe millions).
void checkPunctaFit(std::uint64_t count)
{
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  if (limit != 0 && count > limit / 2 / kPunctumBytes)
    throw ZException(fmt::format("{} puncta would take {} bytes, more than half the memory limit of {} bytes", count,
                                 static_cast<unsigned __int128>(count) * kPunctumBytes, limit));
}

// Reads the lines of a comma-separated point file: comments cut, white space trimmed, empty lines
// skipped; every other line gives one punctum made by makePunctum(trimmed fields) at the end of
// puncta.data. Fields past the format's maximum are not split apart (only counted as one more).
template <class MakePunctum>
void readCsvPoints(const QString& fileName, ZPuncta& puncta, const CsvFormat& format, MakePunctum makePunctum)
{
  std::ifstream in = openFileForReading(fileName, std::ios_base::in);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = trimWhitespace(stripComment(line, "#"));
    std::vector<std::string_view> fields = splitFields(text, ",", true, format.maxFields + 1);
    if (fields.size() < format.minFields) {
      if (text.empty())
        continue;
      throw ZException(fmt::format(fmt::runtime(format.wrongLine), line));
    }
    for (std::string_view& field : fields)
      field = trimWhitespace(field);
    checkPunctaFit(puncta.data.size() + 1);
    puncta.data.push_back(makePunctum(fields));
    if (fields.size() > format.maxFields)
      LOG(WARNING) << format.extraFields << line;
  }
  if (in.bad())
    throw ZException("Error while reading file", true);
}

// The header line, then one line per punctum (writeLine(line, running number, punctum)).
template <class WriteLine>
void writeTextPoints(const ZPuncta& puncta, const QString& fileName, std::string_view header, WriteLine writeLine)
{
  auto it = puncta.data.begin();
  std::uint64_t number = 0;
  writeTextLines(fileName, header, [&](std::string& line) {
    if (it == puncta.data.end())
      return false;
    writeLine(line, ++number, *it++);
    return true;
  });
}

// Refuses a text that .apo cannot hold: its columns are split at "," and lines end at "#" and at
// line breaks, and it has no escapes.
void checkApoText(std::uint64_t number, const char* field, const std::string& text)
{
  if (text.find_first_of(",#\r\n") != std::string::npos)
    throw ZException(
      fmt::format("punctum {} holds a ',', '#', CR or LF in its {}, which .apo can not store", number, field));
}

}  // namespace

const ZPunctaIO& ZPunctaIO::instance()
{
  static const ZPunctaIO registry;
  return registry;
}

ZPunctaIO::ZPunctaIO()
  : m_readExtensions{"vornp", "apo", "marker", "txt", "xyz"}
  , m_writeExtensions{"vornp", "apo", "txt"}
  , m_readFilter(QStringLiteral("All Puncta files (*.") + m_readExtensions.join(" *.") + ")")
  , m_writeFilters{"Puncta files (*.vornp)", "Vaa3d Apo files (*.apo)", "n x 4 Matrix files (*.txt)"}
  , m_writeFormats{"vornp", "apo", "txt"}
{
}

void ZPunctaIO::load(const QString& fileName, ZPuncta& puncta) const
{
  puncta.data.clear();
  try {
    auto endsWith = [&](const char* ending) { return fileName.endsWith(QLatin1String(ending), Qt::CaseInsensitive); };
    if (endsWith(".vornp"))
      readVornp(fileName, puncta);
    else if (endsWith(".apo"))
      readApo(fileName, puncta);
    else if (endsWith(".marker"))
      readMarker(fileName, puncta);
    else if (endsWith(".txt") || endsWith(".xyz"))
      readTxt(fileName, puncta);
    else
      throw ZException("Not supported puncta format");
  } catch (const ZException& e) {
    throw ZException(fmt::format("Can not load puncta {}: {}", fileName, e.what()));
  }
}

void ZPunctaIO::save(const ZPuncta& puncta, const QString& fileName, QString format) const
{
  try {
    if (format.isEmpty()) {
      for (qsizetype i = 0; i < m_writeExtensions.size(); ++i) {
        if (fileName.endsWith(QStringLiteral(".%1").arg(m_writeExtensions[i]), Qt::CaseInsensitive))
          format = m_writeFormats[i];
      }
    }
    VORN_CHECK(m_writeFormats.contains(format));
    if (format == QLatin1String("vornp"))
      writeVornp(puncta, fileName);
    else if (format == QLatin1String("apo"))
      writeApo(puncta, fileName);
    else
      writeTxt(puncta, fileName);
  } catch (const ZException& e) {
    throw ZException(fmt::format("Can not save puncta {}: {}", fileName, e.what()));
  }
}

void ZPunctaIO::readApo(const QString& fileName, ZPuncta& puncta)
{
  readCsvPoints(fileName, puncta, kApo, [](const std::vector<std::string_view>& f) {
    ZPunctum p;
    p.name = f[2];
    p.comment = f[3];
    p.setZ(stringToNumber<double>(f[4]));
    p.setX(stringToNumber<double>(f[5]));
    p.setY(stringToNumber<double>(f[6]));
    p.setMaxIntensity(stringToNumber<double>(f[7]));
    p.setMeanIntensity(stringToNumber<double>(f[8]));
    p.setSDevOfIntensity(stringToNumber<double>(f[9]));
    // Leniently: the leading digits give the count (314.159 gives 314); no number keeps 33.
    std::uint64_t volSize = p.volSize();
    std::from_chars(f[10].data(), f[10].data() + f[10].size(), volSize);
    p.setVolSize(volSize);
    p.setMass(stringToNumber<double>(f[11]));
    if (f.size() > 12)
      p.property1 = f[12];
    if (f.size() > 13)
      p.property2 = f[13];
    if (f.size() > 14)
      p.property3 = f[14];
    if (f.size() >= 18) {
      p.color().r = stringToNumber<std::uint8_t>(f[15]);
      p.color().g = stringToNumber<std::uint8_t>(f[16]);
      p.color().b = stringToNumber<std::uint8_t>(f[17]);
    }
    p.setRadius(std::cbrt(static_cast<double>(p.volSize()) / ZPunctum::kBallVolumeFactor));
    return p;
  });
}

void ZPunctaIO::writeApo(const ZPuncta& puncta, const QString& fileName)
{
  std::uint64_t number = 0;
  for (const ZPunctum& p : puncta.data) {
    ++number;
    checkApoText(number, "name", p.name);
    checkApoText(number, "comment", p.comment);
    checkApoText(number, "property1", p.property1);
    checkApoText(number, "property2", p.property2);
    checkApoText(number, "property3", p.property3);
  }
  writeTextPoints(
    puncta, fileName,
    "#id, , name, comment, z, x, y, maxIntensity, meanIntensity, sDevOfIntensity, volSize, mass, property1, "
    "property2, property3, red, green, blue\n",
    [](std::string& out, std::uint64_t n, const ZPunctum& p) {
      fmt::format_to(std::back_inserter(out), "{},,{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", n, p.name,
                     p.comment, p.z(), p.x(), p.y(), p.maxIntensity(), p.meanIntensity(), p.sDevOfIntensity(),
                     p.volSize(), p.mass(), p.property1, p.property2, p.property3, p.color().r, p.color().g,
                     p.color().b);
    });
}

void ZPunctaIO::readMarker(const QString& fileName, ZPuncta& puncta)
{
  readCsvPoints(fileName, puncta, kMarker, [](const std::vector<std::string_view>& f) {
    ZPunctum p;
    p.setX(stringToNumber<double>(f[0]));
    p.setY(stringToNumber<double>(f[1]));
    p.setZ(stringToNumber<double>(f[2]));
    double radius = stringToNumber<double>(f[3]);
    if (radius <= 0.0)
      radius = 2.0;
    p.setRadius(radius);
    // Truncated toward zero; a NaN or huge radius saturates instead of being undefined.
    p.setVolSize(truncatingSaturateCast<std::uint64_t>(radius * ZPunctum::kBallVolumeFactor * radius * radius));
    p.setMeanIntensity(1.0);
    p.setMass(static_cast<double>(p.volSize()));
    p.name = f[5];
    p.comment = f[6];
    p.color().r = stringToNumber<std::uint8_t>(f[7]);
    p.color().g = stringToNumber<std::uint8_t>(f[8]);
    p.color().b = stringToNumber<std::uint8_t>(f[9]);
    return p;
  });
}

void ZPunctaIO::readTxt(const QString& fileName, ZPuncta& puncta)
{
  // The first line with numbers fixes the table's column count and shorter later lines are padded to
  // it: a first line wider than a punctum's four numbers is refused before the table is read, so that
  // a small file cannot pad out a huge one.
  {
    std::ifstream in = openFileForReading(fileName, std::ios_base::in);
    std::string line;
    while (std::getline(in, line)) {
      const Eigen::Index columns = parseNumberLine(line, 0.0, "", "#", -1).size();
      if (columns > 4)
        throw ZException("file is not nx2 or nx3 or nx4 matrix");
      if (columns > 0)
        break;
    }
  }
  const Eigen::MatrixXd table = removeNonFiniteRows(readMatrixFile(fileName, 0.0, "", "#"));
  if (table.rows() < 1 || table.cols() < 2 || table.cols() > 4)
    throw ZException("file is not nx2 or nx3 or nx4 matrix");
  checkPunctaFit(static_cast<std::uint64_t>(table.rows()));
  for (Eigen::Index i = 0; i < table.rows(); ++i) {
    const double z = table.cols() >= 3 ? table(i, 2) : 0.0;
    const double r = table.cols() == 4 ? table(i, 3) : 2.0;
    puncta.data.emplace_back(table(i, 0), table(i, 1), z, r);
  }
}

void ZPunctaIO::writeTxt(const ZPuncta& puncta, const QString& fileName)
{
  writeTextPoints(puncta, fileName, "# x y z radius\n", [](std::string& out, std::uint64_t, const ZPunctum& p) {
    fmt::format_to(std::back_inserter(out), "{} {} {} {}\n", p.x(), p.y(), p.z(), p.radius());
  });
}

// The puncta list's file entry points (declared with the class): forwards to the registry.
ZPuncta::ZPuncta(const QString& fileName)
{
  ZPunctaIO::instance().load(fileName, *this);
}

void ZPuncta::save(const QString& fileName, const QString& format) const
{
  ZPunctaIO::instance().save(*this, fileName, format);
}

}  // namespace vorn
