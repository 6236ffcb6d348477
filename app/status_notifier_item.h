// A notification-area icon over D-Bus, as the StatusNotifierItem protocol has
// it (the org.kde.StatusNotifierItem interface, which KDE Plasma, GNOME's
// AppIndicator extension and most other desktops' trays host): the item is
// an object on the session bus under a name of its own, registered with the
// desktop's org.kde.StatusNotifierWatcher; the tray (the watcher's host)
// reads its icon and tool tip, follows NewIcon and NewToolTip, and calls
// Activate on a click. The item has no menu.
//
// Qt's own tray icon decides once, when the program starts, whether this
// protocol is there; this one asks each time it is shown, and registers
// again when the watcher comes (a tray that starts after the program, or
// restarts).
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <functional>

class QDBusServiceWatcher;

// One picture of the icon: ARGB32 pixels, each in network byte order.
struct SniPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using SniPixmaps = QList<SniPixmap>;

struct SniToolTip {
  QString iconName;
  SniPixmaps pixmaps;
  QString title;
  QString text;
};

Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip);

class StatusNotifierItem final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(SniPixmaps IconPixmap READ iconPixmap)
  Q_PROPERTY(SniToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)

 public:
  // id: the program's name for the tray; title: what it calls the program.
  StatusNotifierItem(const QDBusConnection& bus, const QString& id, const QString& title);
  ~StatusNotifierItem() override;

  // Whether the bus has a watcher with a tray host now.
  bool TrayAvailable() const;
  // Registers the item with the watcher; false when there is no tray.
  bool Show();
  void Hide();
  bool shown() const { return shown_; }

  void SetIcon(const QIcon& icon);
  void SetToolTip(const QString& tip);

  // A click on the icon (Activate).
  std::function<void()> onActivate;
  // A watcher came (true) or went (false).
  std::function<void(bool present)> onTrayChanged;

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return id_; }
  QString title() const { return title_; }
  QString status() const { return QStringLiteral("Active"); }
  QString iconName() const { return QString(); }
  SniPixmaps iconPixmap() const { return pixmaps_; }
  SniToolTip toolTip() const { return {QString(), {}, toolTip_, QString()}; }
  bool itemIsMenu() const { return false; }

 public slots:
  Q_SCRIPTABLE void Activate(int x, int y);
  Q_SCRIPTABLE void SecondaryActivate(int x, int y);
  Q_SCRIPTABLE void ContextMenu(int x, int y);
  Q_SCRIPTABLE void Scroll(int delta, const QString& orientation);

 signals:
  Q_SCRIPTABLE void NewIcon();
  Q_SCRIPTABLE void NewToolTip();

 private:
  void RegisterWithWatcher();

  QDBusConnection bus_;
  const QString id_;
  const QString title_;
  const QString serviceName_;
  QDBusServiceWatcher* watcher_;
  SniPixmaps pixmaps_;
  QString toolTip_;
  bool shown_ = false;
};
