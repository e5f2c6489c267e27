#pragma once
// File names as the file system holds them: bytes, mostly UTF-8, but any
// byte but '/' and NUL is allowed. Paths travel through the program as
// QString; the bytes that are not UTF-8 ride in it as the lone surrogates
// U+DC80..U+DCFF (one per byte), so that every name converts back to its
// exact bytes. Qt's own conversions are lossy for such names (each bad
// sequence becomes U+FFFD).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The text of a file system name or path; lossless.
QString fileNameFromBytes(QByteArrayView bytes);

// The bytes of a name made by fileNameFromBytes (or of any ordinary text,
// which becomes UTF-8).
QByteArray fileNameBytes(QStringView name);

// The name as it can be shown: each byte that is not text becomes U+FFFD.
QString displayFileName(QStringView name);

// The name in Qt's lossy form, as Qt's file classes and dialogs decode the
// same bytes.
QString qtFileName(QStringView name);

// Maps a path that Qt decoded lossily back to the entries it names: each
// part holding U+FFFD is matched against the raw names of its folder whose
// Qt decoding equals it (the first in byte order when several do). Parts
// that match nothing are kept as they are (a typed name of a missing file).
QString fileSystemPath(const QString& qtPath);
