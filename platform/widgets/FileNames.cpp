#include "platform/widgets/FileNames.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char16_t kEscapeBase = 0xDC00;   // byte b (0x80..0xFF) rides as U+DC00 + b

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `s` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
int sequenceLength(const unsigned char* s, qsizetype left)
{
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    int n = 0;
    unsigned char lo = 0x80, hi = 0xBF;   // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // The narrowed bounds refuse E0 80 80, an overlong U+0000, and ED B2 80, which would spell
        // U+DC80, the very code that stands for the stray byte 0x80.
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so that s[1] is not read past the end.
    if (left < n || s[1] < lo || s[1] > hi)
        return 0;
    for (int i = 2; i < n; ++i) {
        if (!isContinuation(s[i]))
            return 0;
    }
    return n;
}

bool isEscapedByte(char16_t u)
{
    return u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF;
}

void appendUtf8(QByteArray& out, char32_t cp)
{
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

// The raw names in `folder` (bytes), without "." and "..".
QList<QByteArray> rawEntries(const QByteArray& folder)
{
    QList<QByteArray> names;
    DIR* dir = ::opendir(folder.isEmpty() ? "." : folder.constData());
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    // Several entries can decode to the same Qt name; sorting makes fileSystemPath() pick the
    // first in byte order rather than whichever readdir() lists first.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

QString fileNameFromBytes(QByteArrayView bytes)
{
    QString out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const int n = sequenceLength(s + i, size - i);
        // Only one byte is escaped before trying again: E2 82 41 gives U+DCE2, U+DC82 and then a
        // plain 'A'.
        if (n == 0) {
            out.append(QChar(char16_t(kEscapeBase + s[i])));
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: for C3 A9, n is 2, 0xC3 & 0x1F is 3, and (3 <<
        // 6) | 0x29 is U+00E9.
        char32_t cp = n == 1 ? s[i] : s[i] & (0x7F >> n);
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (s[i + k] & 0x3F);
        if (cp >= 0x10000) {
            out.append(QChar::highSurrogate(cp));
            out.append(QChar::lowSurrogate(cp));
        } else {
            out.append(QChar(char16_t(cp)));
        }
        i += n;
    }
    return out;
}

QByteArray fileNameBytes(QStringView name)
{
    QByteArray out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // Pairs must be tested before escapes, as the low half of a real pair can lie in the
        // escape range: U+10080 is D800 DC80.
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, name[i + 1].unicode()));
            ++i;
        } else if (isEscapedByte(u)) {
            out.append(char(u - kEscapeBase));
        } else if (QChar::isSurrogate(u)) {
            // A surrogate that is neither paired nor an escape has no UTF-8 form.
            appendUtf8(out, QChar::ReplacementCharacter);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

QString displayFileName(QStringView name)
{
    QString out = name.toString();
    for (QChar& c : out) {
        if (isEscapedByte(c.unicode()))
            c = QChar::ReplacementCharacter;
    }
    return out;
}

QString qtFileName(QStringView name)
{
    return QFile::decodeName(fileNameBytes(name));
}

QString fileSystemPath(const QString& qtPath)
{
    // Without U+FFFD nothing was lost, and no folder needs to be read.
    if (!qtPath.contains(QChar::ReplacementCharacter))
        return qtPath;
    const QList<QStringView> parts = QStringView(qtPath).split(u'/');
    // Built up in raw bytes, so that each folder already resolved can be opened to look for the
    // next part.
    QByteArray path;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            path.append('/');
        const QStringView part = parts[i];
        // Kept when no entry matches or the folder cannot be read; U+FFFD then stays in the name
        // as its own UTF-8 bytes.
        QByteArray raw = fileNameBytes(part);
        if (part.contains(QChar::ReplacementCharacter)) {
            for (const QByteArray& entry : rawEntries(path)) {
                if (QFile::decodeName(entry) == part) {
                    raw = entry;
                    break;
                }
            }
        }
        path.append(raw);
    }
    return fileNameFromBytes(path);
}

QString localFilePath(const QUrl& url)
{
    if (!url.isLocalFile() || !(url.host().isEmpty() || url.host() == u"localhost"))
        return QString();
    // Fully encoded, the path is ASCII: text is UTF-8 in percent escapes,
    // and escapes that are not UTF-8 stay as they came.
    return fileNameFromBytes(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

QUrl localFileUrl(QStringView path)
{
    return QUrl::fromEncoded("file://" + fileNameBytes(path).toPercentEncoding("/"));
}

QString commandLinePath(QByteArrayView argument)
{
    if (argument.startsWith("file:/"))
        return localFilePath(QUrl::fromEncoded(argument.toByteArray()));
    QString path = fileNameFromBytes(argument);
    if (!path.startsWith(u'/')) {
        QByteArray here(4096, Qt::Uninitialized);
        while (!::getcwd(here.data(), size_t(here.size())) && errno == ERANGE)
            here.resize(here.size() * 2);
        path = fileNameFromBytes(QByteArrayView(here.constData())) + u'/' + path;
    }
    return QDir::cleanPath(path);
}

bool naturalLess(QStringView a, QStringView b)
{
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            QStringView x = a.sliced(i, ei - i), y = b.sliced(j, ej - j);
            while (x.size() > 1 && x.front() == u'0')
                x = x.sliced(1);
            while (y.size() > 1 && y.front() == u'0')
                y = y.sliced(1);
            if (x.size() != y.size())
                return x.size() < y.size();
            if (const int c = x.compare(y); c != 0)
                return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        const char32_t x = a[i].toCaseFolded().unicode(), y = b[j].toCaseFolded().unicode();
        if (x != y)
            return x < y;
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;
}

QStringList filesInFolder(const QString& folder)
{
    const QByteArray base = fileNameBytes(folder);
    QList<std::pair<QString, QString>> files;   // name, full path
    for (const QByteArray& name : rawEntries(base)) {
        const QByteArray full = (base.endsWith('/') ? base : base + '/') + name;
        struct stat st;
        if (::stat(full.constData(), &st) == 0 && S_ISREG(st.st_mode))
            files.append({fileNameFromBytes(name), fileNameFromBytes(full)});
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& x, const auto& y) { return naturalLess(x.first, y.first); });
    QStringList paths;
    for (const auto& f : files)
        paths.append(f.second);
    return paths;
}

bool isFolder(const QString& path)
{
    struct stat st;
    return ::stat(fileNameBytes(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}
