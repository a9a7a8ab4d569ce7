#pragma once
// Message boxes and the file-open prompt, behind a seam that tests answer.

#include <QString>

#include <optional>

class QWidget;

namespace halvo {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A modal box with `text` and an OK button; the event loop runs meanwhile.
    virtual void message(const QString& text) = 0;
    // The open-file prompt; nullopt when cancelled.
    virtual std::optional<QString> openFile(const QString& title, const QString& filter,
                                            const QString& initialFile) = 0;
};

class QtDialogs : public Dialogs {
public:
    void setParent(QWidget* parent) { parent_ = parent; }
    void message(const QString& text) override;
    std::optional<QString> openFile(const QString& title, const QString& filter,
                                    const QString& initialFile) override;

private:
    QWidget* parent_ = nullptr;
};

} // namespace halvo
