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
#include <QStringList>
#include <QStringView>
#include <QUrl>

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

// Every way in that names a file by URL (a drop, a hand-over, MPRIS) or on
// the command line goes through these, so that the bytes it names are the
// bytes opened.

// The path a local file URL names, its percent-encoded bytes taken as they
// are (QUrl::toLocalFile turns those that are not UTF-8 into U+FFFD). Empty
// for a URL that is not file:// on this machine (no host, or localhost).
QString localFilePath(const QUrl& url);

// The file:// URL of a path, every byte that is not plain text
// percent-encoded, so that localFilePath() gives the same path back.
QUrl localFileUrl(QStringView path);

// A command-line argument, as the bytes argv holds, as a full path: a
// file:/ URL is the path it names (empty for another host's), anything else
// a path relative to the working folder.
QString commandLinePath(QByteArrayView argument);

// Whether `a` comes before `b` in natural order: runs of digits compare as
// numbers ("2.mp3" before "10.mp3"), the rest without regard to case.
bool naturalLess(QStringView a, QStringView b);

// The regular files directly inside `folder` (symbolic links followed), as
// full paths, in natural order of their names; empty when it is no folder.
QStringList filesInFolder(const QString& folder);

// Whether the path names a folder.
bool isFolder(const QString& path);
