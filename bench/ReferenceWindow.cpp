// The benchmark's reference programs: a plain Qt 6 Widgets window with the
// player's controls at the same places, in the same style and font. Its add
// button goes through the same Qt file dialog and puts the file's name into
// the list; the other buttons do nothing. Built a second time with
// PLAIN_LOOK: the same controls in Qt's default style and font.

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
#ifndef PLAIN_LOOK
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
    QApplication::setStyle(QStringLiteral("Windows"));
#endif

    QWidget window;
#ifndef PLAIN_LOOK
    window.setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
#endif
    window.setGeometry(192, 122, 279, 487);
    auto* group = new QGroupBox(QStringLiteral(" Playlist "), &window);
    group->setGeometry(16, 8, 233, 281);
    auto* list = new QListWidget(group);
    list->setGeometry(8, 16, 217, 257);
    auto button = [&](const char* text, int x, int y, int w) {
        auto* b = new QPushButton(QString::fromLatin1(text), &window);
        b->setGeometry(x, y, w, 25);
        return b;
    };
    QPushButton* add = button("Dodaj datoteku u plejlistu", 16, 416, 129);
    QPushButton* quit = button("Izadji", 152, 416, 97);
    button("Play", 19, 295, 57);
    button("Pause", 75, 295, 57);
    button("Stop", 131, 295, 57);
    button("Next", 187, 295, 57);
    (new QCheckBox(QStringLiteral("Koristi slucajni izbor"), &window))->setGeometry(16, 336, 169, 17);
    (new QCheckBox(QStringLiteral("Ponavljaj"), &window))->setGeometry(16, 360, 169, 17);

    QObject::connect(add, &QPushButton::clicked, [&] {
        QFileDialog dialog(&window);
        dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.setNameFilters({QStringLiteral("Mp3 Files (*.mp3)"), QStringLiteral("Wave Files (*.wav *.wave)")});
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            list->addItem(QFileInfo(dialog.selectedFiles().first()).fileName());
    });
    QObject::connect(quit, &QPushButton::clicked, &app, &QApplication::quit);

    window.show();
    window.activateWindow();
    return app.exec();
}
