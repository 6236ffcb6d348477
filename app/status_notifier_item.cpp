/*
 * Puts an icon in the desktop's tray by exporting this object on D-Bus and telling the watcher its
 * service name. Show checks for a tray host, claims the name, exports the object and only then
 * registers, because the tray reads the properties back from the object. SetIcon and SetToolTip
 * work whether or not the item is shown: they store the value and emit a signal without data, upon
 * which the tray fetches the property again. When the watcher's name gets a new owner, a shown
 * item registers anew.
 */
#include "app/status_notifier_item.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>
#include <atomic>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
// A watcher that does not answer this fast is taken as no tray.
constexpr int kWatcherTimeoutMs = 1000;
// The sizes trays draw at, from panels of small icons to large ones.
constexpr int kPixmapSizes[] = {16, 22, 32, 48, 64};

// Each item of the process under a name of its own, as the protocol asks.
QString NewServiceName() {
  // In process 4242 the first item's name ends in -4242-1 and the second's in -4242-2; the counter
  // is atomic, so items made on different threads still differ.
  static std::atomic<int> items{0};
  return QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(getpid()).arg(++items);
}

SniPixmap ToPixmap(const QImage& picture) {
  // Fixes the layout at one 32-bit 0xAARRGGBB value per pixel, which the cast to QRgb below relies
  // on.
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  SniPixmap pixmap{image.width(), image.height(), QByteArray()};
  pixmap.argb.resize(image.width() * image.height() * 4);
  auto* out = reinterpret_cast<uchar*>(pixmap.argb.data());
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // The value 0x80FF0000 goes out as the bytes 80 FF 00 00 whatever the host's byte order; a 16
    // by 16 picture takes 1024 bytes.
    for (int x = 0; x < image.width(); ++x, out += 4) qToBigEndian<quint32>(line[x], out);
  }
  return pixmap;
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
  argument.beginStructure();
  // The order of the fields makes the D-Bus signature (iiay), so the reading operator has to keep
  // the same order.
  argument << pixmap.width << pixmap.height << pixmap.argb;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
  argument.beginStructure();
  argument >> pixmap.width >> pixmap.height >> pixmap.argb;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip) {
  argument.beginStructure();
  argument << tip.iconName << tip.pixmaps << tip.title << tip.text;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip) {
  argument.beginStructure();
  argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
  argument.endStructure();
  return argument;
}

StatusNotifierItem::StatusNotifierItem(const QDBusConnection& bus, const QString& id,
                                       const QString& title)
    : bus_(bus),
      id_(id),
      title_(title),
      serviceName_(NewServiceName()),
      watcher_(new QDBusServiceWatcher(kWatcherService, bus_,
                                       QDBusServiceWatcher::WatchForOwnerChange, this)) {
  // Registered before Show can export the object, since QtDBus cannot marshal a property whose
  // type it does not know.
  qDBusRegisterMetaType<SniPixmap>();
  qDBusRegisterMetaType<SniPixmaps>();
  qDBusRegisterMetaType<SniToolTip>();
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            // An empty owner means the watcher has gone. A new one knows nothing of items
            // registered with the old one.
            if (!owner.isEmpty() && shown_) RegisterWithWatcher();
            if (onTrayChanged) onTrayChanged(!owner.isEmpty());
          });
}

StatusNotifierItem::~StatusNotifierItem() {
  Hide();
}

bool StatusNotifierItem::TrayAvailable() const {
  if (!bus_.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  // Blocks the calling thread until the reply or the timeout; an error or a timeout comes back as
  // a message that is not a ReplyMessage. Properties.Get wraps its answer in a variant, hence the
  // two steps of unwrapping.
  const QDBusMessage reply = bus_.call(get, QDBus::Block, kWatcherTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

bool StatusNotifierItem::Show() {
  if (shown_) return true;
  if (!TrayAvailable()) return false;
  if (!bus_.registerService(serviceName_)) return false;
  // Besides the properties, only members marked Q_SCRIPTABLE are exported, so inherited slots such
  // as deleteLater cannot be called over the bus.
  if (!bus_.registerObject(kItemPath, this,
                           QDBusConnection::ExportAllProperties |
                               QDBusConnection::ExportScriptableSlots |
                               QDBusConnection::ExportScriptableSignals)) {
    // Gives the name back, so that a failed Show leaves nothing behind and can be tried again.
    bus_.unregisterService(serviceName_);
    return false;
  }
  shown_ = true;
  RegisterWithWatcher();
  return true;
}

// The watcher drops an item whose name goes away.
void StatusNotifierItem::Hide() {
  if (!shown_) return;
  bus_.unregisterObject(kItemPath);
  bus_.unregisterService(serviceName_);
  shown_ = false;
}

void StatusNotifierItem::RegisterWithWatcher() {
  QDBusMessage registration = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("RegisterStatusNotifierItem"));
  registration << serviceName_;
  // The reply is not awaited, so Show returns true without knowing whether the watcher took the
  // item.
  bus_.asyncCall(registration);
}

void StatusNotifierItem::SetIcon(const QIcon& icon) {
  pixmaps_.clear();
  for (int size : kPixmapSizes) {
    const QImage picture = icon.pixmap(size, size).toImage();
    // A size for which the icon yields no picture is left out, so the list can be shorter than the
    // sizes, or empty.
    if (!picture.isNull()) pixmaps_.append(ToPixmap(picture));
  }
  emit NewIcon();
}

void StatusNotifierItem::SetToolTip(const QString& tip) {
  toolTip_ = tip;
  emit NewToolTip();
}

void StatusNotifierItem::Activate(int, int) {
  if (onActivate) onActivate();
}

// The middle and the context click do nothing, nor does the wheel: there is
// no menu on the icon.
void StatusNotifierItem::SecondaryActivate(int, int) {}

void StatusNotifierItem::ContextMenu(int, int) {}

void StatusNotifierItem::Scroll(int, const QString&) {}
