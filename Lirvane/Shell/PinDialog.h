#pragma once

#include <QDialog>
#include <QString>

#include "platform/PinPrompt.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace nuv {

// The window that asks for a token's PIN (or, for a key that needs none, the
// user's approval). Every outside text shows as plain text. It takes no
// confirming key or click before `guardMilliseconds` have passed since it was
// shown: a page chooses when it appears, and keys meant for another window
// must not submit it.
class PinDialog : public QDialog {
public:
    explicit PinDialog(const PinRequest& request, int guardMilliseconds = 1000, QWidget* parent = nullptr);
    ~PinDialog() override;

    // The PIN entered (moved out, the field wiped); empty for approval or a PIN pad.
    SecretBuffer takePin();

    QLineEdit* pinField() const { return pinField_; }
    QPushButton* confirmButton() const { return confirm_; }
    bool guardElapsed() const { return guardElapsed_; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void updateConfirm();
    void wipeField();

    PinRequest request_;
    int guardMilliseconds_;
    bool guardElapsed_ = false;
    QLineEdit* pinField_ = nullptr;
    QPushButton* confirm_ = nullptr;
};

// An outside text as shown: isolated from the text around it.
QString isolated(const std::string& text);

}  // namespace nuv
