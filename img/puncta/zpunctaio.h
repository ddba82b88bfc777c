// The registry of puncta file formats: the library's HDF5 format (.vornp), the comma-separated
// point formats .apo (read and written) and .marker (read), and number tables (.txt, .xyz read;
// .txt written).
#pragma once

#include <QString>
#include <QStringList>

#include "img/puncta/zpunctum.h"

namespace vorn {

// One process-wide object, never changed after construction, so load and save may run on several
// threads at once (the HDF5 format serialises on hdf5Mutex). Writers write a temporary file beside
// the target and rename it over the target: a failed save leaves the old file.
class ZPunctaIO
{
public:
  static const ZPunctaIO& instance();

  // Replaces puncta.data by the file's puncta, the reader chosen by the ending (ignoring case).
  // Throws ZException "Can not load puncta {}: {}" with the file name and the cause; after a
  // failure the list holds the puncta read before it.
  void load(const QString& fileName, ZPuncta& puncta) const;
  // Writes the list; an empty format is taken from the ending (ignoring case), an explicit one
  // must be one of writeFormats() in that case. Throws ZException "Can not save puncta {}: {}".
  void save(const ZPuncta& puncta, const QString& fileName, QString format) const;

  const QStringList& readExtensions() const { return m_readExtensions; }
  const QStringList& writeExtensions() const { return m_writeExtensions; }
  const QString& readFilter() const { return m_readFilter; }
  const QStringList& writeFilters() const { return m_writeFilters; }
  const QStringList& writeFormats() const { return m_writeFormats; }

  // The formats. Readers append to puncta.data; writers replace fileName as a whole.
  static void readVornp(const QString& fileName, ZPuncta& puncta);
  static void writeVornp(const ZPuncta& puncta, const QString& fileName);
  static void readApo(const QString& fileName, ZPuncta& puncta);
  // Refuses, before any file is touched, a text field holding ",", "#", CR or LF (it would shift
  // or cut the columns when read back).
  static void writeApo(const ZPuncta& puncta, const QString& fileName);
  static void readMarker(const QString& fileName, ZPuncta& puncta);
  static void readTxt(const QString& fileName, ZPuncta& puncta);
  static void writeTxt(const ZPuncta& puncta, const QString& fileName);

private:
  ZPunctaIO();

  QStringList m_readExtensions;
  QStringList m_writeExtensions;
  QString m_readFilter;
  QStringList m_writeFilters;
  QStringList m_writeFormats;
};

}  // namespace vorn
