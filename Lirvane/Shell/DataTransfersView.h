#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QFrame;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;

namespace nuv {

class DataTransfersState;
struct DataTransferItem;

// A one-line plain-text label that shows a text too long for its width cut
// in the middle ("Opening Quarterly…port.xlsx"); the tooltip holds it whole.
// text() stays the whole text.
class ElidedTextLabel : public QLabel {
public:
    explicit ElidedTextLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    // The text as drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// One row: a divider (hidden on the first row), the row text with the
// percentage at its right, and a progress bar.
class DataTransferRow : public QWidget {
public:
    DataTransferRow(const DataTransferItem& item, QWidget* parent = nullptr);

    const std::string& id() const { return id_; }
    void setProgress(float progress);
    void setDividerVisible(bool visible);

    QFrame* divider() const { return divider_; }
    ElidedTextLabel* textLabel() const { return text_; }
    QLabel* percentageLabel() const { return percentage_; }
    QProgressBar* progressBar() const { return bar_; }

private:
    std::string id_;
    QFrame* divider_ = nullptr;
    ElidedTextLabel* text_ = nullptr;
    QLabel* percentage_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

// The content of the transfers window: the rows of its DataTransfersState in
// a list 500 wide that grows with its rows up to 220 high and then scrolls.
// It follows the state's announcements row by row: a progress change touches
// only the widgets of its own row.
class DataTransfersView : public QWidget {
public:
    static constexpr int kWidth = 500;
    static constexpr int kMaximumListHeight = 220;

    // Makes a new, empty state, owned by the view.
    explicit DataTransfersView(QWidget* parent = nullptr);

    DataTransfersState* transfersState() const { return transfersState_; }

    // The row text for a file name ("Opening %@" or its translation).
    static QString GetLocalizedDescription(const std::string& fileName);
    // "25%" for 0.25: the progress times 100 in single precision, truncated;
    // nothing for a progress that is not a finite number.
    static std::optional<QString> percentageText(float progress);

    int rowCount() const { return static_cast<int>(rows_.size()); }
    DataTransferRow* row(int index) const;
    QScrollArea* scrollArea() const { return scroll_; }

private:
    void insertRow(int index);
    void removeRow(int index);
    void updateRow(int index);
    void updateListHeight();

    DataTransfersState* transfersState_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    std::vector<DataTransferRow*> rows_;
};

}  // namespace nuv
