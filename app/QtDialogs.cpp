#include "app/QtDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace halvo {

void QtDialogs::message(const QString& text)
{
    QMessageBox::information(parent_, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
}

std::optional<QString> QtDialogs::openFile(const QString& title, const QString& filter, const QString& initialFile)
{
    const QString chosen = QFileDialog::getOpenFileName(parent_, title, initialFile, filter);
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

bool QtDialogs::question(const QString& text)
{
    return QMessageBox::question(parent_, QApplication::applicationDisplayName(), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

} // namespace halvo
