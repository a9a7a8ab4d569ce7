#pragma once
// The dialogs of the window: Qt's message box and file-open dialog.

#include "core/Dialogs.h"

class QWidget;

namespace halvo {

class QtDialogs : public Dialogs {
public:
    void setParent(QWidget* parent) { parent_ = parent; }
    void message(const QString& text) override;
    std::optional<QString> openFile(const QString& title, const QString& filter,
                                    const QString& initialFile) override;
    bool question(const QString& text) override;

private:
    QWidget* parent_ = nullptr;
};

} // namespace halvo
