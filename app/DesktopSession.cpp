#include "app/DesktopSession.h"

#include "app/Mpris.h"
#include "app/RemoteControl.h"
#include "app/Unit1.h"
#include "platform/widgets/FileNames.h"

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QMetaMethod>
#include <QMimeData>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <png.h>
#include <xcb/xcb.h>
#include <unistd.h>

namespace {

constexpr auto kMprisPath = "/org/mpris/MediaPlayer2";
constexpr auto kMprisName = "org.mpris.MediaPlayer2.plejer";
// The application id with its dots turned into slashes, as org.freedesktop.Application prescribes.
// The sending side and publish() both use it, so the two cannot drift apart.
constexpr auto kAppPath = "/org/plejer/Plejer";
constexpr auto kAppInterface = "org.freedesktop.Application";
// A running instance answers at once; a hung one must not keep this launch.
constexpr int kHandOverTimeoutMs = 5000;

QStringList localFiles(const QList<QUrl>& urls)
{
    QStringList files;
    for (const QUrl& url : urls)
        if (const QString path = localFilePath(url); !path.isEmpty())
            files.append(path);
    return files;
}

// Adds later, from the event loop, so that a message the add shows is not
// opened inside the caller (a drop, a bus call).
void addLater(TForm1& form, const QStringList& files)
{
    if (files.isEmpty())
        return;
    // The lambda owns a copy of the list, since the caller's may be gone by the time it runs. With
    // the form as context, the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, &form, [form = QPointer<TForm1>(&form), files] {
        if (form)
            form->addFiles(files);
    });
}

// org.freedesktop.Application on the instance's own name: Open is how a
// second launch hands over its files.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    // Being a child of `object` is what makes registerObject() with ExportAdaptors find this
    // adaptor.
    ApplicationAdaptor(QObject* object, TForm1& form) : QDBusAbstractAdaptor(object), m_form(form) {}

public slots:
    void Activate(const QVariantMap& /*platformData*/) { raise(); }
    // The reply goes out when this slot returns, before the files are added, so the sending launch
    // does not wait for the add or for a message box it may show.
    void Open(const QStringList& uris, const QVariantMap& /*platformData*/)
    {
        QList<QUrl> urls;
        for (const QString& uri : uris)
            urls.append(QUrl(uri));
        addLater(m_form, localFiles(urls));
    }
    void ActivateAction(const QString& /*name*/, const QVariantList& /*parameter*/,
                        const QVariantMap& /*platformData*/) {}

private:
    void raise()
    {
        // Brings a minimized window back first, because raising or activating it has no visible
        // effect while it is minimized.
        m_form.showNormal();
        m_form.raise();
        m_form.activateWindow();
    }

    TForm1& m_form;
};

// Files dropped on the playlist join it in the order given.
class DropOnList : public QObject {
public:
    DropOnList(QWidget* target, TForm1& form) : QObject(target), m_form(form)
    {
        // Without this Qt delivers no drag or drop events to the widget, and the filter below
        // would have nothing to see.
        target->setAcceptDrops(true);
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            // One local file among the URLs is enough to accept the drag; the drop then takes just
            // the local ones.
            if (drag->mimeData()->hasUrls() && !localFiles(drag->mimeData()->urls()).isEmpty())
                drag->acceptProposedAction();
            else
                drag->ignore();
            // Stops the event here, so that the list's own drag handling cannot overrule the
            // answer just given.
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QStringList files = drop->mimeData()->hasUrls() ? localFiles(drop->mimeData()->urls()) : QStringList();
            if (files.isEmpty()) {
                drop->ignore();
            } else {
                drop->acceptProposedAction();
                addLater(m_form, files);
            }
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    TForm1& m_form;
};

// On X11 the desktop matches a window to its entry by WM_CLASS, which Qt
// makes from the executable's name; both of its parts become the entry's id
// as soon as the window exists, before it is mapped.
class WindowClass : public QObject {
public:
    explicit WindowClass(QWidget* window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
        // A window that already has its native handle may send no further WinIdChange, so the
        // class is set at once. Otherwise the filter sets it when the handle appears, and again if
        // the handle is replaced.
        if (window->testAttribute(Qt::WA_WState_Created))
            apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WinIdChange)
            apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void apply()
    {
        // internalWinId() reads the handle without creating one, unlike winId(), and is 0 while
        // there is none.
        if (QGuiApplication::platformName() != u"xcb" || !m_window->internalWinId())
            return;
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection())
            return;
        const QByteArray id(DesktopSession::kAppId);
        // WM_CLASS holds two strings, instance and class, each ended by a zero byte. With the 17
        // characters of kAppId that makes 17 + 1 + 17 + 1 = 36 bytes, and the size passed below
        // must count both zeros.
        const QByteArray value = id + '\0' + id + '\0';
        xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE, xcb_window_t(m_window->internalWinId()),
                            XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(value.size()), value.constData());
        // xcb only queues the request; this sends it.
        xcb_flush(x11->connection());
    }

    QWidget* m_window;
};

