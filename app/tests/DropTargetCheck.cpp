// A second X client for the drag-out test: a small window that accepts dropped files (file URLs
// over the X drag-and-drop protocol), takes them as a move, writes the paths to a file and ends.
//   droptargetcheck OUTPUT_FILE X Y
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {
class Target : public QWidget {
 public:
  explicit Target(QString out) : out_(std::move(out)) {
    setAcceptDrops(true);
    setWindowTitle("Drop Target");
    setStyleSheet("background: #3a7");
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (!e->mimeData()->hasUrls()) return;
    e->setDropAction(Qt::MoveAction);
    e->accept();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    e->setDropAction(Qt::MoveAction);
    e->accept();
  }
  void dropEvent(QDropEvent* e) override {
    QFile f(out_);
    if (f.open(QIODevice::WriteOnly)) {
      for (const QUrl& u : e->mimeData()->urls()) f.write((u.toString() + "\n").toUtf8());
    }
    f.close();
    e->setDropAction(Qt::MoveAction);
    e->accept();
    QTimer::singleShot(500, qApp, &QCoreApplication::quit);
  }

 private:
  QString out_;
};
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 4) return 2;
  Target t(QString::fromLocal8Bit(argv[1]));
  t.setGeometry(QString(argv[2]).toInt(), QString(argv[3]).toInt(), 200, 200);
  t.show();
  return app.exec();
}
