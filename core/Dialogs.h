#pragma once
// Message boxes and the file-open prompt, behind a seam: the window answers
// them with Qt's dialogs (app/QtDialogs.h), tests with scripted answers.

#include <QString>

#include <optional>

namespace halvo {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A modal box with `text` and an OK button; the event loop runs meanwhile.
    virtual void message(const QString& text) = 0;
    // The open-file prompt; nullopt when cancelled.
    virtual std::optional<QString> openFile(const QString& title, const QString& filter,
                                            const QString& initialFile) = 0;
    // A modal question with Yes and No, No the default; true for Yes. Where
    // nobody can answer, the answer is No.
    virtual bool question(const QString& /*text*/) { return false; }
};

} // namespace halvo