// The icon's PNGs decoded by libpng itself: Qt's image reader would load
// every image format plugin to probe them (Qt Svg with its own, libjpeg, ...),
// about 2 MiB that stay for the whole session; neither the icon theme nor the
// SVG is looked up for the same reason.
QImage decodePng(const QByteArray& bytes)
{
    png_image png = {};
    // libpng's simplified API needs a zeroed structure with its version set before reading begins.
    // That first call fills in width and height from the header; the format set afterwards chooses
    // the layout the pixels are converted to.
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.constData(), size_t(bytes.size())))
        return QImage();
    // QImage::Format_ARGB32 is one 32-bit word per pixel, 0xAARRGGBB.
    png.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    QImage image(int(png.width), int(png.height), QImage::Format_ARGB32);
    // The stride counts components, which are one byte each in this format, so bytesPerLine()
    // fits: 64 for a row of 16 pixels. A null image skips the finishing read, which would
    // otherwise release libpng's state, hence the explicit free.
    if (image.isNull()
        || !png_image_finish_read(&png, nullptr, image.bits(), png_int_32(image.bytesPerLine()), nullptr)) {
        png_image_free(&png);
        return QImage();
    }
    return image;
}

bool claimName(QDBusConnection& bus, const QString& name)
{
    // Without queueing, a name that is taken fails at once and the caller can try another.
    // Refusing replacement keeps a later process from taking the name away while this one holds
    // it.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

// dbus-send sends a signal unless it is to wait for the reply (--print-reply)
// or is told --type=method_call, and key bindings and scripts commonly send
// "dbus-send --dest=<player> /org/mpris/MediaPlayer2
// org.mpris.MediaPlayer2.Player.Play" that way. Such a signal of one of the
// adaptor's methods is carried out as its call when its first arguments are
// the method's (any more are ignored). One sent to no name in particular
// reaches every instance.
void obeyMethodsSentAsSignals(QDBusConnection& bus, const QString& path, QDBusAbstractAdaptor* adaptor)
{
    const QMetaObject* meta = adaptor->metaObject();
    const QString interface = QString::fromLatin1(meta->classInfo(meta->indexOfClassInfo("D-Bus Interface")).value());
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Public)
            continue;
        // The code of a slot, as SLOT() writes it, then its signature.
        const QByteArray slot = QByteArray::number(QSLOT_CODE) + method.methodSignature();
        bus.connect(QString(), path, interface, QString::fromLatin1(method.name()), adaptor, slot.constData());
    }
}

} // namespace

QIcon DesktopSession::windowIcon()
{
    QIcon icon;
    // Size 48, for example, reads :/icons/org.plejer.Plejer-48.png. A size that cannot be opened
    // or decoded is skipped and the icon keeps the others. QPixmap needs the application object to
    // exist.
    for (int size : kIconSizes) {
        QFile file(QStringLiteral(":/icons/org.plejer.Plejer-%1.png").arg(size));
        const QImage image = file.open(QIODevice::ReadOnly) ? decodePng(file.readAll()) : QImage();
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// MprisRoot reports this same list as SupportedMimeTypes, so a change here shows on the bus too.
QStringList DesktopSession::mimeTypes()
{
    return {QStringLiteral("audio/mpeg"), QStringLiteral("audio/x-wav"), QStringLiteral("audio/flac"),
            QStringLiteral("audio/x-flac"), QStringLiteral("audio/ogg"), QStringLiteral("audio/x-vorbis+ogg"),
            QStringLiteral("audio/x-flac+ogg"), QStringLiteral("audio/x-opus+ogg")};
}

void DesktopSession::setIdentity()
{
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppId));
}

bool DesktopSession::handToRunningInstance(const QStringList& files)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QString::fromLatin1(kAppId)))
        return false;
    QStringList uris;
    for (const QString& file : files)
        uris.append(localFileUrl(file).toString(QUrl::FullyEncoded));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kAppId), QString::fromLatin1(kAppPath),
                                                       QString::fromLatin1(kAppInterface), QStringLiteral("Open"));
    call.setAutoStartService(false);
    call << uris << QVariantMap();
    return bus.call(call, QDBus::Block, kHandOverTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

DesktopSession::DesktopSession(TForm1& form) : m_form(form)
{
    // The first paint does not need the icon.
    afterFirstPaint(&form, [] { QApplication::setWindowIcon(windowIcon()); });

    const std::pair<Qt::Key, void (*)(TForm1&)> keys[] = {
        {Qt::Key_MediaPlay, remote::play},
        {Qt::Key_MediaPause, remote::pause},
        {Qt::Key_MediaTogglePlayPause, remote::playPause},
        {Qt::Key_MediaStop, remote::stop},
        {Qt::Key_MediaNext, remote::next},
    };
    for (const auto& [key, action] : keys) {
        auto* shortcut = new QShortcut(QKeySequence(key), &form);
        // The function pointer is copied, since the array ends with the constructor. `this` as
        // context cuts the connection when the session object goes, although the shortcut belongs
        // to the window.
        connect(shortcut, &QShortcut::activated, this, [this, action = action] { action(m_form); });
    }

    new WindowClass(&form);
    // A scroll area gets its drag events on the viewport, not on the list widget itself. Both
    // helpers are owned by the widget they watch.
    new DropOnList(form.ListBox1->viewport(), form);
}

void DesktopSession::publish()
{
    if (m_published)
        return;
    m_published = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;

    auto* app = new QObject(this);
    new ApplicationAdaptor(app, m_form);
    if (bus.registerObject(QString::fromLatin1(kAppPath), app, QDBusConnection::ExportAdaptors)) {
        m_objects.append(QString::fromLatin1(kAppPath));
        if (claimName(bus, QString::fromLatin1(kAppId)))
            m_names.append(QString::fromLatin1(kAppId));
    }

    auto* mpris = new QObject(this);
    auto* root = new MprisRoot(mpris, m_form);
    m_player = new MprisPlayer(mpris, m_form);
    if (!bus.registerObject(QString::fromLatin1(kMprisPath), mpris, QDBusConnection::ExportAdaptors))
        return;
    m_objects.append(QString::fromLatin1(kMprisPath));
    obeyMethodsSentAsSignals(bus, QString::fromLatin1(kMprisPath), root);
    obeyMethodsSentAsSignals(bus, QString::fromLatin1(kMprisPath), m_player);
    for (const QString& name : {QString::fromLatin1(kMprisName),
                                QStringLiteral("%1.instance%2").arg(QLatin1String(kMprisName)).arg(getpid())}) {
        if (claimName(bus, name)) {
            m_mprisName = name;
            m_names.append(name);
            break;
        }
    }
}

DesktopSession::~DesktopSession()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    for (const QString& name : m_names)
        bus.unregisterService(name);
    for (const QString& path : m_objects)
        bus.unregisterObject(path);
}

#include "DesktopSession.moc"
